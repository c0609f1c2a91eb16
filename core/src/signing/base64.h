// The project's one Base64 codec: the standard alphabet ("+" and "/") with
// "=" padding. Encoding always pads. Decoding is canonical: the padding must
// be present and correct and the bits beyond the last encoded byte must be
// zero, so every accepted text is the encoding of its bytes. Nothing else
// (white space, line breaks, the URL-safe alphabet) is accepted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zu {

std::string base64_encode(std::span<const uint8_t> data);

// Throws a plain CoreError whose message describes the fault
// ("invalid base64 length 43 (not a multiple of 4)", ...).
std::vector<uint8_t> base64_decode(std::string_view text);

}  // namespace zu
