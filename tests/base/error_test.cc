/*
 * Checks how CoreError values display and what they carry. Each kind puts its prefix before the
 * payload, system errors end with the system text and "(os error N)", and signing and plain errors
 * show their message bare. It also covers naming_path, which adds a file name only to a bare
 * system error, with_context, which wraps a cause under a plain message, and is_unsupported.
 */
#include "zu/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace zu {
namespace {

TEST(CoreErrorTest, DisplaysKindPrefixBeforePayload) {
  struct Case {
    CoreError error;
    const char* shown;
  };
  const Case cases[] = {
      {CoreError::io("disk gone"), "io error: disk gone"},
      {CoreError::serialization("bad"), "serialization error: bad"},
      {CoreError::compression("bad"), "compression error: bad"},
      {CoreError::invalid_data("missing manifest"), "invalid data: missing manifest"},
      {CoreError::unsupported("not a zu tar"), "unsupported operation: not a zu tar"},
      {CoreError::os(ENOENT, "/no/such"), "No such file or directory (os error 2)"},
      {CoreError::signing("ssh-agent sign failed"), "ssh-agent sign failed"},
      {CoreError::plain("read stdin"), "read stdin"},
  };
  for (const auto& c : cases) {
    // what() gives the full displayed text, while message(), checked below, gives only the payload
    // without the kind prefix.
    EXPECT_STREQ(c.error.what(), c.shown);
  }
  EXPECT_EQ(CoreError::invalid_data("x").message(), "x");
}

TEST(CoreErrorTest, OperatingSystemErrorsCarryTheirNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  // io_errno builds an Io-kind error, so the system text gets the "io error: " prefix that a bare
  // os error lacks.
  EXPECT_STREQ(CoreError::io_errno(EACCES).what(), "io error: Permission denied (os error 13)");
  const CoreError os = CoreError::os(ENOENT, "/no/such");
  EXPECT_EQ(os.kind(), ErrorKind::Os);
  EXPECT_EQ(os.error_number(), ENOENT);
  EXPECT_EQ(os.path(), "/no/such");
}

TEST(CoreErrorTest, OperatingSystemErrorsNameTheirFileWhereItIsKnown) {
  const CoreError named = CoreError::os_at(ENOENT, "in/a.txt", ErrorKind::Io);
  // The path goes between the kind prefix and the system text.
  EXPECT_STREQ(named.what(), "io error: in/a.txt: No such file or directory (os error 2)");
  EXPECT_EQ(named.error_number(), ENOENT);

  // naming_path names a bare system error only: one that already says
  // more, and errors that are not the system's, pass unchanged.
  const auto thrown_through = [](const CoreError& e) -> std::string {
    try {
      naming_path("f", [&]() -> int { throw e; });
    } catch (const CoreError& out) {
      return out.what();
    }
    return "nothing thrown";
  };
  EXPECT_EQ(thrown_through(CoreError::io_errno(EIO)), "io error: f: Input/output error (os error 5)");
  // A bare os error has no prefix, so the named form begins with the path.
  EXPECT_EQ(thrown_through(CoreError::os(EISDIR)), "f: Is a directory (os error 21)");
  // It already names a file, so "f" is not added.
  EXPECT_EQ(thrown_through(named), "io error: in/a.txt: No such file or directory (os error 2)");
  EXPECT_EQ(thrown_through(CoreError::invalid_data("bad")), "invalid data: bad");
  // With nothing thrown, naming_path returns the callable's own result.
  EXPECT_EQ(naming_path("f", [] { return 7; }), 7);
}

// The context is a plain error; the cause nested under it keeps its type,
// so a handler further up can still select it.
TEST(CoreErrorTest, WithContextNestsTheCauseUnderAPlainMessage) {
  EXPECT_EQ(with_context("never shown", [] { return 7; }), 7);
  try {
    with_context("save trust store", [] { throw CoreError::os(EACCES); });
    FAIL() << "no exception";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Plain);
    EXPECT_STREQ(e.what(), "save trust store");
    try {
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const CoreError& cause) {
      EXPECT_EQ(cause.error_number(), EACCES);
    }
  }
}

TEST(CoreErrorTest, OnlyTheUnsupportedKindCountsAsForeignFile) {
  EXPECT_TRUE(is_unsupported(CoreError::unsupported("not a zu tar")));
  EXPECT_FALSE(is_unsupported(CoreError::invalid_data("missing manifest")));
  // Only the error's kind counts: a standard exception with the same text is not unsupported.
  EXPECT_FALSE(is_unsupported(std::runtime_error("not a zu tar")));
}

}  // namespace
}  // namespace zu
