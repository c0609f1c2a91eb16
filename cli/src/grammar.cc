/*
 * Builds the command-line grammar of zu on CLI11 inside a Parser, whose constructor declares every
 * subcommand with its arguments; each option's callback converts its string and writes it into
 * that command's record in records_. parse runs CLI11 and turns help, version and parse errors
 * into a ParseExit (0 on standard output for help and version, 2 with the usage on standard error
 * for errors). It then rejects flags given a value, answers the help command itself, or moves the
 * selected command's record out as a Cli. describe walks the same applications into a GrammarDoc,
 * reusing usage() and help() so the manual and the help text agree. Each public function builds a
 * fresh Parser.
 */
#include "grammar.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <deque>
#include <utility>

#include "zu/text.h"
#include "zu/trust_store.h"
#include "zu/utf8.h"

namespace zu::cli {
namespace {

// The application's description, printed as the first line of the top-level help and taken as the
// about text of the top CommandDoc.
const char kAbout[] = "ZU archive toolkit";
const char kHelpAbout[] = "Print this message or the help of the given subcommand(s)";

// Descriptions several commands share.
const char kReadArchive[] = "Archive to read (- reads standard input)";
const char kRebuiltArchive[] = "Archive to rebuild with the new members";
const char kIncomingDirectory[] = "Directory whose members are merged in";
const char kCheckingTrustStore[] =
    "Require a signature by a key in this trust store (ZU_TRUST_STORE wins)";
// Shared by both Dilithium options of sign, which fill their fields like any other option.
const char kIgnoredDilithium[] = "Accepted and ignored, with a warning (Dilithium is not supported)";

// ---- declaring arguments ----
//
// Every value is taken as a string and converted here rather than by the
// parser library, so that paths stay byte-exact, texts are checked for UTF-8
// and counts are strictly decimal. A non-repeatable option given twice is an
// error; repeatable options take exactly one value per occurrence so that
// options and positionals can be interleaved.

CLI::Option* single(CLI::Option* opt, const std::string& value_name) {
  // The value name appears in labels and usage, e.g. "--sign-key <SIGN_KEY>", and as the
  // positional's own name, e.g. "<ARCHIVE>".
  opt->type_name(value_name);
  // Throw turns a second occurrence into a parse error rather than letting the last value win.
  opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return opt;
}

void require_utf8(const std::string& value, const std::string& name) {
  // The ValidationError travels out of app_.parse as a ParseError, so bad UTF-8 ends as a usage
  // error with status 2.
  if (!zu::is_valid_utf8(value)) {
    throw CLI::ValidationError(name, "invalid UTF-8 was detected in the value");
  }
}

CLI::Option* add_path(CLI::App* app, const std::string& name, const std::string& value_name,
                      std::filesystem::path& out, const std::string& help = "") {
  // The path is built from the string's bytes as given, with no conversion by the parser library.
  auto set = [&out](const std::string& v) { out = v; };
  // The callback runs only when the option is given, so an absent option leaves `out` at the
  // record's default.
  return single(app->add_option_function<std::string>(name, set, help), value_name);
}

CLI::Option* add_optional_path(CLI::App* app, const std::string& name,
                               const std::string& value_name,
                               std::optional<std::filesystem::path>& out,
                               const std::string& help = "") {
  // The optional is engaged only when the option appears, so an absent option and an empty value
  // stay distinguishable.
  auto set = [&out](const std::string& v) { out = std::filesystem::path(v); };
  return single(app->add_option_function<std::string>(name, set, help), value_name);
}

CLI::Option* add_text(CLI::App* app, const std::string& name, const std::string& value_name,
                      std::string& out, const std::string& help = "") {
  // `name` is captured by value because the callback runs during parsing, after this function has
  // returned.
  auto set = [&out, name](const std::string& v) {
    require_utf8(v, name);
    out = v;
  };
  return single(app->add_option_function<std::string>(name, set, help), value_name);
}

CLI::Option* add_optional_text(CLI::App* app, const std::string& name,
                               const std::string& value_name, std::optional<std::string>& out,
                               const std::string& help = "") {
  auto set = [&out, name](const std::string& v) {
    require_utf8(v, name);
    out = v;
  };
  return single(app->add_option_function<std::string>(name, set, help), value_name);
}

CLI::Option* add_repeatable_text(CLI::App* app, const std::string& name,
                                 const std::string& value_name, std::vector<std::string>& out,
                                 const std::string& help = "") {
  // CLI11 hands over the values of all occurrences at once; each is checked before any is stored,
  // so one bad value leaves `out` untouched.
  auto set = [&out, name](const std::vector<std::string>& values) {
    for (const auto& v : values) require_utf8(v, name);
    out = values;
  };
  auto* opt = app->add_option_function<std::vector<std::string>>(name, set, help);
  opt->type_name(value_name);
  // One value per occurrence with no extra arguments: in "--exclude a B", B is left for the
  // positionals instead of becoming a second pattern.
  opt->expected(1);
  opt->allow_extra_args(false);
  // TakeAll keeps every occurrence, so "--exclude a --exclude b" yields {"a", "b"}.
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return opt;
}

// A count: a non-negative decimal integer that fits in 64 bits.
// "K+M" with K, M >= 1 and K + M <= 256, else nothing.
std::optional<std::pair<uint64_t, uint64_t>> parse_shard_geometry(const std::string& v) {
  const size_t plus = v.find('+');
  // Each side may have at most three characters, which is enough for 256 and keeps parse_decimal
  // away from long inputs; "4+2" gives plus = 1, K = "4", M = "2".
  if (plus == std::string::npos || plus > 3 || v.size() - plus - 1 > 3) return std::nullopt;
  const std::optional<uint64_t> k = parse_decimal(v.substr(0, plus));
  const std::optional<uint64_t> m = parse_decimal(v.substr(plus + 1));
  if (!k || !m) return std::nullopt;
  const uint64_t data = *k, parity = *m;
  // Both sides must be at least 1 before the sum is tested: "4+2" gives (4, 2), while "255+2" sums
  // to 257 and "0+3" has no data shard, so both are rejected.
  if (data < 1 || parity < 1 || data + parity > 256) return std::nullopt;
  return std::make_pair(data, parity);
}

CLI::Option* add_count(CLI::App* app, const std::string& name, const std::string& value_name,
                       uint64_t& out, const std::string& help) {
  auto set = [&out, name](const std::string& v) {
    // At most 20 digits: leading zeros do not make a longer count valid.
    const std::optional<uint64_t> n = v.size() <= 20 ? parse_decimal(v) : std::nullopt;
    // An empty, signed or non-digit value, or one over 20 characters, all end here as a validation
    // error naming the option.
    if (!n) {
      throw CLI::ValidationError(name,
                                 "invalid value '" + v + "': expected a non-negative decimal number");
    }
    out = *n;
  };
  return single(app->add_option_function<std::string>(name, set, help), value_name);
}

CLI::Option* add_flag(CLI::App* app, const std::string& name, bool& out,
                      const std::string& help = "") {
  auto* opt = app->add_flag(name, out, help);
  // Throw makes a repeated flag an error; a flag written with "=value" is caught after parsing by
  // flag_with_value.
  opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  opt->disable_flag_override();
  return opt;
}

void add_progress_flags(CLI::App* app, ProgressFlags& flags) {
  // The three flags set separate fields of ProgressFlags; nothing here makes them exclusive.
  add_flag(app, "--progress", flags.progress,
           "Show a progress line on standard error even when it is not a terminal");
  add_flag(app, "--no-progress", flags.no_progress,
           "Show no progress line (shown by default when standard error is a terminal)");
  add_flag(app, "-q,--quiet", flags.quiet, "The same as --no-progress");
}

// ---- help text ----

bool is_flag(const CLI::Option* opt) { return opt->get_expected_max() == 0; }

// Labels as the help shows them: "<ARCHIVE>" for a required positional, "[OUTPUT]" for an optional
// one with "..." when it takes several values, "-v, --verbose" for a named option, and "
// --exclude <EXCLUDE>" where four spaces stand for a missing short name so that long names line
// up.
std::string option_label(const CLI::Option* opt) {
  if (opt->get_positional()) {
    std::string name = opt->get_type_name();
    if (opt->get_required()) return "<" + name + ">";
    return "[" + name + "]" + (opt->get_expected_max() > 1 ? "..." : "");
  }
  std::string label;
  const auto& shorts = opt->get_snames();
  label = shorts.empty() ? "    " : "-" + shorts.front() + ", ";
  // Every named option declared in the constructor has a long name, which front() relies on.
  label += "--" + opt->get_lnames().front();
  if (!is_flag(opt)) label += " <" + opt->get_type_name() + ">";
  return label;
}

std::string option_help(const CLI::Option* opt) {
  std::string help = opt->get_description();
  // Only valued options with a default string get the suffix, e.g. "--strip-components" ends with
  // "[default: 0]".
  if (!is_flag(opt) && !opt->get_default_str().empty()) {
    if (!help.empty()) help += " ";
    help += "[default: " + opt->get_default_str() + "]";
  }
  return help;
}

// One line of a help section: the left label and the text beside it.
struct HelpRow {
  std::string label;
  std::string help;
};

// Writes a blank line, the title and one line per row, with all help texts starting two spaces
// after the longest label; an empty section writes nothing.
void append_section(std::string& out, const char* title, const std::vector<HelpRow>& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.label.size());
  out += "\n";
  out += title;
  out += ":\n";
  for (const auto& row : rows) {
    std::string line = "  " + row.label;
    // With labels "pack" (4) and "gen-key" (7) the width is 7, so "pack" gets 7 - 4 + 2 = 5 spaces
    // before its text.
    if (!row.help.empty()) line += std::string(width - row.label.size() + 2, ' ') + row.help;
    out += line + "\n";
  }
}

// The parser: the CLI11 application and the record its callbacks fill.
// The option callbacks hold references to the command records below, so a
// Parser is never copied or moved.
class Parser {
 public:
  Parser();
  // Copying is deleted because the option callbacks hold references into this object's records.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args);
  GrammarDoc describe() const;

 private:
  CommandDoc describe(const CLI::App* command) const;
  CLI::App* add_command(const std::string& name, const std::string& about);
  // Adds a command whose options fill a record of type Command; `app`
  // receives the command's CLI11 application.
  template <typename Command>
  Command& add_command(CLI::App*& app, const std::string& name, const std::string& about);
  std::string usage(const CLI::App* command) const;
  std::string help(const CLI::App* command) const;
  ParseExit usage_error(const CLI::App* command, const std::string& message) const;
  const CLI::App* selected() const;
  std::string flag_with_value(const CLI::App* command,
                              const std::vector<std::string>& args) const;

  CLI::App app_{kAbout, "zu"};
  // Holds the pointers returned by add_subcommand; the applications themselves belong to app_.
  std::vector<CLI::App*> commands_;  // in help order, `help` last
  CLI::App* help_command_ = nullptr;
  // Filled by the positional of the help command; parse checks its contents itself.
  std::vector<std::string> help_topics_;

  // One record per command, filled by its options; a deque, so that the
  // records stay where the callbacks found them.
  std::deque<std::pair<const CLI::App*, Cli::Command>> records_;
};

CLI::App* Parser::add_command(const std::string& name, const std::string& about) {
  // Registers the subcommand without a record; the help command is added only this way.
  CLI::App* command = app_.add_subcommand(name, about);
  commands_.push_back(command);
  return command;
}

template <typename Command>
Command& Parser::add_command(CLI::App*& app, const std::string& name, const std::string& about) {
  app = add_command(name, about);
  // emplace_back on a deque never relocates existing elements, so the references handed out for
  // earlier commands stay valid.
  records_.emplace_back(app, Command{});
  // The returned reference points into the variant stored in records_, which is where the option
  // callbacks write.
  return std::get<Command>(records_.back().second);
}

Parser::Parser() {
  app_.set_help_flag("-h,--help", "Print help");
  // CLI11 reports the version through CallForVersion, whose text parse prints followed by a line
  // feed.
  app_.set_version_flag("-V,--version", std::string("zu ") + ZU_VERSION, "Print version");
  // One subcommand is required; a command line without one fails to parse and becomes a usage
  // error.
  app_.require_subcommand(1);

  // Each add_command call points `c` at the newly added command, so the options declared after it
  // attach to that command.
  CLI::App* c = nullptr;
  Pack& pack = add_command<Pack>(
      c, "pack", "Stream + compress a directory, add parity, and write a .zu archive");
  // required() makes a missing INPUT a parse error rather than an empty path.
  add_path(c, "INPUT", "INPUT", pack.input, "Directory to pack")->required();
  add_optional_path(c, "OUTPUT", "OUTPUT", pack.output,
                    "Optional output path; target inferred from extension (.iso => iso, .zu => zu)");
  add_optional_path(c, "--sign-key", "SIGN_KEY", pack.sign_key,
                    "Optional signing key (Ed25519, PKCS#8 DER or 32-byte hex); overrides "
                    "ZU_SIGN_KEY env");
  add_optional_path(c, "--passphrase-file", "PASSPHRASE_FILE", pack.passphrase_file,
                    "Read the passphrase of an encrypted signing key from this file's first line");
  add_optional_path(c, "--trust-store", "TRUST_STORE", pack.trust_store,
                    "Optional trust store (JSON array of base64 pubkeys); overrides ZU_TRUST_STORE env");
  add_flag(c, "--duplicate", pack.duplicate,
           "Use full duplicate backup instead of parity shards (parity is default)");
  add_repeatable_text(c, "--exclude", "EXCLUDE", pack.exclude,
                      "Exclude paths matching this glob (`*`, `?`); repeatable");
  add_optional_path(c, "-T,--files-from", "FILES_FROM", pack.files_from,
                    "Read additional paths to archive from this file (one per line)");
  add_optional_path(c, "-g,--listed-incremental", "LISTED_INCREMENTAL", pack.listed_incremental,
                    "Incremental backup against this snapshot file (created/updated in place)");
  add_flag(c, "--xattrs", pack.xattrs,
           "Store extended attributes (xattrs/ACLs/SELinux) in the archive");
  add_flag(c, "-v,--verbose", pack.verbose, "Print each member as it is archived");
  add_flag(c, "--force", pack.force, "Overwrite an existing output file that is not an archive of zu");
  // A custom callback because the value becomes a pair; pack.shards stays empty unless --shards is
  // given.
  single(c->add_option_function<std::string>(
             "--shards",
             [&pack](const std::string& v) {
               // The field is assigned before the check, but a failed value raises a usage error,
               // so the record is never returned.
               pack.shards = parse_shard_geometry(v);
               if (!pack.shards) {
                 throw CLI::ValidationError("--shards", "invalid value '" + v +
                                                           "': expected K+M, K data and M parity shards per "
                                                           "group, each at least 1, at most 256 in all");
               }
             },
             "Shards per parity group as K+M: K data shards and M parity shards, any M of which may be "
             "lost (default 4+2)"),
         "K+M");
  add_flag(c, "--compact", pack.compact,
           "Leave the plain tar payload out: a smaller parity archive restored from its shards "
           "(plain tar tools then see only the .zu/ members)");
  // add_count converts the value while check limits the raw text, returning an empty string to
  // accept and a message to reject.
  add_count(c, "--recovery", "PERCENT", pack.recovery,
            "Add a recovery record: damaged 4 KiB sectors anywhere in the archive, up to this "
            "per cent of them (1-100), are rebuilt by unpack, verify and repair")
      ->check([](const std::string& v) {
        // At most three characters and 1 to 100: "50" passes, while "0", "101" and "0100" fail.
        const std::optional<uint64_t> n = v.size() <= 3 ? parse_decimal(v) : std::nullopt;
        return n && *n >= 1 && *n <= 100 ? std::string() : "expected a whole per cent from 1 to 100";
      });
  add_progress_flags(c, pack.progress);

  // append and update declare the same shape of arguments into their own records.
  Append& append = add_command<Append>(
      c, "append", "Add members from a directory to an existing .zu archive (rebuilds it)");
  add_path(c, "ARCHIVE", "ARCHIVE", append.archive, kRebuiltArchive)->required();
  add_path(c, "INPUT", "INPUT", append.input, kIncomingDirectory)->required();
  add_optional_path(c, "--sign-key", "SIGN_KEY", append.sign_key,
                    "Optional signing key to keep the rebuilt archive signed");
  add_optional_path(c, "--passphrase-file", "PASSPHRASE_FILE", append.passphrase_file,
                    "Read the passphrase of an encrypted signing key from this file's first line");
  add_optional_path(c, "--trust-store", "TRUST_STORE", append.trust_store,
                    "The archive must be signed by a key in this store (ZU_TRUST_STORE wins)");
  add_repeatable_text(c, "--exclude", "EXCLUDE", append.exclude,
                      "Exclude incoming paths matching this glob; repeatable");
  add_progress_flags(c, append.progress);

  Update& update = add_command<Update>(
      c, "update", "Like append, but only replaces a member when the incoming file is newer");
  add_path(c, "ARCHIVE", "ARCHIVE", update.archive, kRebuiltArchive)->required();
  add_path(c, "INPUT", "INPUT", update.input, kIncomingDirectory)->required();
  add_optional_path(c, "--sign-key", "SIGN_KEY", update.sign_key,
                    "Optional signing key to keep the rebuilt archive signed");
  add_optional_path(c, "--passphrase-file", "PASSPHRASE_FILE", update.passphrase_file,
                    "Read the passphrase of an encrypted signing key from this file's first line");
  add_optional_path(c, "--trust-store", "TRUST_STORE", update.trust_store,
                    "The archive must be signed by a key in this store (ZU_TRUST_STORE wins)");
  add_repeatable_text(c, "--exclude", "EXCLUDE", update.exclude,
                      "Exclude incoming paths matching this glob; repeatable");
  add_progress_flags(c, update.progress);

  List& list = add_command<List>(
      c, "list", "List the members of an archive (the `tar -t` equivalent)");
  add_path(c, "ARCHIVE", "ARCHIVE", list.archive, kReadArchive)->required();
  add_flag(c, "-l,--long", list.long_, "Long format: type/mode, owner, size, mtime, name");

  Unpack& unpack = add_command<Unpack>(
      c, "unpack", "Restore an archive (optionally specific paths only)");
  add_path(c, "ARCHIVE", "ARCHIVE", unpack.archive,
           "Archive to restore: a zu archive, a plain or compressed tar, or a binary container "
           "(- reads standard input)")
      ->required();
  add_path(c, "DEST", "DEST", unpack.dest, "Destination directory (created when missing)")
      ->required();
  add_repeatable_text(c, "--path", "PATHS", unpack.paths,
                      "Restore only these paths (and anything nested beneath them); repeatable");
  add_repeatable_text(c, "--exclude", "EXCLUDE", unpack.exclude,
                      "Exclude paths matching this glob (`*`, `?`); repeatable");
  add_count(c, "--strip-components", "STRIP_COMPONENTS", unpack.strip_components,
            "Strip this many leading path components on extract")
      ->default_str("0");
  add_flag(c, "--preserve-owner", unpack.preserve_owner,
           "Restore stored uid/gid (requires privilege)");
  add_flag(c, "-p,--preserve-permissions", unpack.preserve_permissions,
           "Apply stored modes whole, set-ID bits included, ignoring the umask (for ordinary users)");
  add_flag(c, "--sparse", unpack.sparse,
           "Recreate regular files sparsely (punch holes for zero blocks)");
  add_flag(c, "--incremental", unpack.incremental,
           "Apply the incremental archive's deletions to the destination");
  add_flag(c, "--xattrs", unpack.xattrs,
           "Restore extended attributes (xattrs/ACLs/SELinux) if present");
  add_flag(c, "-v,--verbose", unpack.verbose, "Print each member as it is extracted");
  add_optional_path(c, "--trust-store", "TRUST_STORE", unpack.trust_store, kCheckingTrustStore);
  add_progress_flags(c, unpack.progress);

  Verify& verify = add_command<Verify>(
      c, "verify", "Verify hashes/signatures/parity coverage without extracting");
  add_path(c, "ARCHIVE", "ARCHIVE", verify.archive, kReadArchive)->required();
  add_optional_path(c, "--trust-store", "TRUST_STORE", verify.trust_store, kCheckingTrustStore);
  add_flag(c, "--verbose", verify.verbose, "Also list the public key of every signature");
  add_flag(c, "--json", verify.json,
           "Print the result and every damaged region as one JSON object");
  add_progress_flags(c, verify.progress);

  Repair& repair = add_command<Repair>(
      c, "repair", "Heal a damaged archive in place from its protection data");
  add_path(c, "ARCHIVE", "ARCHIVE", repair.archive, "Archive to heal in place")->required();
  add_optional_path(c, "--trust-store", "TRUST_STORE", repair.trust_store, kCheckingTrustStore);
  add_progress_flags(c, repair.progress);

  Stats& stats = add_command<Stats>(c, "stats", "Emit stats for an archive (human or --json)");
  add_path(c, "ARCHIVE", "ARCHIVE", stats.archive, kReadArchive)->required();
  add_flag(c, "--json", stats.json, "Print the report as one JSON object");
  add_flag(c, "-l,--long", stats.long_,
           "Also show where the archive's bytes go: size on disk, payload, protection, overhead");

  GenKey& gen_key = add_command<GenKey>(
      c, "gen-key", "Generate an Ed25519 signing key (OpenSSH format)");
  add_optional_path(c, "--out", "OUT", gen_key.out,
                    "Output path for the private key (default: ./zu-sign-key); public key is "
                    "written to <out>.pub");
  add_text(c, "--comment", "COMMENT", gen_key.comment, "Comment written with the public key")
      ->default_str("zu");
  add_optional_text(c, "--passphrase", "PASSPHRASE", gen_key.passphrase,
                    "Encrypt the private key with this passphrase (visible to other users "
                    "while zu runs; --passphrase-file is safer)");
  add_optional_path(c, "--passphrase-file", "PASSPHRASE_FILE", gen_key.passphrase_file,
                    "Encrypt the private key with the passphrase on this file's first line");
  add_flag(c, "--force", gen_key.force, "Replace existing key files");

  Sign& sign = add_command<Sign>(c, "sign", "Re-sign an archive with the provided key");
  add_path(c, "ARCHIVE", "ARCHIVE", sign.archive, "Archive to re-sign in place")->required();
  add_optional_path(c, "--sign-key", "KEY_PATH", sign.key_path,
                    "Signing key (else ZU_SIGN_KEY): a key file, or the public key file of a key "
                    "held by the SSH agent");
  add_optional_text(c, "--sign-passphrase", "SIGN_PASSPHRASE", sign.sign_passphrase,
                    "Passphrase of an encrypted signing key (visible to other users while zu "
                    "runs; --passphrase-file is safer)");
  add_optional_path(c, "--passphrase-file", "PASSPHRASE_FILE", sign.passphrase_file,
                    "Read the passphrase of an encrypted signing key from this file's first line");
  add_optional_path(c, "--sign-dilithium-key", "DILITHIUM_KEY_PATH", sign.dilithium_key_path,
                    kIgnoredDilithium);
  add_optional_text(c, "--sign-dilithium-passphrase", "SIGN_DILITHIUM_PASSPHRASE",
                    sign.sign_dilithium_passphrase, kIgnoredDilithium);
  add_optional_path(c, "--trust-store", "TRUST_STORE", sign.trust_store,
                    "Also add the signing key to this trust store after signing");

  Trust& trust = add_command<Trust>(c, "trust", "Manage the trusted key store");
  // The shown default is kDefaultTrustStore from the trust store library.
  add_text(c, "--store", "STORE", trust.store, "Trust store file (a JSON array of base64 keys)")
      ->default_str(kDefaultTrustStore);
  add_flag(c, "--list", trust.list,
           "List every key with its SHA256 fingerprint and comment (also done when nothing is "
           "added)");
  add_repeatable_text(c, "--add", "ADD_VALUES", trust.add_values,
                      "Add a public key: an `ssh-ed25519 AAAA...` line or bare base64 raw key; "
                      "repeatable");
  add_optional_path(c, "--add-file", "ADD_FILE", trust.add_file,
                    "Add every public key found in this file (one per line)");

  Index& index = add_command<Index>(
      c, "index", "Build a sidecar index for a TAR (offsets, modes, mtimes)");
  add_path(c, "TAR", "TAR", index.tar, "Uncompressed tar file to index")->required();
  add_optional_path(c, "--output", "OUTPUT", index.output,
                    "Where to write the index (default: TAR.idx)");

  // The help command is last in commands_ and has no record; parse answers it before the records
  // are searched.
  help_command_ = add_command("help", kHelpAbout);
  // Any number of topics is collected here; parse accepts exactly one known command name.
  help_command_->add_option("COMMAND", help_topics_, "Print help for the subcommand(s)")
      ->type_name("COMMAND");
}

std::string Parser::usage(const CLI::App* command) const {
  // The top-level usage line, used when no subcommand is known.
  if (command == nullptr) return "Usage: zu [OPTIONS] <COMMAND>\n";
  std::string line = "Usage: zu " + command->get_name();
  auto options = command->get_options();
  // "[OPTIONS]" is added once when the command has any named option, before the positionals.
  if (std::any_of(options.begin(), options.end(),
                  [](const CLI::Option* o) { return !o->get_positional(); })) {
    line += " [OPTIONS]";
  }
  for (const CLI::Option* opt : options) {
    // Positionals follow in declaration order, e.g. "Usage: zu pack [OPTIONS] <INPUT> [OUTPUT]".
    if (opt->get_positional()) line += " " + option_label(opt);
  }
  return line + "\n";
}

std::string Parser::help(const CLI::App* command) const {
  const CLI::App* shown = command == nullptr ? &app_ : command;
  // Help starts with the description, a blank line and the usage line, and then lists the
  // sections.
  std::string out = shown->get_description() + "\n\n" + usage(command);

  std::vector<HelpRow> commands;
  if (command == nullptr) {
    // Only the top-level help lists commands, in commands_ order.
    for (const CLI::App* c : commands_) commands.push_back({c->get_name(), c->get_description()});
  }
  append_section(out, "Commands", commands);

  std::vector<HelpRow> arguments, options, trailing;
  for (const CLI::Option* opt : shown->get_options()) {
    HelpRow row{option_label(opt), option_help(opt)};
    if (opt->get_positional()) {
      arguments.push_back(row);
    } else if (opt == shown->get_help_ptr() || opt == shown->get_version_ptr()) {
      trailing.push_back(row);  // help and version close the list
    } else {
      options.push_back(row);
    }
  }
  // Help and version rows go after all other options, so they close the Options section.
  options.insert(options.end(), trailing.begin(), trailing.end());
  append_section(out, "Arguments", arguments);
  append_section(out, "Options", options);
  return out;
}

ParseExit Parser::usage_error(const CLI::App* command, const std::string& message) const {
  // Status 2, sent to standard error, with the message, a blank line, the usage line, another
  // blank line and a hint to try --help.
  return {2, true, "error: " + message + "\n\n" + usage(command) +
                       "\nFor more information, try '--help'.\n"};
}

const CLI::App* Parser::selected() const {
  // After a failed parse no subcommand may have been taken, giving nullptr and with it the
  // top-level usage.
  auto chosen = app_.get_subcommands();
  return chosen.empty() ? nullptr : chosen.front();
}

// The parser library would take "--verbose=true" as the flag; a flag takes
// no value, so any "--flag=..." before "--" is rejected. Returns the
// offending argument, or an empty string.
std::string Parser::flag_with_value(const CLI::App* command,
                                    const std::vector<std::string>& args) const {
  // Index 0 is the program name and is skipped; from "--" on, arguments are positional values, so
  // the scan stops there.
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    const std::string& arg = args[i];
    size_t eq = arg.find('=');
    // Only the long "--name=value" form is examined; short options and arguments without "=" are
    // skipped.
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) continue;
    // For "--verbose=true", eq is 9, so substr(2, 7) gives "verbose".
    std::string name = arg.substr(2, eq - 2);
    for (const CLI::Option* opt : command->get_options()) {
      // Valued options may legitimately take "=value", so only the selected command's flags are
      // compared.
      if (!is_flag(opt)) continue;
      const auto& longs = opt->get_lnames();
      if (std::find(longs.begin(), longs.end(), name) != longs.end()) return arg;
    }
  }
  return {};
}

std::variant<Cli, ParseExit> Parser::parse(const std::vector<std::string>& args) {
  // With no arguments at all, the top-level help goes to standard error with status 2.
  if (args.size() <= 1) return ParseExit{2, true, help(nullptr)};

  std::vector<const char*> argv;
  // The pointers refer to the strings inside `args`, which outlive the call to app_.parse.
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app_.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // Help for the command the request came with, or the top-level help when none was selected.
    return ParseExit{0, false, help(selected())};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, false, help(selected())};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, false, std::string(e.what()) + "\n"};
  } catch (const CLI::ParseError& e) {
    const CLI::App* command = selected();
    // With no subcommand taken and a first argument that is not an option, that argument is named
    // as an unknown command, e.g. "zu pak" gives "unrecognized subcommand 'pak'"; other failures
    // keep CLI11's message.
    if (command == nullptr && args[1].rfind("-", 0) != 0) {
      return usage_error(nullptr, "unrecognized subcommand '" + args[1] + "'");
    }
    return usage_error(command, e.what());
  }

  const CLI::App* command = selected();
  // A successful parse has selected exactly one subcommand, which flag_with_value needs.
  std::string bad = flag_with_value(command, args);
  if (!bad.empty()) {
    return usage_error(command, "unexpected value in '" + bad + "': the flag takes no value");
  }

  if (command == help_command_) {
    // "zu help" alone prints the top-level help to standard output with status 0.
    if (help_topics_.empty()) return ParseExit{0, false, help(nullptr)};
    const CLI::App* topic = nullptr;
    for (const CLI::App* c : commands_) {
      // commands_ includes help itself, so "zu help help" shows the help command's own page.
      if (c->get_name() == help_topics_.front()) topic = c;
    }
    // An unknown topic is named, and for several topics the second is named, e.g. "zu help pack
    // list" fails on 'list'.
    if (topic == nullptr || help_topics_.size() > 1) {
      const std::string& name = topic == nullptr ? help_topics_.front() : help_topics_[1];
      return usage_error(help_command_, "unrecognized subcommand '" + name + "'");
    }
    return ParseExit{0, false, help(topic)};
  }

  for (auto& [app, record] : records_) {
    // The record is moved out, which leaves this Parser with nothing to return on a second parse.
    if (app == command) return Cli{std::move(record)};
  }
  // A selected command with no record ends as a usage error naming it.
  return usage_error(command, "unrecognized subcommand '" + command->get_name() + "'");
}

CommandDoc Parser::describe(const CLI::App* command) const {
  const CLI::App* shown = command == nullptr ? &app_ : command;
  CommandDoc doc;
  // The top-level document is named "zu" and takes the application's description as its about
  // text.
  doc.name = command == nullptr ? "zu" : command->get_name();
  doc.about = shown->get_description();
  doc.usage = usage(command);
  // usage() always ends with a line feed, which is removed here.
  doc.usage.pop_back();  // the line feed
  doc.help = help(command);
  std::vector<OptionDoc> trailing;
  for (const CLI::Option* opt : shown->get_options()) {
    OptionDoc o;
    o.positional = opt->get_positional();
    o.required = opt->get_required();
    // An option counts as repeatable when one occurrence takes several values (the help command's
    // topics) or when every occurrence is kept (the --exclude kind).
    o.repeatable = opt->get_expected_max() > 1 ||
                   opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
    o.help = option_help(opt);
    // Flags leave value_name empty; valued options and positionals carry the value name that help
    // shows.
    if (!is_flag(opt)) o.value_name = opt->get_type_name();
    if (!o.positional) {
      // Positionals get no names; others list short names before long ones, e.g. {"-v",
      // "--verbose"}.
      for (const auto& n : opt->get_snames()) o.names.push_back("-" + n);
      for (const auto& n : opt->get_lnames()) o.names.push_back("--" + n);
    }
    const bool closing = opt == shown->get_help_ptr() || opt == shown->get_version_ptr();
    (closing ? trailing : doc.options).push_back(std::move(o));
  }
  // As the help lists them: positionals first, then options, help last.
  std::stable_partition(doc.options.begin(), doc.options.end(),
                        [](const OptionDoc& o) { return o.positional; });
  // stable_partition keeps declaration order within the positionals and within the options; help
  // and version go last, as in help().
  doc.options.insert(doc.options.end(), trailing.begin(), trailing.end());
  return doc;
}

GrammarDoc Parser::describe() const {
  GrammarDoc doc;
  doc.version = ZU_VERSION;
  doc.top = describe(nullptr);
  // One document per entry of commands_, in help order, the help command included.
  for (const CLI::App* command : commands_) doc.commands.push_back(describe(command));
  return doc;
}

}  // namespace

GrammarDoc describe_grammar() {
  // A fresh Parser gives the grammar as declared; describe only reads it, so the parser can be
  // const.
  const Parser parser;
  return parser.describe();
}

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  // A new Parser per call: parse moves the record out, and the callbacks write into this parser's
  // own records.
  Parser parser;
  return parser.parse(args);
}

}  // namespace zu::cli
