/*
 * Checks parse_command_line. It turns the argument list into either a Cli record holding one
 * command struct, or a ParseExit carrying the text to print, the exit status and whether it goes
 * to standard error. Options may come before, between or after positionals, with values given
 * separately or joined by =. A flag or single-valued option given twice is an error, while list
 * options such as --exclude, --path and --add accumulate in order. Usage errors exit 2 on standard
 * error with a usage line and a pointer to --help. Help and version exit 0 on standard output.
 */
#include "grammar.h"

#include <gtest/gtest.h>

namespace zu::cli {
namespace {

// Adds the program name in front, as argv would have it, so cases list only the words after it.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "zu");
  return parse_command_line(args);
}

// Used only to label failure messages; each word is followed by a space.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

TEST(GrammarTest, ParsesArgumentsIntoTheCommandRecord) {
  struct Case {
    std::vector<std::string> args;
    Cli expected;
  };
  // Each expected record starts from its defaults and sets just the fields its matching case
  // should fill.
  Pack pack_plain;
  pack_plain.input = "dir";
  Pack pack_out;
  pack_out.input = "dir";
  pack_out.output = "out.iso";
  pack_out.verbose = true;
  Pack pack_lists;
  pack_lists.input = "dir";
  pack_lists.files_from = "names.lst";
  pack_lists.listed_incremental = "snap.json";
  Pack pack_all;
  pack_all.input = "dir";
  pack_all.output = "out.zu";
  pack_all.exclude = {"*.o", "tmp"};
  pack_all.sign_key = "k";
  pack_all.trust_store = "t";
  pack_all.duplicate = true;
  pack_all.xattrs = true;
  Pack pack_bytes;
  pack_bytes.input = "caf\xff";  // paths need not be UTF-8

  Unpack unpack_paths;
  unpack_paths.archive = "a.zu";
  unpack_paths.dest = "out";
  unpack_paths.paths = {"x", "y/z"};
  Unpack unpack_all;
  unpack_all.archive = "-";
  unpack_all.dest = "out";
  unpack_all.exclude = {"e"};
  unpack_all.strip_components = 10;  // "010" is decimal, not octal
  unpack_all.preserve_owner = unpack_all.sparse = unpack_all.incremental = true;
  unpack_all.xattrs = unpack_all.verbose = unpack_all.preserve_permissions = true;
  unpack_all.trust_store = "ts";
  Unpack unpack_dashes;
  unpack_dashes.archive = "-a";
  unpack_dashes.dest = "-b";
  // This is the largest value --strip-components accepts; one past it is a usage error in the next
  // test.
  unpack_dashes.strip_components = UINT64_MAX;

  Trust trust_all;
  trust_all.store = "~/keys.json";
  trust_all.list = true;
  trust_all.add_values = {"k1", "k2"};
  trust_all.add_file = "f";
  GenKey gen_key_all;
  gen_key_all.out = "k";
  gen_key_all.comment = "me";
  gen_key_all.passphrase = "pw";
  gen_key_all.force = true;
  Sign sign_stdin;
  sign_stdin.archive = "-";
  // Aggregate initialisation fills Sign's fields in declaration order, so reordering the struct
  // changes what this record means.
  Sign sign_all{"s.zu", "k", "p", "pf", "d", "dp", "t"};

  // Placement varies on purpose: options come before, between and after positionals, and "--"
  // makes "-a" and "-b" positionals. In the list case, "pack" is just the archive name.
  const Case cases[] = {
      {{"pack", "dir"}, {pack_plain}},
      {{"pack", "dir", "out.iso", "-v"}, {pack_out}},
      {{"pack", "dir", "-T", "names.lst", "-g", "snap.json"}, {pack_lists}},
      {{"pack", "--exclude=*.o", "dir", "--exclude", "tmp", "out.zu", "--sign-key=k",
        "--duplicate", "--xattrs", "--trust-store", "t"},
       {pack_all}},
      {{"pack", "caf\xff"}, {pack_bytes}},
      {{"append", "a.zu", "dir", "--exclude", "x", "--sign-key", "k", "--exclude", "y",
        "--passphrase-file", "pf"},
       {Append{"a.zu", "dir", "k", "pf", std::nullopt, {"x", "y"}}}},
      {{"update", "a.zu", "dir", "--trust-store", "t"},
       {Update{"a.zu", "dir", std::nullopt, std::nullopt, "t", {}}}},
      {{"list", "a.zu", "-l"}, {List{"a.zu", true}}},
      {{"list", "--long", "pack"}, {List{"pack", true}}},
      {{"list", "a.zu"}, {List{"a.zu", false}}},
      {{"unpack", "a.zu", "out", "--path", "x", "--path", "y/z"}, {unpack_paths}},
      {{"unpack", "--strip-components", "010", "-", "--preserve-owner", "--sparse",
        "--incremental", "--xattrs", "--verbose", "--exclude", "e", "out",
        "--trust-store=ts", "-p"},
       {unpack_all}},
      {{"unpack", "--strip-components=18446744073709551615", "--", "-a", "-b"},
       {unpack_dashes}},
      {{"verify", "a.zu", "--verbose", "--trust-store", "t"}, {Verify{"a.zu", "t", true}}},
      {{"repair", "--trust-store=t", "a.zu"}, {Repair{"a.zu", "t"}}},
      {{"stats", "a.zu", "--json"}, {Stats{"a.zu", true}}},
      {{"gen-key"}, {GenKey{}}},
      {{"gen-key", "--out", "k", "--comment", "me", "--passphrase", "pw", "--force"},
       {gen_key_all}},
      {{"sign", "s.zu", "--sign-key", "k", "--sign-passphrase", "p", "--passphrase-file", "pf",
        "--sign-dilithium-key",
        "d", "--sign-dilithium-passphrase", "dp", "--trust-store", "t"},
       {sign_all}},
      {{"sign", "-"}, {sign_stdin}},
      {{"trust"}, {Trust{}}},
      {{"trust", "--store", "~/keys.json", "--list", "--add", "k1", "--add-file", "f", "--add",
        "k2"},
       {trust_all}},
      {{"index", "t.tar", "--output", "t.json"}, {Index{"t.tar", "t.json"}}},
      {{"index", "t.tar"}, {Index{"t.tar", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    const Cli* cli = std::get_if<Cli>(&result);
    // ASSERT ends the test at the first case that does not parse, printing the ParseExit text that
    // says why.
    ASSERT_NE(cli, nullptr) << joined(c.args) << std::get<ParseExit>(result).text;
    // Cli is compared as a whole, so a field left at a different default also fails the case.
    EXPECT_TRUE(*cli == c.expected) << joined(c.args);
  }
}

TEST(GrammarTest, DefaultsOfTheRecords) {
  // std::get throws if parsing failed or gave another command, and gtest reports that as a
  // failure.
  auto trust = std::get<Trust>(std::get<Cli>(parse({"trust"})).command);
  EXPECT_EQ(trust.store, "~/.config/zu/trusted_keys.json");
  EXPECT_FALSE(trust.list);
  EXPECT_TRUE(trust.add_values.empty());
  auto gen_key = std::get<GenKey>(std::get<Cli>(parse({"gen-key"})).command);
  EXPECT_EQ(gen_key.comment, "zu");
  EXPECT_FALSE(gen_key.out.has_value());
  EXPECT_EQ(std::get<Unpack>(std::get<Cli>(parse({"unpack", "a", "b"})).command).strip_components,
            0u);
}

TEST(GrammarTest, UsageErrorsGoToStandardErrorWithStatusTwo) {
  // Refused input includes a negative, hex, too large or empty --strip-components; -v on verify,
  // which lacks it; and a flag or valued option given twice in either spelling. Also refused: a
  // value attached to a flag, --path without its value, an extra or missing positional, and
  // unknown options, commands and help topics. So are -V after a subcommand and non-UTF-8 option
  // values, although positional paths may be raw bytes.
  const std::vector<std::vector<std::string>> cases = {
      {"unpack", "a.zu", "out", "--strip-components", "-1"},
      {"unpack", "a.zu", "out", "--strip-components", "0x10"},
      {"unpack", "a.zu", "out", "--strip-components", "18446744073709551616"},
      {"unpack", "a.zu", "out", "--strip-components", ""},
      {"verify", "a.zu", "-v"},
      {"pack", "dir", "-v", "-v"},
      {"pack", "dir", "-v", "--verbose"},
      {"list", "a.zu", "-l", "--long"},
      {"unpack", "a.zu", "out", "--trust-store", "x", "--trust-store", "y"},
      {"pack", "dir", "out", "extra"},
      {"unpack", "a.zu", "out", "--verbose=true"},
      {"stats", "--json=false", "a.zu"},
      {"unpack", "a.zu", "out", "--path"},
      {"pack"},
      {"unpack", "a.zu"},
      {"list", "a.zu", "--bogus"},
      {"pack", "dir", "--exclude", "caf\xff"},
      {"gen-key", "--comment", "\xc0\xaf"},
      {"pack", "dir", "-V"},
      {"frobnicate"},
      {"--bogus"},
      {"help", "frobnicate"},
  };
  for (const auto& args : cases) {
    auto result = parse(args);
    const ParseExit* exit = std::get_if<ParseExit>(&result);
    ASSERT_NE(exit, nullptr) << joined(args);
    EXPECT_EQ(exit->status, 2) << joined(args);
    EXPECT_TRUE(exit->to_stderr) << joined(args);
    // rfind from position 0 can only match at the start, so this checks that the text begins with
    // the error prefix.
    EXPECT_EQ(exit->text.rfind("error: ", 0), 0u) << exit->text;
    // Every usage error also shows a usage line and points to --help.
    EXPECT_NE(exit->text.find("\nUsage: zu "), std::string::npos) << exit->text;
    EXPECT_NE(exit->text.find("--help"), std::string::npos) << exit->text;
  }
  auto unknown = std::get<ParseExit>(parse({"frobnicate"}));
  EXPECT_NE(unknown.text.find("'frobnicate'"), std::string::npos) << unknown.text;
  // A bad value for a subcommand option shows that subcommand's own usage line, not the top-level
  // one.
  auto strip = std::get<ParseExit>(parse({"unpack", "a", "b", "--strip-components", "-1"}));
  EXPECT_NE(strip.text.find("Usage: zu unpack [OPTIONS] <ARCHIVE> <DEST>\n"), std::string::npos)
      << strip.text;
}

TEST(GrammarTest, HelpAndVersionGoToStandardOutput) {
  auto version = std::get<ParseExit>(parse({"-V"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_FALSE(version.to_stderr);
  EXPECT_EQ(version.text, "zu 0.0.6\n");
  EXPECT_EQ(std::get<ParseExit>(parse({"--version"})).text, "zu 0.0.6\n");

  auto top = std::get<ParseExit>(parse({"--help"}));
  EXPECT_EQ(top.status, 0);
  EXPECT_FALSE(top.to_stderr);
  EXPECT_EQ(top.text.rfind("ZU archive toolkit\n", 0), 0u);
  // Each command must be found after the previous one, which fixes the listing order. The leading
  // newline and two spaces match only the indented command lines.
  size_t last = 0;
  for (const char* command : {"pack", "append", "update", "list", "unpack", "verify", "stats",
                              "gen-key", "sign", "trust", "index", "help"}) {
    size_t at = top.text.find(std::string("\n  ") + command + " ");
    ASSERT_NE(at, std::string::npos) << command;
    EXPECT_GT(at, last) << command << " out of order";
    last = at;
  }
  for (const char* text : {"Print this message or the help of the given subcommand(s)",
                           "-h, --help", "Print help", "-V, --version", "Print version",
                           "Emit stats for an archive (human or --json)"}) {
    EXPECT_NE(top.text.find(text), std::string::npos) << text;
  }
  // -h, --help and a bare help command all print the same text.
  EXPECT_EQ(std::get<ParseExit>(parse({"-h"})).text, top.text);
  EXPECT_EQ(std::get<ParseExit>(parse({"help"})).text, top.text);

  // Without arguments: the same help, but as a usage error.
  auto bare = parse_command_line({"zu"});
  EXPECT_EQ(std::get<ParseExit>(bare).status, 2);
  EXPECT_TRUE(std::get<ParseExit>(bare).to_stderr);
  EXPECT_EQ(std::get<ParseExit>(bare).text, top.text);
}

TEST(GrammarTest, CommandHelpShowsArgumentsOptionsAndValuedDefaults) {
  auto pack = std::get<ParseExit>(parse({"help", "pack"}));
  EXPECT_EQ(pack.status, 0);
  EXPECT_FALSE(pack.to_stderr);
  // help pack, pack --help and pack -h must print identical text.
  EXPECT_EQ(std::get<ParseExit>(parse({"pack", "--help"})).text, pack.text);
  EXPECT_EQ(std::get<ParseExit>(parse({"pack", "-h"})).text, pack.text);
  for (const char* text :
       {"Stream + compress a directory, add parity, and write a .zu archive\n",
        "Usage: zu pack [OPTIONS] <INPUT> [OUTPUT]\n", "<INPUT>",
        "[OUTPUT]  Optional output path; target inferred from extension (.iso => iso, .zu => zu)",
        "-T, --files-from <FILES_FROM>", "-g, --listed-incremental <LISTED_INCREMENTAL>",
        "--sign-key <SIGN_KEY>", "-v, --verbose", "--duplicate", "Print help"}) {
    EXPECT_NE(pack.text.find(text), std::string::npos) << text << "\n" << pack.text;
  }
  EXPECT_EQ(pack.text.find("[default"), std::string::npos) << "flag defaults are not shown";
  // Subcommand help offers --help but not --version.
  EXPECT_EQ(pack.text.find("--version"), std::string::npos);

  // The default follows the help text on the option's own line.
  struct Case {
    const char* command;
    const char* label;
    const char* tail;
  };
  const Case defaults[] = {
      {"unpack", "--strip-components <STRIP_COMPONENTS>",
       "Strip this many leading path components on extract [default: 0]"},
      {"gen-key", "--comment <COMMENT>", " [default: zu]"},
      {"trust", "--store <STORE>", " [default: ~/.config/zu/trusted_keys.json]"},
  };
  for (const auto& c : defaults) {
    auto help = std::get<ParseExit>(parse({c.command, "--help"})).text;
    size_t at = help.find(c.label);
    ASSERT_NE(at, std::string::npos) << help;
    // A default printed on a following line would fall outside this substring, so the tail check
    // would fail.
    std::string line = help.substr(at, help.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(c.tail)) << line;
    // This is checked for each command's help: boolean flags never show a false default.
    EXPECT_EQ(help.find("[default: false]"), std::string::npos) << help;
  }
  auto verify = std::get<ParseExit>(parse({"help", "verify"})).text;
  // verify has only the long --verbose, so its line is indented where a short option would stand
  // and no "-v," appears.
  EXPECT_NE(verify.find("    --verbose"), std::string::npos) << verify;
  EXPECT_EQ(verify.find("-v,"), std::string::npos) << verify;
}

}  // namespace
}  // namespace zu::cli
