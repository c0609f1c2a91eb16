/*
 * Byte-level helpers for the JSON reader: checking UTF-8 sequences, and the wording of number and
 * range errors.
 */
#include "base/json_text.h"

namespace zu::json_text {

// Returns 2 to 4 for one well-formed sequence at i, otherwise 0 (ASCII included). Overlong forms
// (C0, C1, E0 below A0, F0 below 90), surrogates (ED above 9F) and values past U+10FFFF (F4 above
// 8F, F5 and up) are refused. Bytes past the end read as 0, which fails the continuation test.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  unsigned c = at(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned c1 = at(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned c1 = at(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

std::string describe_number(std::string_view literal) {
  return (is_integer_literal(literal) ? "integer `" : "floating point `") + std::string(literal) +
         "`";
}

std::string range_error(std::string_view literal, std::string_view expected) {
  return "invalid value: integer `" + std::string(literal) + "`, expected " +
         std::string(expected);
}

}  // namespace zu::json_text
