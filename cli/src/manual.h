// The manual pages and shell completions of zu, made from the grammar's own
// description (describe_grammar in grammar.h) by a program run at build
// time, so that they list exactly the commands and options the parser has.
// The prose around the option lists (exit status, environment, files) is
// written here, once.
#pragma once

#include <string>

#include "grammar.h"

namespace zu::cli {

// The roff (man(7)) page of the top level, zu(1), which lists the commands.
std::string top_manual_page(const GrammarDoc& grammar);

// The roff page of one command, zu-NAME(1).
std::string command_manual_page(const GrammarDoc& grammar, const CommandDoc& command);

// The bash completion script: defines _zu and registers it for `zu`.
std::string bash_completion(const GrammarDoc& grammar);

// The zsh completion function file, installed as _zu in a directory of
// $fpath.
std::string zsh_completion(const GrammarDoc& grammar);

}  // namespace zu::cli
