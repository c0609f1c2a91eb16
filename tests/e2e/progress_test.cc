// The progress line of the long-running commands on the built binary: drawn
// on a terminal (script(1) gives the command a pseudo-terminal) and taken
// away again, forced onto a pipe by --progress, hidden by --no-progress and
// -q, never in the way of other messages, and absent when standard error is
// not a terminal, so that what scripts see does not change.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

// One drawing of the line: "\r  3.0 MiB / 3.0 MiB  120 MiB/s" and what may
// follow it.
const std::regex kDrawnLine(R"(\r  [0-9.]+ (B|KiB|MiB|GiB)( / [0-9.]+ (B|KiB|MiB|GiB))?  [0-9.]+ (B|KiB|MiB|GiB)/s)");

bool drawn(const std::string& text) { return std::regex_search(text, kDrawnLine); }

// What stays on the screen: each line as the text after its last carriage
// return (a terminal's "\r\n" counts as a line feed).
std::string visible(const std::string& text) {
  std::string out;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (end < text.size() && line.ends_with('\r')) line.pop_back();
    const size_t cr = line.rfind('\r');
    out += (cr == std::string::npos ? line : line.substr(cr + 1));
    if (end < text.size()) out += '\n';
    begin = end + 1;
  }
  return out;
}

std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string command_line(const std::vector<std::string>& args) {
  std::string line = quoted(zu_binary());
  for (const std::string& a : args) line += " " + quoted(a);
  return line;
}

class ProgressTest : public ::testing::Test {
 protected:
  // The same small tree in two places, one for runs on a pipe and one for
  // runs on a terminal, so that both give the same reports (the times too).
  void SetUp() override {
    for (const char* side : {"pipe", "tty"}) {
      write_file(tmp_ / side / "d/a.txt", "alpha\n");
      write_file(tmp_ / side / "d/big.bin", std::string(3 << 20, 'x'));
      write_file(tmp_ / side / "more/c.txt", "c\n");
    }
    ASSERT_EQ(run_shell("find . -exec touch -d @1700000000 {} + && for s in pipe tty; do "
                        "(cd $s && tar -cf a.tar d && gzip -c a.tar > a.tgz) || exit 1; done",
                        "", tmp_.path()).exit_code,
              0);
  }

  // Runs zu in `side` with standard error on a pipe.
  RunResult on_pipe(const std::vector<std::string>& args, const char* side = "pipe") {
    return run_shell(command_line(args), "", tmp_ / side);
  }

  // Runs zu in "tty" on a pseudo-terminal: what it wrote there, both
  // streams together.
  RunResult on_terminal(const std::vector<std::string>& args) {
    return run_shell("script -qec " + quoted(command_line(args)) + " /dev/null", "", tmp_ / "tty");
  }

  TempDir tmp_;
};

TEST_F(ProgressTest, ATerminalSeesTheLineWhileAPipeSeesNothingNew) {
  // In order: each command works on what the ones before it wrote.
  const std::vector<std::vector<std::string>> commands = {
      {"pack", "d", "a.zu"},
      {"pack", "--duplicate", "d", "dup.zu"},
      {"verify", "a.zu"},
      {"verify", "dup.zu"},
      {"unpack", "a.zu", "out"},
      {"unpack", "dup.zu", "out-dup"},
      {"unpack", "--path", "d/a.txt", "a.zu", "one"},
      {"unpack", "a.tar", "out-tar"},
      {"unpack", "a.tgz", "out-tgz"},
      {"append", "a.zu", "more"},
      {"update", "dup.zu", "more"},
      {"repair", "a.zu"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(command_line(args));
    RunResult piped = on_pipe(args);
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    RunResult shown = on_terminal(args);
    ASSERT_EQ(shown.exit_code, 0) << shown.out;
    EXPECT_TRUE(drawn(shown.out)) << shown.out;
    // Erased before the report, which stands as it does on the pipe.
    EXPECT_EQ(visible(shown.out), piped.out);
  }
  EXPECT_EQ(tree_of(tmp_ / "tty/out"), tree_of(tmp_ / "pipe/out"));
  for (const char* out : {"one", "out-tar", "out-tgz"}) {
    EXPECT_EQ(tree_of(tmp_ / "tty" / out), tree_of(tmp_ / "pipe" / out)) << out;
  }
}

TEST_F(ProgressTest, OptionsForceAndHideTheLine) {
  ASSERT_EQ(on_pipe({"pack", "d", "a.zu"}).exit_code, 0);
  ASSERT_EQ(on_pipe({"pack", "d", "a.zu"}, "tty").exit_code, 0);
  const RunResult plain = on_pipe({"verify", "a.zu"});

  RunResult forced = on_pipe({"verify", "--progress", "a.zu"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_TRUE(drawn(forced.err)) << forced.err;
  EXPECT_EQ(visible(forced.err), "");
  EXPECT_EQ(forced.out, plain.out);

  for (const std::vector<std::string>& hidden : std::vector<std::vector<std::string>>{
           {"verify", "-q", "a.zu"},
           {"verify", "--quiet", "a.zu"},
           {"verify", "--no-progress", "a.zu"},
           {"verify", "--progress", "--no-progress", "a.zu"},
       }) {
    SCOPED_TRACE(command_line(hidden));
    RunResult r = on_terminal(hidden);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Not a byte more than the report.
    EXPECT_EQ(std::regex_replace(r.out, std::regex("\r\n"), "\n"), plain.out);
  }
}

// Verbose names and warnings go out on lines of their own, the line taken
// away before each.
TEST_F(ProgressTest, OtherMessagesAreNotMangled) {
  const std::vector<std::vector<std::string>> commands = {
      {"pack", "-v", "d", "a.zu"},
      {"unpack", "-v", "a.zu", "x"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(command_line(args));
    const RunResult plain = on_pipe(args);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    std::vector<std::string> forced = args;
    forced.insert(forced.begin() + 1, "--progress");
    const RunResult shown = on_pipe(forced, "tty");
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_TRUE(drawn(shown.err)) << shown.err;
    EXPECT_NE(plain.err, "");
    EXPECT_EQ(visible(shown.err), plain.err);
    EXPECT_EQ(shown.out, plain.out);
  }
}

}  // namespace
}  // namespace zu::test
