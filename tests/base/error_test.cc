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
      {CoreError::parity("bad"), "parity error: bad"},
      {CoreError::invalid_data("missing manifest"), "invalid data: missing manifest"},
      {CoreError::unsupported("not a zu tar"), "unsupported operation: not a zu tar"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.shown);
  }
  EXPECT_EQ(CoreError::invalid_data("x").message(), "x");
}

TEST(CoreErrorTest, OperatingSystemErrorsCarryTheirNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_STREQ(CoreError::io_errno(EACCES).what(), "io error: Permission denied (os error 13)");
  EXPECT_STREQ(OsError(ENOENT).what(), "No such file or directory (os error 2)");
}

TEST(CoreErrorTest, OnlyTheUnsupportedKindCountsAsForeignFile) {
  EXPECT_TRUE(is_unsupported(CoreError::unsupported("not a zu tar")));
  EXPECT_FALSE(is_unsupported(CoreError::invalid_data("missing manifest")));
  EXPECT_FALSE(is_unsupported(std::runtime_error("not a zu tar")));
}

}  // namespace
}  // namespace zu
