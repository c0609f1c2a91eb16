// The grammar's description, from which the manual pages and completions
// are made: it must hold what the parser prints, every argument must be
// described, and the zsh completion (which no test can run without zsh)
// must offer exactly the grammar's options.
#include "manual.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "grammar.h"

namespace zu::cli {
namespace {

std::string help_of(const std::string& command) {
  std::vector<std::string> args = {"zu"};
  if (!command.empty()) args.push_back(command);
  args.push_back("--help");
  return std::get<ParseExit>(parse_command_line(args)).text;
}

// Option names as a help text or script shows them ("-v", "--verbose").
std::set<std::string> option_names_in(const std::string& text) {
  std::set<std::string> names;
  static const std::regex name(R"((^|[\s'(,{])(--?[A-Za-z][A-Za-z0-9-]*))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator();
       ++it) {
    names.insert((*it)[2]);
  }
  return names;
}

std::set<std::string> option_names_of(const CommandDoc& command) {
  std::set<std::string> names;
  for (const OptionDoc& o : command.options) names.insert(o.names.begin(), o.names.end());
  return names;
}

std::vector<const CommandDoc*> all_commands(const GrammarDoc& grammar) {
  std::vector<const CommandDoc*> all = {&grammar.top};
  for (const CommandDoc& c : grammar.commands) all.push_back(&c);
  return all;
}

TEST(ManualTest, DescriptionHoldsWhatTheParserPrintsAndDescribesEveryArgument) {
  const GrammarDoc grammar = describe_grammar();
  std::set<std::string> names;
  for (const CommandDoc& c : grammar.commands) names.insert(c.name);
  EXPECT_EQ(names, (std::set<std::string>{"pack", "append", "update", "list", "unpack", "verify",
                                          "repair", "stats", "gen-key", "sign", "trust", "index",
                                          "help"}));
  EXPECT_EQ(grammar.commands.back().name, "help");

  for (const CommandDoc* c : all_commands(grammar)) {
    SCOPED_TRACE(c->name);
    const std::string printed = help_of(c == &grammar.top ? "" : c->name);
    EXPECT_EQ(c->help, printed);
    EXPECT_EQ(printed.find(c->usage + "\n"), printed.find("Usage: "));
    // The option list of the help text, no more, no less (the top-level
    // help also lists the commands, which are no options).
    std::set<std::string> shown = option_names_in(printed.substr(printed.find("Options:")));
    EXPECT_EQ(option_names_of(*c), shown);
    for (const OptionDoc& o : c->options) {
      const std::string label = o.positional ? o.value_name : o.names.back();
      EXPECT_FALSE(o.help.empty()) << label << " has no description";
      EXPECT_EQ(o.positional, o.names.empty()) << label;
      EXPECT_NE(printed.find(label), std::string::npos) << label;
    }
  }
}

TEST(ManualTest, DescriptionKnowsValuesRepeatsAndRequiredPositionals) {
  const GrammarDoc grammar = describe_grammar();
  std::map<std::string, const OptionDoc*> unpack;
  for (const CommandDoc& c : grammar.commands) {
    if (c.name != "unpack") continue;
    for (const OptionDoc& o : c.options) unpack[o.positional ? o.value_name : o.names.back()] = &o;
  }
  ASSERT_EQ(unpack.count("ARCHIVE"), 1u);
  EXPECT_TRUE(unpack["ARCHIVE"]->required);
  EXPECT_TRUE(unpack["DEST"]->positional);
  EXPECT_TRUE(unpack["--path"]->repeatable);
  EXPECT_EQ(unpack["--path"]->value_name, "PATHS");
  EXPECT_FALSE(unpack["--strip-components"]->repeatable);
  EXPECT_NE(unpack["--strip-components"]->help.find("[default: 0]"), std::string::npos);
  EXPECT_EQ(unpack["--verbose"]->names, (std::vector<std::string>{"-v", "--verbose"}));
  EXPECT_TRUE(unpack["--verbose"]->value_name.empty());
}

// The options each branch of the zsh script offers, by command.
std::map<std::string, std::set<std::string>> zsh_branches(const std::string& script) {
  std::map<std::string, std::set<std::string>> branches;
  static const std::regex branch(R"(\n    ([a-z-]+)\)\n([\s\S]*?);;)");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), branch);
       it != std::sregex_iterator(); ++it) {
    std::set<std::string> names;
    const std::string body = (*it)[2];
    static const std::regex word(R"('\*?(\([^)]*\))?(--?[A-Za-z][A-Za-z0-9-]*)[=+]?\[)");
    for (auto s = std::sregex_iterator(body.begin(), body.end(), word); s != std::sregex_iterator();
         ++s) {
      names.insert((*s)[2]);
    }
    branches[(*it)[1]] = names;
  }
  return branches;
}

TEST(ManualTest, ZshCompletionOffersExactlyTheGrammarsOptions) {
  const GrammarDoc grammar = describe_grammar();
  const std::string script = zsh_completion(grammar);
  ASSERT_TRUE(script.starts_with("#compdef zu\n"));
  const auto branches = zsh_branches(script);
  for (const CommandDoc& c : grammar.commands) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(branches.count(c.name), 1u);
    if (c.name == "help") continue;  // completes command names
    EXPECT_EQ(branches.at(c.name), option_names_of(c));
    // Every command is offered with its description.
    EXPECT_NE(script.find("    '" + c.name + ":"), std::string::npos);
  }
  // A quote, a bracket or a colon in a description cannot end the word.
  CommandDoc odd{"odd", "about", "Usage: zu odd", "", {{{"--x"}, "", false, false, false, "it's [a]: b"}}};
  GrammarDoc tiny{"1", grammar.top, {odd}};
  EXPECT_NE(zsh_completion(tiny).find(R"('--x[it'\''s \[a\]\: b]')"), std::string::npos)
      << zsh_completion(tiny);
}

}  // namespace
}  // namespace zu::cli
