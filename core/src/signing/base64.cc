/*
 * Converts bytes to and from standard padded Base64. base64_encode packs each three bytes into a
 * 24-bit value and looks up four 6-bit indices, padding a short last group. base64_decode first
 * checks the length, the padding and every data character, then feeds 6-bit values through a bit
 * accumulator and rejects non-zero leftover bits.
 */
#include "signing/base64.h"

#include "zu/error.h"

namespace zu {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Printable ASCII other than space is quoted; space, control bytes and bytes above 0x7e are shown
// in hex, such as byte 0x0a.
std::string describe_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7f) return std::string("'") + c + "'";
  static const char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 15];
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One or two leftover bytes are zero-extended to 24 bits; bytes 0x01 0x02 give sextets 0, 16, 8
  // and encode as "AQI=", and a single byte ends in "==".
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<uint8_t> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    throw CoreError::plain("invalid base64 length " + std::to_string(text.size()) +
                           " (not a multiple of 4)");
  }
  size_t pad = 0;
  // The length is a multiple of four here, so a non-empty text has at least four characters and
  // text[size-2] exists; any further '=' falls among the data characters and fails the check
  // below.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  size_t data_chars = text.size() - pad;
  for (size_t i = 0; i < data_chars; ++i) {
    if (sextet(text[i]) < 0) {
      throw CoreError::plain("invalid base64 character " + describe_char(text[i]) + " at offset " +
                             std::to_string(i));
    }
  }

  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_chars; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(sextet(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // A padded final group leaves 2 (one "=") or 4 (two "=") unused bits.
  if (acc != 0) {
    // For "AQJ=" the last character leaves acc at 1, so the text is rejected even though its bytes
    // match those of "AQI=".
    throw CoreError::plain("invalid base64: non-zero trailing bits in the character at offset " +
                           std::to_string(data_chars - 1));
  }
  return out;
}

}  // namespace zu
