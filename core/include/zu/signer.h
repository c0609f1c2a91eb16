// Who signs a manifest: a local Ed25519 key, an identity held by an SSH
// agent, or nobody. Signers are plain values resolved once per command.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "zu/error.h"

namespace zu {

// An Ed25519 key pair derived from a 32-byte seed (RFC 8032). The secret
// half is wiped when the value is destroyed or overwritten.
class LocalKey {
 public:
  explicit LocalKey(std::span<const uint8_t, 32> seed);
  LocalKey(const LocalKey&) = default;
  LocalKey& operator=(const LocalKey& other);
  ~LocalKey();

  std::span<const uint8_t, 32> seed() const { return std::span<const uint8_t, 32>(secret_.data(), 32); }
  const std::array<uint8_t, 32>& public_key() const { return public_; }
  // Pure Ed25519 signature over `message` (no context, no pre-hashing).
  std::array<uint8_t, 64> sign(std::span<const uint8_t> message) const;

 private:
  std::array<uint8_t, 64> secret_;  // seed followed by the public key
  std::array<uint8_t, 32> public_;
};

// A key that stays inside an SSH agent: where to reach the agent and which
// of its keys to ask for.
struct AgentIdentity {
  std::string socket_path;
  std::array<uint8_t, 32> public_key{};

  bool operator==(const AgentIdentity&) const = default;
};

// Nothing (std::monostate), a local key or an agent identity; never both.
using Signer = std::variant<std::monostate, LocalKey, AgentIdentity>;

// Base64 of the signer's 32-byte public key; nothing for an empty signer.
std::optional<std::string> signer_public_key_base64(const Signer& signer);

// The key's fingerprint as `ssh-keygen -l` prints it: "SHA256:" and the
// unpadded Base64 of the SHA-256 of its OpenSSH public key blob.
std::string key_fingerprint(std::span<const uint8_t, 32> public_key);

// The fingerprint of the signer's key; nothing for an empty signer.
std::optional<std::string> signer_fingerprint(const Signer& signer);

// A signer that could not sign (an SSH agent that refused, or could not be
// reached, or does not hold the key) throws CoreError::signing, a
// CoreError of kind Signing (zu/error.h).

// Initialises libsodium; throws a plain CoreError if it cannot.
void ensure_sodium();

}  // namespace zu
