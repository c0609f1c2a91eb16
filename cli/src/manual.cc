/*
 * Renders the grammar description into roff manual pages and bash and zsh completion scripts, each
 * returned as one string. roff() escapes every piece of grammar text before it goes into a page.
 * The page builders join a header, synopsis, option sections and the fixed prose sections in a
 * fixed order. The completion builders collect each command's option names and splice them into a
 * fixed script skeleton. The "help" command is handled apart in every output, since it has no page
 * or options of its own.
 */
#include "manual.h"

#include <cctype>

namespace zu::cli {
namespace {

// ---- roff ----

// Text for a roff line: backslashes escaped, hyphens as the minus sign
// (so that options can be copied from the page), and a line that would
// start with a control character guarded.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    // In roff "\e" prints a literal backslash; a bare one would start an escape sequence.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // "\&" is a zero-width character, so a text line such as ".zu" is not read as a roff request or
  // control line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string upper(std::string text) {
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string page_header(const GrammarDoc& grammar, const std::string& title) {
  // No date: the pages are the same whenever they are built.
  return ".TH " + roff(upper(title)) + " 1 \"\" \"zu " + grammar.version +
         "\" \"User Commands\"\n";
}

// "Usage: zu pack [OPTIONS] <INPUT> [OUTPUT]" as a synopsis: the words of
// the command in bold, the rest as it is.
std::string synopsis(const CommandDoc& command) {
  std::string usage = command.usage;
  const std::string prefix = "Usage: ";
  // The prefix is removed only when present, so a usage without it is taken whole.
  if (usage.starts_with(prefix)) usage.erase(0, prefix.size());
  std::string out = ".SH SYNOPSIS\n";
  size_t start = 0;
  while (start < usage.size()) {
    size_t end = usage.find(' ', start);
    if (end == std::string::npos) end = usage.size();
    const std::string word = usage.substr(start, end - start);
    start = end + 1;
    // Two spaces in a row would give an empty word; it is skipped rather than written as an empty
    // macro line.
    if (word.empty()) continue;
    // Words without "[" or "<" are typed literally and set in bold ("zu", "pack"); placeholders
    // such as "[OPTIONS]" or "<INPUT>" go in italics.
    const bool literal = word.find_first_of("[<") == std::string::npos;
    out += (literal ? ".B " : ".I ") + roff(word) + "\n";
  }
  return out;
}

std::string option_heading(const OptionDoc& o) {
  // A positional is shown only by its value name in italics; an option shows its names in bold
  // joined by ", ", then its value name, e.g. "\fB\-o\fR, \fB\-\-output\fR \fIFILE\fR".
  if (o.positional) return "\\fI" + roff(o.value_name) + "\\fR";
  std::string out;
  for (const auto& name : o.names) {
    if (!out.empty()) out += ", ";
    out += "\\fB" + roff(name) + "\\fR";
  }
  if (!o.value_name.empty()) out += " \\fI" + roff(o.value_name) + "\\fR";
  return out;
}

std::string option_list(const CommandDoc& command) {
  std::string arguments, options;
  for (const OptionDoc& o : command.options) {
    std::string item = ".TP\n" + option_heading(o) + "\n";
    std::string help = o.help;
    // Only repeatable positionals get the note; a repeatable option does not.
    if (o.repeatable && o.positional) help += (help.empty() ? "" : " ") + std::string("(any number)");
    // An empty help still needs a body line under .TP, so the zero-width "\&" stands in.
    item += (help.empty() ? std::string("\\&") : roff(help)) + "\n";
    (o.positional ? arguments : options) += item;
  }
  std::string out;
  // A section with no items is left out entirely rather than printed with an empty heading.
  if (!arguments.empty()) out += ".SH ARGUMENTS\n" + arguments;
  if (!options.empty()) out += ".SH OPTIONS\n" + options;
  return out;
}

const char kExitStatus[] =
    ".SH EXIT STATUS\n"
    "0 on success, 1 after an error report on standard error, 2 for a usage error.\n";

const char kEnvironment[] =
    ".SH ENVIRONMENT\n"
    ".TP\n.B ZU_SIGN_KEY\n"
    "Signing key of \\fBpack\\fR, \\fBappend\\fR, \\fBupdate\\fR and \\fBsign\\fR when "
    "\\fB\\-\\-sign\\-key\\fR is not given.\n"
    ".TP\n.B ZU_SIGN_PASSPHRASE\n"
    "Passphrase of an encrypted signing key.\n"
    ".TP\n.B ZU_SIGN_USE_AGENT\n"
    "When set, the SSH agent (\\fBSSH_AUTH_SOCK\\fR) is asked to sign first.\n"
    ".TP\n.B ZU_TRUST_STORE\n"
    "Trust store to enforce; wins over \\fB\\-\\-trust\\-store\\fR.\n"
    ".TP\n.B TMPDIR\n"
    "Directory for temporary files.\n"
    ".TP\n.B HOME\n"
    "Expands the leading \\(lq~/\\(rq of the default trust store.\n";

const char kFiles[] =
    ".SH FILES\n"
    ".TP\n.I ~/.config/zu/trusted_keys.json\n"
    "The trust store \\fBzu trust\\fR manages: a JSON array of Base64 public keys. It is "
    "enforced only when named by \\fB\\-\\-trust\\-store\\fR or \\fBZU_TRUST_STORE\\fR; "
    "otherwise \\fBunpack\\fR and \\fBverify\\fR say whether the signer is in it.\n"
    ".TP\n.I ~/.config/zu/trusted_keys.json.comments\n"
    "Comments labelling the keys of the store, as \\fBzu trust \\-\\-list\\fR shows them; "
    "they never make a key trusted.\n";

}  // namespace

std::string top_manual_page(const GrammarDoc& grammar) {
  const CommandDoc& top = grammar.top;
  std::string out = page_header(grammar, "zu");
  out += ".SH NAME\nzu \\- " + roff(top.about) + "\n";
  out += synopsis(top);
  out += ".SH DESCRIPTION\n"
         "\\fBzu\\fR makes self\\-verifying, self\\-repairing archives of directory trees. "
         "An archive is one file that any tar tool can read: a JSON manifest, the files as "
         "tar stores them, then protection members (Reed\\-Solomon parity shards or a "
         "compressed duplicate), with SHA\\-512 digests bound by a Merkle root and an "
         "optional Ed25519 signature.\n"
         ".PP\n"
         "Each command has its own page, \\fBzu\\-\\fR\\fIcommand\\fR(1), and its own "
         "help: \\fBzu help\\fR \\fIcommand\\fR.\n";
  out += ".SH COMMANDS\n";
  for (const CommandDoc& command : grammar.commands) {
    // help has no page of its own, so it is listed in bold without a zu-help(1) reference.
    if (command.name == "help") {
      out += ".TP\n.B help\n" + roff(command.about) + "\n";
    } else {
      out += ".TP\n.BR zu\\-" + roff(command.name) + " (1)\n" + roff(command.about) + "\n";
    }
  }
  out += option_list(top);
  out += kExitStatus;
  out += kEnvironment;
  out += kFiles;
  out += ".SH SEE ALSO\n";
  std::string refs;
  for (const CommandDoc& command : grammar.commands) {
    // The same skip as above, so SEE ALSO names only pages that exist; every entry ends in a comma
    // because tar(1) and ssh-keygen(1) follow.
    if (command.name == "help") continue;
    refs += ".BR zu\\-" + roff(command.name) + " (1),\n";
  }
  out += refs + ".BR tar (1),\n.BR ssh\\-keygen (1)\n";
  return out;
}

std::string command_manual_page(const GrammarDoc& grammar, const CommandDoc& command) {
  const std::string name = "zu-" + command.name;
  std::string out = page_header(grammar, name);
  out += ".SH NAME\n" + roff(name) + " \\- " + roff(command.about) + "\n";
  out += synopsis(command);
  // The command's one-line about, with a full stop, is its whole description; the shared sections
  // stay on zu(1).
  out += ".SH DESCRIPTION\n" + roff(command.about) + ".\n" +
         ".PP\nThe environment variables and the files zu uses are described "
         "in\n.BR zu (1).\n";
  out += option_list(command);
  out += kExitStatus;
  out += ".SH SEE ALSO\n.BR zu (1)\n";
  return out;
}

// ---- bash ----

namespace {

std::string words(const std::vector<std::string>& list) {
  std::string out;
  // Names joined by single spaces; an empty list gives an empty string, which the scripts take as
  // no words.
  for (const auto& w : list) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The option names of a command, and those that take a value.
void option_names(const CommandDoc& command, std::vector<std::string>& all,
                  std::vector<std::string>& valued) {
  for (const OptionDoc& o : command.options) {
    if (o.positional) continue;
    for (const auto& name : o.names) {
      all.push_back(name);
      // The valued list lets the bash script tell that the word after such an option is its value.
      if (!o.value_name.empty()) valued.push_back(name);
    }
  }
}

}  // namespace

std::string bash_completion(const GrammarDoc& grammar) {
  std::vector<std::string> names;
  for (const CommandDoc& command : grammar.commands) names.push_back(command.name);
  std::vector<std::string> top_options, top_valued;
  option_names(grammar.top, top_options, top_valued);

  std::string cases;
  for (const CommandDoc& command : grammar.commands) {
    std::vector<std::string> all, valued;
    option_names(command, all, valued);
    // Each command becomes one case branch that sets opts and valued for the script below.
    cases += "    " + command.name + ")\n      opts=\"" + words(all) + "\"\n      valued=\"" +
             words(valued) + "\"\n      ;;\n";
  }

  // At runtime the first word after zu that does not start with "-" is taken as the command.
  // Before one is typed, command names and top options are offered. An unknown command completes
  // nothing. help completes command names. A file name is offered unless the current word starts
  // with "-" and the previous word is not an option that takes a value.
  return "# bash completion for zu, made from its command-line grammar.\n"
         "_zu() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "  local prev=\"\"\n"
         "  ((COMP_CWORD > 0)) && prev=\"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
         "  local commands=\"" + words(names) + "\"\n"
         "  local command=\"\" i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case \"${COMP_WORDS[i]}\" in\n"
         "      -*) ;;\n"
         "      *) command=\"${COMP_WORDS[i]}\"; break ;;\n"
         "    esac\n"
         "  done\n"
         "  if [[ -z $command ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$commands " + words(top_options) + "\" -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  local opts=\"\" valued=\"\"\n"
         "  case $command in\n" + cases +
         "    *) return ;;\n"
         "  esac\n"
         "  if [[ $command == help ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  # The value of an option, and every positional, is a file name.\n"
         "  if [[ $cur != -* || \" $valued \" == *\" $prev \"* ]]; then\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
         "}\n"
         "complete -o filenames -o bashdefault -F _zu zu\n";
}

// ---- zsh ----

namespace {

// A description inside the brackets of an _arguments word, in a single-quoted
// word.
std::string zsh_description(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A single quote cannot appear inside a single-quoted word, so the word is closed, an escaped
    // quote added and the word reopened.
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[' || c == ']' || c == ':' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string zsh_arguments(const CommandDoc& command) {
  std::string out;
  for (const OptionDoc& o : command.options) {
    const std::string help = zsh_description(o.help);
    if (o.positional) {
      const std::string value = zsh_description(o.value_name);
      // "*" lets a positional repeat, ":" marks it required and "::" optional; its values complete
      // as file names.
      out += std::string(" \\\n        '") + (o.repeatable ? "*" : "") + (o.required ? ":" : "::") +
             value + ":_files'";
      continue;
    }
    std::string exclusive;
    // A single-use option with several spellings gets an exclusion list of all of them, so once
    // one is typed none of the others is offered.
    if (!o.repeatable && o.names.size() > 1) exclusive = "(" + words(o.names) + ")";
    for (const auto& name : o.names) {
      std::string word = std::string(o.repeatable ? "*" : "") + exclusive + name;
      // In _arguments, "--name=" accepts the value after "=" or in the next word, and "-x+"
      // accepts it attached or in the next word.
      if (!o.value_name.empty()) word += name.starts_with("--") ? "=" : "+";
      word += "[" + help + "]";
      if (!o.value_name.empty()) word += ":" + zsh_description(o.value_name) + ":_files";
      out += " \\\n        '" + word + "'";
    }
  }
  return out;
}

}  // namespace

std::string zsh_completion(const GrammarDoc& grammar) {
  std::string list;
  for (const CommandDoc& command : grammar.commands) {
    list += "    '" + zsh_description(command.name) + ":" + zsh_description(command.about) + "'\n";
  }
  std::string cases;
  for (const CommandDoc& command : grammar.commands) {
    // help takes a command name, so it reuses the commands array instead of an _arguments spec.
    if (command.name == "help") {
      cases += "    help)\n      _describe -t commands 'zu command' commands\n      ;;\n";
      continue;
    }
    // -s lets single-letter options be stacked and -S makes "--" end the options.
    cases += "    " + command.name + ")\n      _arguments -s -S" + zsh_arguments(command) +
             "\n      ;;\n";
  }
  // _arguments -C records the state: '1: :->command' handles the first word, and '*:: :->argument'
  // handles the rest with words shifted so that $words[1] is the command the case statement tests.
  return "#compdef zu\n"
         "# zsh completion for zu, made from its command-line grammar.\n"
         "local curcontext=\"$curcontext\" state line ret=1\n"
         "local -a commands\n"
         "commands=(\n" + list + ")\n"
         "_arguments -C" + zsh_arguments(grammar.top) +
         " \\\n  '1: :->command' \\\n  '*:: :->argument' && ret=0\n"
         "case $state in\n"
         "  command)\n"
         "    _describe -t commands 'zu command' commands && ret=0\n"
         "    ;;\n"
         "  argument)\n"
         "    case $words[1] in\n" + cases +
         "    esac\n"
         "    ;;\n"
         "esac\n"
         "return ret\n";
}

}  // namespace zu::cli
