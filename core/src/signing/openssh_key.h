// The OpenSSH private key file ("openssh-key-v1" in PEM armour) holding one
// Ed25519 key: reading (unencrypted or passphrase-protected) and writing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/signer.h"

namespace zu {

// The Ed25519 key held in `file` when it is an OpenSSH private key file.
// Nothing when the data is not that format, is damaged, or holds another
// key type. Throws a plain CoreError with "OpenSSH key is encrypted; set
// ZU_SIGN_PASSPHRASE" when the key is encrypted and no passphrase is given,
// and "decrypt openssh key failed: {why}" when decryption fails.
std::optional<LocalKey> read_openssh_private_key(std::span<const uint8_t> file,
                                                 const std::optional<std::string>& passphrase);

// The same, with the passphrase asked of `ask` only once the key is known to
// be encrypted (nothing from it counts as no passphrase).
std::optional<LocalKey> read_openssh_private_key(
    std::span<const uint8_t> file, const std::function<std::optional<std::string>()>& ask);

// How to protect a written key: "aes256-ctr" keyed by bcrypt-pbkdf.
struct OpensshEncryption {
  std::string passphrase;  // not empty
  std::array<uint8_t, 16> salt{};
  uint32_t rounds = 16;
};

// The complete private key file text, as OpenSSH writes it: boundary lines
// around the Base64 of the structure in lines of 70 characters. The text
// holds the seed when unencrypted; callers wipe it.
std::string write_openssh_private_key(const LocalKey& key, std::string_view comment,
                                      uint32_t check_int,
                                      const std::optional<OpensshEncryption>& encryption);

// Rounds beyond this make bcrypt-pbkdf run for many minutes; a key file
// asking for more is refused rather than left to stall the command.
inline constexpr uint32_t kMaxBcryptRounds = 4096;

}  // namespace zu
