#include "base/hex.h"

#include <sodium.h>

namespace zu {

std::string hex_encode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};  // libsodium takes no null buffers
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

bool hex_decode_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  if (out.empty()) return true;  // libsodium takes no null buffers
  size_t length = 0;
  // Without an end pointer, any character that is not a digit fails.
  return sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                        nullptr) == 0 &&
         length == out.size();
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  if (!hex_decode_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace zu
