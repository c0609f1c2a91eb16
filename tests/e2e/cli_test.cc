// The built zu binary: streams, exit statuses and the error report as a
// user or a script sees them.
#include <gtest/gtest.h>

#include "test_util.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

TEST(CliTest, HelpAndVersionGoToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string expected_start;
  };
  const Case cases[] = {
      {{"--help"}, "ZU archive toolkit\n"},
      {{"-V"}, "zu 0.0.6\n"},
      {{"help", "pack"}, "Stream + compress a directory, add parity, and write a .zu archive\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run_zu(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0];
    EXPECT_EQ(r.out.rfind(c.expected_start, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(run_zu({"help", "pack"}).out.find("Usage: zu pack"), std::string::npos);
}

TEST(CliTest, UsageErrorsAndNoArgumentsGoToStandardErrorWithStatusTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"verify", "a.zu", "-v"}, {"unpack", "a.zu", "out", "--strip-components", "-1"}, {}}) {
    RunResult r = run_zu(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: zu"), std::string::npos) << r.err;
  }
  EXPECT_EQ(run_zu({}).err.rfind("ZU archive toolkit\n", 0), 0u);
}

TEST(CliTest, FailingCommandPrintsTheReportWithStatusOne) {
  TempDir tmp;
  RunResult r = run_zu({"stats", "-"}, "bytes", {"TMPDIR=" + (tmp / "missing").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: create temp for stdin\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");

  // A closed standard input must not be taken over by the spool file.
  r = run_shell(zu_binary() + " stats - <&-");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: read stdin\n\nCaused by:\n    Bad file descriptor (os error 9)\n");

  r = run_zu({"pack", "dir", "-T", "names.lst", "-g", "snap.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: --files-from and --listed-incremental are mutually exclusive\n");
}

TEST(CliTest, StandardInputSpoolIsRemovedWhenTheCommandEnds) {
  TempDir tmp;
  fs::create_directory(tmp / "t");
  for (const char* command : {"stats", "list", "verify"}) {
    RunResult r = run_zu({command, "-"}, std::string(100000, 'x'),
                         {"TMPDIR=" + (tmp / "t").string()});
    EXPECT_EQ(r.exit_code, 1) << command;  // not an archive
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_TRUE(fs::is_empty(tmp / "t")) << command;
  }
}

TEST(CliTest, FailedWritesToStandardOutputAreNotSuccess) {
  // A full device, a closed descriptor, and a pipe whose reader is gone
  // (which ends the process by SIGPIPE, as it does tar: status 141).
  const std::string zu = zu_binary();
  const std::pair<std::string, std::string> commands[] = {
      {zu + " --help > /dev/full; echo status=$? >&2", "status=1\n"},
      {zu + " --help >&-; echo status=$? >&2", "status=1\n"},
      {"{ sleep 0.3; " + zu + " --help; echo status=$? >&2; } | true", "status=141\n"},
  };
  for (const auto& [command, status] : commands) {
    RunResult r = run_shell(command);
    EXPECT_NE(r.err.find(status), std::string::npos) << command << "\n" << r.err;
  }
  EXPECT_NE(run_shell(zu + " --help > /dev/full").err.find("No space left on device"),
            std::string::npos);
}

}  // namespace
}  // namespace zu::test
