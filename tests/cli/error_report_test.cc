/*
 * Checks error reporting. format_error_report prints the outermost message after "Error: " and the
 * nested causes under "Caused by:". A single cause is unnumbered; several get right-aligned
 * indexes, with the extra lines of a multi-line message indented to the text column. error_chain
 * flattens the same nesting into a list, outermost first, and with_context wraps a failure in a
 * named step.
 */
#include "error_report.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "zu/error.h"

namespace zu::cli {
namespace {

// Builds a chain: messages[0] outermost, the last one innermost, which is
// `innermost` itself when given.
std::exception_ptr chain(const std::vector<std::string>& contexts,
                         std::exception_ptr innermost = nullptr) {
  std::exception_ptr current = innermost;
  // Goes from innermost to outermost, so each new runtime_error nests the one built in the
  // previous round.
  for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) {
    try {
      if (current) {
        // throw_with_nested nests only the exception currently being handled, so the previous one
        // is rethrown and caught first.
        try {
          std::rethrow_exception(current);
        } catch (...) {
          std::throw_with_nested(std::runtime_error(*it));
        }
      }
      // Reached only when nothing is nested yet, which is the innermost message.
      throw std::runtime_error(*it);
    } catch (...) {
      current = std::current_exception();
    }
  }
  return current;
}

std::string report(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return format_error_report(e);
  }
  return "not a std::exception";
}

TEST(ErrorReportTest, Layouts) {
  struct Case {
    std::vector<std::string> chain;
    std::string expected;
  };
  // In the last case cause 0 spans two lines, and its second line is indented seven spaces to sit
  // under the text after "0: ".
  const Case cases[] = {
      {{"not implemented: zu list"}, "Error: not implemented: zu list\n"},
      {{"reopen temp archive", "Bad file descriptor (os error 9)"},
       "Error: reopen temp archive\n\nCaused by:\n    Bad file descriptor (os error 9)\n"},
      {{"write archive", "flush", "io error: No space left on device (os error 28)"},
       "Error: write archive\n\nCaused by:\n"
       "    0: flush\n"
       "    1: io error: No space left on device (os error 28)\n"},
      {{"top", "first line\nsecond line"},
       "Error: top\n\nCaused by:\n    first line\n    second line\n"},
      {{"top", "a\nb", "c"},
       "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report(chain(c.chain)), c.expected);
  }
}

TEST(ErrorReportTest, IndexesStayRightAlignedPastTen) {
  std::vector<std::string> messages{"top"};
  for (int i = 0; i < 12; ++i) messages.push_back("c" + std::to_string(i));
  std::string text = report(chain(messages));
  // With twelve causes the widest index has two digits, so 0 to 9 get one more leading space and
  // all the colons line up.
  EXPECT_NE(text.find("\n    9: c9\n   10: c10\n   11: c11\n"), std::string::npos) << text;
}

TEST(ErrorReportTest, LibraryErrorsKeepTheirOwnDisplay) {
  // The CoreError's own text, with the errno in parentheses, appears unchanged as the cause.
  auto os = chain({"create temp for stdin"}, std::make_exception_ptr(CoreError::os(ENOENT)));
  EXPECT_EQ(report(os),
            "Error: create temp for stdin\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
  auto core = chain({"open archive"},
                    std::make_exception_ptr(CoreError::invalid_data("missing manifest")));
  EXPECT_EQ(report(core),
            "Error: open archive\n\nCaused by:\n    invalid data: missing manifest\n");
}

TEST(ErrorReportTest, WithContextShowsItsMessageAboveTheCause) {
  try {
    with_context("read stdin", [] { throw CoreError::os(EIO); });
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(error_chain(e),
              (std::vector<std::string>{"read stdin", "Input/output error (os error 5)"}));
  }
}

TEST(ErrorReportTest, NestedErrorWithoutCauseDoesNotAbort) {
  // throw_with_nested outside a handler nests an empty exception_ptr.
  try {
    std::throw_with_nested(std::runtime_error("lonely"));
  } catch (const std::exception& e) {
    // The empty nested pointer counts as no cause, so only the outer line is printed.
    EXPECT_EQ(format_error_report(e), "Error: lonely\n");
  }
}

}  // namespace
}  // namespace zu::cli
