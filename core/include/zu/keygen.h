// Key generation: a new Ed25519 key pair as an OpenSSH private key file
// (optionally passphrase-protected), its public key line and its trust-store
// entry, and the gen-key command built on it.
#pragma once

#include <optional>
#include <ostream>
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

struct GenKeyOptions {
  std::optional<std::string> out;  // private key path; default "zu-sign-key"
  std::string comment = "zu";
  std::optional<std::string> passphrase;
  bool force = false;
};

// The gen-key command: refuses existing files without `force`, writes the
// private key (mode 0600) and the ".pub" file each as a new file renamed
// into place (with `force` an existing path, a symbolic link included, is
// replaced itself, never written through), and prints the four result
// lines to `out`. Errors are plain CoreError values, nested over their
// cause where there is one ("write private key {path}" over the OS error).
void run_gen_key(const GenKeyOptions& options, std::ostream& out);

}  // namespace zu
