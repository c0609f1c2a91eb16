// bcrypt-pbkdf: the key derivation OpenSSH uses for passphrase-protected
// private keys (a PBKDF2-like construction around a Blowfish-based hash).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zu {

// Fills `out` (1 to 1024 bytes) from the passphrase, salt and round count.
// Throws a plain CoreError for an empty passphrase or salt, zero rounds or
// a bad output length, which the construction does not define.
void bcrypt_pbkdf(std::string_view passphrase, std::span<const uint8_t> salt, uint32_t rounds,
                  std::span<uint8_t> out);

}  // namespace zu
