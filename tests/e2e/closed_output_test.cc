// Standard output that stops taking bytes: a reader that went away early is
// the conventional end of a pipeline's writer (no message, death by
// SIGPIPE, status 141 in the shell), a full disk an error with its report.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace zu::test {
namespace {

class ClosedOutputTest : public ::testing::Test {
 protected:
  // A tree whose listing is far longer than a pipe holds, packed.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string padding(60, 'p');
    for (int i = 0; i < 3000; ++i) {
      write_file(dir_->path() / "d" / ("file-" + std::to_string(i) + "-" + padding), "x");
    }
    ASSERT_EQ(run_zu({"pack", (*dir_ / "d").string(), (*dir_ / "a.zu").string()}).exit_code, 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  static RunResult shell(const std::string& command) { return run_shell(command, "", dir_->path()); }
  static std::string zu() { return "'" + zu_binary() + "'"; }

  static TempDir* dir_;
};
TempDir* ClosedOutputTest::dir_ = nullptr;

TEST_F(ClosedOutputTest, AReaderThatLeavesEarlyEndsZuWithoutAMessage) {
  const std::string commands[] = {
      // The reader leaves after the first line, zu is still writing.
      "{ " + zu() + " list a.zu; echo status=$? >&2; } | head -1",
      "{ " + zu() + " list --long a.zu; echo status=$? >&2; } | head -1",
      // The reader is gone before zu writes anything.
      "{ sleep 0.3; " + zu() + " stats a.zu; echo status=$? >&2; } | true",
      "{ sleep 0.3; " + zu() + " pack d -; echo status=$? >&2; } | true",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    RunResult r = shell(command);
    EXPECT_EQ(r.err, "status=141\n");
  }
  RunResult first = shell(zu() + " list a.zu | head -1");
  EXPECT_EQ(first.out, "d\n");
}

TEST_F(ClosedOutputTest, AFullDiskIsStillAnError) {
  for (const char* command : {"list", "stats"}) {
    SCOPED_TRACE(command);
    RunResult r = shell(zu() + " " + command + " a.zu > /dev/full");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "zu: failed to write standard output: No space left on device (os error 28)\n");
  }
  RunResult packed = shell(zu() + " pack d - > /dev/full");
  EXPECT_EQ(packed.exit_code, 1);
  EXPECT_EQ(packed.err.rfind("Error: write to stdout\n", 0), 0u) << packed.err;
  EXPECT_NE(packed.err.find("No space left on device (os error 28)"), std::string::npos) << packed.err;
}

}  // namespace
}  // namespace zu::test
