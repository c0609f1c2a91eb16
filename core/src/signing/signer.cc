#include "zu/signer.h"

#include <sodium.h>

#include "signing/ssh_wire.h"
#include "signing/base64.h"
#include "zu/error.h"

namespace zu {

void ensure_sodium() {
  // sodium_init is idempotent and safe to call on every use.
  if (sodium_init() < 0) throw CoreError::plain("libsodium initialisation failed");
}

LocalKey::LocalKey(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
}

LocalKey& LocalKey::operator=(const LocalKey& other) {
  secret_ = other.secret_;
  public_ = other.public_;
  return *this;
}

LocalKey::~LocalKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<uint8_t, 64> LocalKey::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

std::optional<std::string> signer_public_key_base64(const Signer& signer) {
  if (const auto* key = std::get_if<LocalKey>(&signer)) return base64_encode(key->public_key());
  if (const auto* agent = std::get_if<AgentIdentity>(&signer)) {
    return base64_encode(agent->public_key);
  }
  return std::nullopt;
}

std::string key_fingerprint(std::span<const uint8_t, 32> public_key) {
  ensure_sodium();
  const std::vector<uint8_t> blob = ed25519_key_blob(public_key);
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), blob.data(), blob.size());
  std::string text = base64_encode(digest);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::optional<std::string> signer_fingerprint(const Signer& signer) {
  if (const auto* key = std::get_if<LocalKey>(&signer)) return key_fingerprint(key->public_key());
  if (const auto* agent = std::get_if<AgentIdentity>(&signer)) {
    return key_fingerprint(agent->public_key);
  }
  return std::nullopt;
}

}  // namespace zu
