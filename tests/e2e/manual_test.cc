// The manual pages and shell completions the build makes, and the install:
// pages render cleanly with man(1) and list every option the program's own
// help lists, bash completes from the script, and `cmake --install` puts
// the program, pages and completions under a prefix.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

const fs::path kManual = ZU_MANUAL_DIR;

std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The commands, as `zu --help` lists them (`help` left out: it has no page).
std::vector<std::string> commands() {
  const std::string help = run_zu({"--help"}).out;
  const std::string list = help.substr(help.find("Commands:"), help.find("Options:") - help.find("Commands:"));
  std::vector<std::string> names;
  static const std::regex row(R"(\n  ([a-z-]+)  )");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), row); it != std::sregex_iterator(); ++it) {
    if ((*it)[1] != "help") names.push_back((*it)[1]);
  }
  return names;
}

// Long option names in a text ("--trust-store").
std::set<std::string> long_options_in(const std::string& text) {
  std::set<std::string> names;
  static const std::regex name(R"((^|[\s,])(--[a-z][a-z0-9-]*))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[2]);
  }
  return names;
}

std::set<std::string> options_of(const std::string& command) {
  const std::string help = run_zu({command, "--help"}).out;
  return long_options_in(help.substr(help.find("Options:")));
}

TEST(ManualTest, EveryPageRendersWithoutWarningsAndListsTheHelpsOptions) {
  const std::vector<std::string> names = commands();
  ASSERT_GE(names.size(), 12u);
  std::set<std::string> expected = {"zu.1"}, made;
  for (const auto& n : names) expected.insert("zu-" + n + ".1");
  for (const auto& entry : fs::directory_iterator(kManual / "man1")) made.insert(entry.path().filename());
  EXPECT_EQ(made, expected);

  for (const std::string& page : expected) {
    SCOPED_TRACE(page);
    const std::string file = shq((kManual / "man1" / page).string());
    // groff's own warnings, all of them enabled.
    RunResult r = run_shell("groff -man -Tutf8 -ww -z " + file);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // As a user reads it (man-db, plain text, 80 columns).
    r = run_shell("MANWIDTH=80 MAN_KEEP_FORMATTING= man -l " + file);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // Minus signs render as U+2212 on some set-ups; options are compared as typed.
    const std::string text = std::regex_replace(r.out, std::regex("\xe2\x88\x92|\xe2\x80\x90"), "-");
    const std::string command = page == "zu.1" ? "" : page.substr(3, page.size() - 5);
    if (command.empty()) {
      for (const auto& n : names) EXPECT_NE(text.find("zu-" + n + "(1)"), std::string::npos) << n;
      EXPECT_NE(text.find("--version"), std::string::npos) << text;
    } else {
      std::set<std::string> shown = long_options_in(text.substr(0, text.find("EXIT STATUS")));
      for (const auto& o : options_of(command)) EXPECT_EQ(shown.count(o), 1u) << o << "\n" << text;
      EXPECT_NE(text.find("zu " + command), std::string::npos) << text;
    }
  }
}

// Runs the bash completion for a command line (the last word is being
// completed) and returns the candidates, one per line.
std::string complete(const fs::path& script, const std::string& line) {
  const std::string cmd = "bash --norc --noprofile -c " +
                          shq("source " + shq(script.string()) + " && COMP_WORDS=(" + line +
                              ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _zu && "
                              "printf '%s\\n' \"${COMPREPLY[@]}\" | sort");
  RunResult r = run_shell(cmd);
  EXPECT_EQ(r.exit_code, 0) << line << "\n" << r.err;
  return r.out;
}

TEST(ManualTest, BashCompletesCommandsOptionsAndFileNames) {
  const fs::path script = kManual / "completions/zu";
  RunResult r = run_shell("bash --norc --noprofile -c " + shq("source " + shq(script.string()) + " && complete -p zu"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("-F _zu"), std::string::npos) << r.out;

  TempDir tmp;
  write_file(tmp / "key.pub", "k");
  const std::string dir = tmp.path().string();
  const struct {
    std::string line;
    std::string candidates;
  } cases[] = {
      {"zu pa", "pack\n"},
      {"zu ''", ""},  // filled in below: every command and the top-level options
      {"zu unpack a.zu out --pre", "--preserve-owner\n--preserve-permissions\n"},
      {"zu verify a.zu --v", "--verbose\n"},
      {"zu -V --he", "--help\n"},
      {"zu help ver", "verify\n"},
      {"zu pack --sign-key " + shq(dir + "/ke"), dir + "/key.pub\n"},
      {"zu list " + shq(dir + "/k"), dir + "/key.pub\n"},
  };
  for (const auto& c : cases) {
    if (c.candidates.empty()) {
      const std::string all = complete(script, c.line);
      for (const auto& n : commands()) EXPECT_NE(all.find(n + "\n"), std::string::npos) << n;
      EXPECT_NE(all.find("--version\n"), std::string::npos) << all;
      continue;
    }
    EXPECT_EQ(complete(script, c.line), c.candidates) << c.line;
  }

  // Every command completes exactly the long options its help lists.
  for (const auto& n : commands()) {
    std::string expected;
    for (const auto& o : options_of(n)) expected += o + "\n";
    EXPECT_EQ(complete(script, "zu " + n + " --"), expected) << n;
  }
}

TEST(ManualTest, InstallPutsProgramPagesAndCompletionsUnderAPrefix) {
  TempDir prefix;
  const std::string p = prefix.path().string();
  RunResult r = run_shell(shq(ZU_CMAKE) + " --install " + shq(ZU_BUILD_DIR) + " --prefix " + shq(p));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  r = run_shell(shq(p + "/bin/zu") + " --version");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, run_zu({"--version"}).out);
  for (const auto& entry : fs::directory_iterator(kManual / "man1")) {
    const fs::path installed = prefix / ("share/man/man1/" + entry.path().filename().string());
    EXPECT_EQ(read_text(installed), read_text(entry.path())) << installed;
  }
  EXPECT_EQ(read_text(prefix / "share/bash-completion/completions/zu"), read_text(kManual / "completions/zu"));
  EXPECT_EQ(read_text(prefix / "share/zsh/site-functions/_zu"), read_text(kManual / "completions/_zu"));
  // man finds the pages by name under the prefix.
  r = run_shell("MANPATH=" + shq(p + "/share/man") + " man -w zu-unpack");
  EXPECT_EQ(r.out, p + "/share/man/man1/zu-unpack.1\n") << r.err;
}

}  // namespace
}  // namespace zu::test
