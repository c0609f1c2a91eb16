/*
 * Keeps the set of trusted Ed25519 public keys as a JSON array of base64 strings, and keeps
 * per-key comments as a JSON object in a sidecar file named after the store. Loaders take a path
 * from ZU_TRUST_STORE first, then from the caller's option, and each loader treats a missing or
 * unreadable file in its own way. Keys are stored in one normal form, the base64 of the 32 raw
 * bytes, whether they arrive in that form or as an "ssh-ed25519" line, so set membership compares
 * like with like. Saves replace whole files, and comment text has its control characters replaced
 * before it is shown.
 */
#include "zu/trust_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include "signing/ssh_wire.h"
#include "signing/base64.h"
#include "zu/env.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/json.h"
#include "zu/text.h"
#include "zu/utf8.h"

namespace zu {
namespace {

// What loading makes of a store file that does not exist. A file that
// cannot be read is named in the error.
enum class Missing { Error, EmptyStore };

// Every return path yields an engaged optional, either an empty store or a parsed one, so callers
// may dereference the result.
std::optional<TrustStore> load_store(const std::string& path, Missing missing) {
  std::string text;
  try {
    text = naming_path(path, [&] { return read_file_text(path); });
  } catch (const CoreError& e) {
    // Only a file that does not exist is forgiven, and only with EmptyStore; permission and parse
    // failures always propagate.
    if (e.error_number() != ENOENT || missing == Missing::Error) throw;
    return TrustStore{};
  }
  return parse_trust_store(text);
}

// The text of the regular file at `path`; nothing when it does not exist.
// Errors do not name the file.
// For files that are only looked at, never required: a name that is no
// regular file (a FIFO nobody writes to) must not hold the command up, so
// it is opened without waiting and refused.
std::optional<std::string> read_regular_text(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the fstat below
  // then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throw CoreError::os(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw CoreError::os(errno);
  if (!S_ISREG(st.st_mode)) throw CoreError::plain("not a regular file");
  std::string text;
  char piece[65536];
  // Appends 64 KiB pieces until read_full returns zero.
  while (const size_t n = read_full(fd.get(), piece, sizeof piece)) {
    text.append(piece, n);
  }
  return text;
}

}  // namespace

// Empty text is an empty store rather than a JSON error. Each array element must be a string, and
// a repeated entry collapses into one because insert ignores duplicates.
TrustStore parse_trust_store(std::string_view text) {
  TrustStore store;
  if (text.empty()) return store;
  try {
    JsonValue doc = json_parse(text);
    for (const JsonValue& item : json_array(doc)) store.insert(json_string(item));
  } catch (const CoreError& e) {
    // The JSON reader's own description, without the library's prefix.
    throw CoreError::plain(e.message());
  }
  return store;
}

// Entries are written in the store's own iteration order.
std::string trust_store_json(const TrustStore& store) {
  JsonWriter writer;
  writer.begin_array();
  for (const auto& entry : store) writer.write_string(entry);
  writer.end_array();
  return writer.take();
}

// No variable and no option gives nullopt, which check_signer_trusted treats as no check at all; a
// named file that is missing is an error.
std::optional<TrustStore> load_configured_trust_store(const std::optional<std::string>& option) {
  if (auto env = env_text("ZU_TRUST_STORE")) return load_store(*env, Missing::Error);
  if (option) return load_store(*option, Missing::Error);
  return std::nullopt;
}

// The environment path still fails loudly, but any failure on the option's path, including bad
// JSON, quietly means no store.
std::optional<TrustStore> load_pack_trust_store(const std::optional<std::string>& option) {
  if (auto env = env_text("ZU_TRUST_STORE")) return load_store(*env, Missing::Error);
  if (!option) return std::nullopt;
  try {
    return load_store(*option, Missing::Error);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TrustStore load_trust_store_or_empty(const std::string& path) {
  return *load_store(path, Missing::EmptyStore);
}

// Errors that carry only an OS error number are rebuilt with the path attached; any other message
// gets the path as a prefix.
std::optional<TrustStore> load_trust_store_if_present(const std::string& path) {
  std::optional<std::string> text;
  try {
    text = read_regular_text(path);
  } catch (const CoreError& e) {
    if (is_bare_os_error(e)) throw CoreError::os_at(e.error_number(), path, e.kind());
    throw CoreError::plain(path + ": " + e.message());
  }
  if (!text) return std::nullopt;
  return parse_trust_store(*text);
}

// For example, "ssh-ed25519 AAAA... user@host" and the bare base64 of the same 32-byte key both
// come out as that bare base64.
std::string normalize_public_key(std::string_view text) {
  std::string_view trimmed = trim_whitespace(text);
  auto tokens = split_whitespace(trimmed);
  // The blob must hold the string "ssh-ed25519" followed by a 32-byte key string; any further
  // tokens such as a comment are ignored.
  if (tokens.size() >= 2 && tokens[0] == "ssh-ed25519") {
    std::vector<uint8_t> blob;
    try {
      blob = base64_decode(tokens[1]);
    } catch (const CoreError& e) {
      throw CoreError::plain(std::string("decode ssh key blob: ") + e.what());
    }
    size_t pos = 0;
    auto type = read_ssh_string(blob, pos);
    if (std::string_view(reinterpret_cast<const char*>(type.data()), type.size()) != "ssh-ed25519") {
      throw CoreError::plain("public key is not ed25519");
    }
    auto key = read_ssh_string(blob, pos);
    if (key.size() != 32) throw CoreError::plain("ed25519 public key length invalid");
    return base64_encode(key);
  }
  std::vector<uint8_t> raw;
  try {
    raw = base64_decode(trimmed);
  } catch (const CoreError& e) {
    throw CoreError::plain(std::string("decode base64 public key: ") + e.what());
  }
  // Anything other than exactly 32 decoded bytes is rejected, so an entry is always a raw Ed25519
  // key.
  if (raw.size() != 32) {
    throw CoreError::plain("public key must be a 32-byte ed25519 key (base64) or ssh-ed25519 line");
  }
  return base64_encode(raw);
}

// True only when the entry was new; a key that is already trusted leaves the store unchanged.
bool add_entry(TrustStore& store, const std::string& entry) {
  return store.insert(entry).second;
}

// Missing parent directories are created first, so a store path under a fresh directory can be
// saved.
void save_trust_store(const std::string& path, const TrustStore& store) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw CoreError::os(ec.value());
  }
  // Replaced as a whole, so that a failed save (a full disk, a write limit)
  // leaves the previous store intact rather than truncated.
  try {
    replace_file_atomically(path, trust_store_json(store));
  } catch (const CoreError& e) {
    throw CoreError::plain(e.message());
  }
}

// Only a leading "~/" is expanded: with HOME=/h, "~/keys" becomes "/h/keys", while "~" alone,
// "~user/x" or an unset HOME leave the path unchanged.
std::string expand_home(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  auto home = env_text("HOME");
  if (!home) return path;
  return (std::filesystem::path(*home) / path.substr(2)).string();
}

// Nothing is returned for text that is not base64 or that does not decode to exactly 32 bytes.
std::optional<std::string> entry_fingerprint(std::string_view entry) {
  std::vector<uint8_t> raw;
  try {
    raw = base64_decode(entry);
  } catch (const CoreError&) {
    return std::nullopt;
  }
  if (raw.size() != 32) return std::nullopt;
  return key_fingerprint(std::span<const uint8_t, 32>(raw.data(), 32));
}

std::string printable(std::string_view text) {
  // Decoded first: the controls of the upper range are two bytes in UTF-8,
  // and a byte that is no UTF-8 may be one to a terminal that is not.
  std::string out;
  out.reserve(text.size());
  for (const char32_t cp : utf8_decode_lossy(text)) {
    // C0 controls, DEL and the C1 range 0x80 to 0x9f each become one '?': "a\tb" becomes "a?b".
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      out += '?';
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::string trust_comments_path(const std::string& store_path) { return store_path + ".comments"; }

// A missing comments file yields no comments. Each member maps an entry to its comment, a repeated
// key keeps the last value, and every value is made printable when it is loaded.
TrustComments load_trust_comments(const std::string& store_path) {
  const std::string path = trust_comments_path(store_path);
  std::optional<std::string> text;
  try {
    text = read_regular_text(path);
  } catch (const CoreError& e) {
    throw CoreError::plain("read " + path + ": " + e.message());
  }
  if (!text) return {};
  TrustComments comments;
  try {
    JsonValue doc = json_parse(*text);
    for (const JsonMember& member : json_object(doc)) {
      comments[member.key] = printable(json_string(member.value));
    }
  } catch (const CoreError& e) {
    throw CoreError::plain(path + ": " + e.message());
  }
  return comments;
}

void save_trust_comments(const std::string& store_path, const TrustComments& comments) {
  JsonWriter writer;
  writer.begin_object();
  for (const auto& [entry, comment] : comments) {
    writer.key(entry);
    writer.write_string(comment);
  }
  writer.end_object();
  const std::string path = trust_comments_path(store_path);
  try {
    replace_file_atomically(path, writer.take());
  } catch (const CoreError& e) {
    throw CoreError::plain("save " + path + ": " + e.message());
  }
}

// Only an "ssh-ed25519" line with at least three tokens has a comment: "ssh-ed25519 AAAA  my  key
// " yields "my  key".
std::string public_key_comment(std::string_view text) {
  std::string_view rest = trim_whitespace(text);
  auto tokens = split_whitespace(rest);
  if (tokens.size() < 3 || tokens[0] != "ssh-ed25519") return {};
  // The comment keeps its inner spacing: everything after the blob token.
  const size_t blob_end = std::string_view(tokens[1]).data() - rest.data() + tokens[1].size();
  return printable(trim_whitespace(rest.substr(blob_end)));
}

// Nothing is checked when the signer exposes no base64 public key or when no store was configured.
void check_signer_trusted(const Signer& signer, const std::optional<TrustStore>& store) {
  auto key = signer_public_key_base64(signer);
  if (!key || !store) return;
  if (store->count(*key) == 0) {
    throw CoreError::plain("signing key " + signer_fingerprint(signer).value_or("") +
                           " not in trust store (set ZU_TRUST_STORE to include it)");
  }
}

void add_signing_key_to_trust_store(const std::string& path, const Signer& signer,
                                    std::ostream& out) {
  // Only local-key signers are added; any other signer leaves the store file untouched.
  const auto* key = std::get_if<LocalKey>(&signer);
  if (key == nullptr) return;
  TrustStore store = load_trust_store_or_empty(path);
  // The file is rewritten and the message printed only when the key was not already present.
  if (add_entry(store, base64_encode(key->public_key()))) {
    save_trust_store(path, store);
    out << "Added signing key to trust store " << path << "\n";
  }
}

}  // namespace zu
