// Key generation: a new Ed25519 key pair as an OpenSSH private key file
// (optionally passphrase-protected), its public key line and its trust-store
// entry. The gen-key command that writes them lives in the CLI.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zu {

struct GeneratedKey {
  std::string private_key;      // OpenSSH private key file text; wiped on destruction
  std::string public_key_line;  // "ssh-ed25519 {blob}[ {comment}]", no line feed
  std::string trust_entry;      // Base64 of the raw 32-byte public key

  GeneratedKey() = default;
  GeneratedKey(GeneratedKey&&) = default;
  GeneratedKey& operator=(GeneratedKey&&) = default;
  GeneratedKey(const GeneratedKey&) = delete;
  GeneratedKey& operator=(const GeneratedKey&) = delete;
  ~GeneratedKey();
};

// Draws a new key from the operating system's random source. A non-empty
// passphrase encrypts the private key with aes256-ctr keyed by bcrypt-pbkdf
// (16 rounds, 16-byte salt); an empty or absent one leaves it unencrypted.
// Writes nothing. Throws a plain CoreError ("os entropy: ...", ...).
GeneratedKey generate_key(std::string_view comment, const std::optional<std::string>& passphrase);

}  // namespace zu
