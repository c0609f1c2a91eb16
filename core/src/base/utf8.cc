/*
 * UTF-8 is decoded one character at a time under strict rules, with lead-byte ranges and a
 * narrowed second-byte range rejecting overlong forms, surrogates and values above U+10FFFF.
 * Validation, lossy decoding to code points and re-encoding are all built on that single decoder.
 * Lossy decoding gives one U+FFFD for each invalid prefix.
 */
#include "zu/utf8.h"

#include <cstdint>

namespace zu {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `pos`. Sets `used` to the bytes consumed: the
// whole character, or the longest valid prefix (at least one byte) of an
// invalid sequence, in which case the result is U+FFFD and `ok` is false.
char32_t decode_one(std::string_view s, size_t pos, size_t& used, bool& ok) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = byte(pos);
  used = 1;
  ok = false;
  if (b0 < 0x80) {
    ok = true;
    return b0;
  }
  size_t need;
  // E0 needs A0..BF to rule out overlong three-byte forms; ED stops at 9F to exclude surrogates;
  // F0 needs 90.. against overlong four-byte forms; F4 stops at 8F so nothing exceeds U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (size_t i = 1; i <= need; ++i) {
    // A sequence cut off by the end of the text is invalid, with `used` covering only the part
    // that was valid.
    if (pos + i >= s.size()) return kReplacement;
    uint8_t b = byte(pos + i);
    uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
    // Updated only after a byte passes, so the failing byte starts the next character. E2 82 41
    // gives U+FFFD with used 2, then 'A'.
    used = i + 1;
  }
  ok = true;
  return cp;
}


}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t pos = 0, used = 0;
  bool ok = true;
  while (pos < bytes.size()) {
    decode_one(bytes, pos, used, ok);
    if (!ok) return false;
    pos += used;
  }
  return true;
}

std::u32string utf8_decode_lossy(std::string_view bytes) {
  std::u32string out;
  size_t pos = 0, used = 0;
  bool ok = true;
  while (pos < bytes.size()) {
    out += decode_one(bytes, pos, used, ok);
    pos += used;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  // Valid input is returned as it stands without decoding and re-encoding.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (char32_t cp : utf8_decode_lossy(bytes)) append_utf8(out, cp);
  return out;
}

// For example, U+00E9 becomes 0xC0|(0xE9>>6) = C3, then 0x80|(0xE9&0x3F) = A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace zu
