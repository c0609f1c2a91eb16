// UTF-8 text checks and lossy decoding. Invalid input is never rejected
// here: each maximal invalid subsequence becomes one U+FFFD, the usual
// replacement practice, so names read from disk or from headers always become
// valid text.
#pragma once

#include <string>
#include <string_view>

namespace zu {

// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool is_valid_utf8(std::string_view bytes);
// The code points of `bytes`, invalid sequences replaced by U+FFFD.
std::u32string utf8_decode_lossy(std::string_view bytes);
// Appends the UTF-8 encoding of code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
// `bytes` as valid UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zu
