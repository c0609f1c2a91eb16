// The command-line surface of zu: one record per command, the `Cli` record
// holding the selected one, and the parser that fills it from the process
// arguments. Help, version and usage errors are decided here too, but
// printed by the entry, so parsing itself has no side effects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <utility>
#include <vector>

namespace zu::cli {

// Paths are used exactly as given (no "~" expansion, no existence check);
// texts are valid UTF-8. Absent optional values are std::nullopt, absent
// repeatable options an empty list, values in command-line order.
//
// Each record is followed by its driver, run_command, defined in the file
// named beside it: it returns on success and throws an error chain on
// failure (see error_report.h); the entry turns the outcome into the exit
// status. A new command is a record here, its options in the table of
// grammar.cc, and its driver file.

// The progress line of the long-running commands: shown when standard
// error is a terminal, or with --progress; --no-progress and -q/--quiet
// (which win) hide it.
struct ProgressFlags {
  bool progress = false;
  bool no_progress = false;
  bool quiet = false;

  bool operator==(const ProgressFlags&) const = default;
};

struct Pack {
  std::filesystem::path input;
  std::optional<std::filesystem::path> output;
  std::optional<std::filesystem::path> sign_key;
  std::optional<std::filesystem::path> passphrase_file;
  std::optional<std::filesystem::path> trust_store;
  bool duplicate = false;
  std::vector<std::string> exclude;
  std::optional<std::filesystem::path> files_from;
  std::optional<std::filesystem::path> listed_incremental;
  bool xattrs = false;
  bool verbose = false;
  uint64_t recovery = 0;  // per cent; 0: no recovery record
  // --shards K+M: data and parity shards per group.
  std::optional<std::pair<uint64_t, uint64_t>> shards;
  bool compact = false;
  bool force = false;  // replace an output file that is not an archive

  ProgressFlags progress{};

  bool operator==(const Pack&) const = default;
};
void run_command(Pack cmd);  // pack_command.cc

struct Append {
  std::filesystem::path archive;
  std::filesystem::path input;
  std::optional<std::filesystem::path> sign_key;
  std::optional<std::filesystem::path> passphrase_file;
  std::optional<std::filesystem::path> trust_store;
  std::vector<std::string> exclude;

  ProgressFlags progress{};

  bool operator==(const Append&) const = default;
};
void run_command(Append cmd);  // rebuild_commands.cc

struct Update {
  std::filesystem::path archive;
  std::filesystem::path input;
  std::optional<std::filesystem::path> sign_key;
  std::optional<std::filesystem::path> passphrase_file;
  std::optional<std::filesystem::path> trust_store;
  std::vector<std::string> exclude;

  ProgressFlags progress{};

  bool operator==(const Update&) const = default;
};
void run_command(Update cmd);  // rebuild_commands.cc

struct List {
  std::filesystem::path archive;
  bool long_ = false;  // --long (`long` itself is a keyword)

  bool operator==(const List&) const = default;
};
void run_command(List cmd);  // inspect_commands.cc

struct Unpack {
  std::filesystem::path archive;
  std::filesystem::path dest;
  std::vector<std::string> paths;
  std::vector<std::string> exclude;
  uint64_t strip_components = 0;
  bool preserve_owner = false;
  bool preserve_permissions = false;
  bool sparse = false;
  bool incremental = false;
  bool xattrs = false;
  bool verbose = false;
  std::optional<std::filesystem::path> trust_store;

  ProgressFlags progress{};

  bool operator==(const Unpack&) const = default;
};
void run_command(Unpack cmd);  // unpack_command.cc

struct Verify {
  std::filesystem::path archive;
  std::optional<std::filesystem::path> trust_store;
  bool verbose = false;
  bool json = false;

  ProgressFlags progress{};

  bool operator==(const Verify&) const = default;
};
void run_command(Verify cmd);  // inspect_commands.cc

struct Repair {
  std::filesystem::path archive;
  std::optional<std::filesystem::path> trust_store;

  ProgressFlags progress{};

  bool operator==(const Repair&) const = default;
};
void run_command(Repair cmd);  // repair_command.cc

struct Stats {
  std::filesystem::path archive;
  bool json = false;
  bool long_ = false;

  bool operator==(const Stats&) const = default;
};
void run_command(Stats cmd);  // inspect_commands.cc

struct GenKey {
  std::optional<std::filesystem::path> out;
  std::string comment = "zu";
  std::optional<std::string> passphrase;
  std::optional<std::filesystem::path> passphrase_file;
  bool force = false;

  bool operator==(const GenKey&) const = default;
};
void run_command(GenKey cmd, std::ostream& out = std::cout);  // gen_key_command.cc

struct Sign {
  std::filesystem::path archive;
  std::optional<std::filesystem::path> key_path;
  std::optional<std::string> sign_passphrase;
  std::optional<std::filesystem::path> passphrase_file;
  std::optional<std::filesystem::path> dilithium_key_path;
  std::optional<std::string> sign_dilithium_passphrase;
  std::optional<std::filesystem::path> trust_store;

  bool operator==(const Sign&) const = default;
};
void run_command(Sign cmd);  // sign_command.cc

struct Trust {
  std::string store = "~/.config/zu/trusted_keys.json";  // may begin with "~/"
  bool list = false;
  std::vector<std::string> add_values;
  std::optional<std::filesystem::path> add_file;

  bool operator==(const Trust&) const = default;
};
void run_command(Trust cmd, std::ostream& out = std::cout,
                 std::ostream& err = std::cerr);  // trust_command.cc

struct Index {
  std::filesystem::path tar;
  std::optional<std::filesystem::path> output;

  bool operator==(const Index&) const = default;
};
void run_command(Index cmd);  // index_command.cc

struct Cli {
  using Command =
      std::variant<Pack, Append, Update, List, Unpack, Verify, Repair, Stats, GenKey, Sign, Trust, Index>;
  Command command;

  bool operator==(const Cli&) const = default;
};

// Parsing ended without a command to run: help or version text (status 0,
// standard output) or a usage error (status 2, standard error). `text`
// ends with a line feed.
struct ParseExit {
  int status = 0;
  bool to_stderr = false;
  std::string text;
};

// Parses the process arguments, program name first (its value is ignored).
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

// The grammar as data, taken from the same parser that parses and prints
// help: the manual pages and shell completions are made from it at build
// time, so an option added to the table appears in them with no other
// change.
struct OptionDoc {
  std::vector<std::string> names;  // "-v", "--verbose"; empty for a positional
  std::string value_name;          // "ARCHIVE", "SIGN_KEY"; empty for a flag
  bool positional = false;
  bool required = false;  // positionals only; no option is required
  bool repeatable = false;
  std::string help;  // as the help text shows it, a default included
};

struct CommandDoc {
  std::string name;   // "pack"; the top level is "zu"
  std::string about;  // the one-line description
  std::string usage;  // "Usage: zu pack [OPTIONS] <INPUT> [OUTPUT]", no line feed
  std::string help;   // exactly what `zu NAME --help` prints
  std::vector<OptionDoc> options;  // positionals first, help and version last
};

struct GrammarDoc {
  std::string version;  // "0.0.6"
  CommandDoc top;
  std::vector<CommandDoc> commands;  // in help order, `help` last
};

GrammarDoc describe_grammar();

}  // namespace zu::cli
