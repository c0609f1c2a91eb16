// Lower-case hexadecimal text of bytes, as digests and key seeds are
// written, through libsodium's constant-time codec.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zu {

// Two lower-case digits per byte.
std::string hex_encode(std::span<const uint8_t> bytes);

// The bytes of `text`, an even number of hexadecimal digits in either
// case and nothing else; nothing otherwise.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

// The same into `out`, whose size the text must fill exactly; false
// otherwise. Nothing is allocated, so a secret stays in the caller's buffer.
bool hex_decode_into(std::string_view text, std::span<uint8_t> out);

}  // namespace zu
