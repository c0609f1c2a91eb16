#include "zu/trust_store.h"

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

// Loads a store file; `missing_is_empty` turns a not-found error into an
// empty store. A file that cannot be read is named in the error.
std::optional<TrustStore> load_store(const std::string& path, bool missing_is_empty) {
  std::string text;
  try {
    text = naming_path(path, [&] { return read_file_text(path); });
  } catch (const CoreError& e) {
    if (missing_is_empty && e.error_number() == ENOENT) return TrustStore{};
    throw;
  }
  return parse_trust_store(text);
}

}  // namespace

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

std::string trust_store_json(const TrustStore& store) {
  JsonWriter writer;
  writer.begin_array();
  for (const auto& entry : store) writer.write_string(entry);
  writer.end_array();
  return writer.take();
}

std::optional<TrustStore> load_configured_trust_store(const std::optional<std::string>& option) {
  if (auto env = env_text("ZU_TRUST_STORE")) return load_store(*env, false);
  if (option) return load_store(*option, false);
  return std::nullopt;
}

std::optional<TrustStore> load_pack_trust_store(const std::optional<std::string>& option) {
  if (auto env = env_text("ZU_TRUST_STORE")) return load_store(*env, false);
  if (!option) return std::nullopt;
  try {
    return load_store(*option, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TrustStore load_trust_store_or_empty(const std::string& path) { return *load_store(path, true); }

std::string normalize_public_key(std::string_view text) {
  std::string_view trimmed = trim_whitespace(text);
  auto tokens = split_whitespace(trimmed);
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
  if (raw.size() != 32) {
    throw CoreError::plain("public key must be a 32-byte ed25519 key (base64) or ssh-ed25519 line");
  }
  return base64_encode(raw);
}

bool add_entry(TrustStore& store, const std::string& entry) {
  return store.insert(entry).second;
}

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

std::string expand_home(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  auto home = env_text("HOME");
  if (!home) return path;
  return (std::filesystem::path(*home) / path.substr(2)).string();
}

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
  const auto* key = std::get_if<LocalKey>(&signer);
  if (key == nullptr) return;
  TrustStore store = load_trust_store_or_empty(path);
  if (add_entry(store, base64_encode(key->public_key()))) {
    save_trust_store(path, store);
    out << "Added signing key to trust store " << path << "\n";
  }
}

}  // namespace zu
