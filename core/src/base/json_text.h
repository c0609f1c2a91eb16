// Pieces of JSON text handling that the writer, the pull reader and the
// value tree share: what counts as well-formed UTF-8 in a string, and how
// numbers are converted and named in errors. Private to the JSON files.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace zu::json_text {

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80),
// or 0 when it is malformed (overlong forms, surrogates and values above
// U+10FFFF included).
size_t utf8_sequence_length(std::string_view s, size_t i);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for a number literal without fraction or exponent.
inline bool is_integer_literal(std::string_view literal) {
  return literal.find_first_of(".eE") == std::string_view::npos;
}

// A number as named in type errors: "integer `12`", "floating point `1e3`".
std::string describe_number(std::string_view literal);

// Converts an integer literal exactly into `n`; false when it does not fit
// (a sign for an unsigned type included).
template <typename T>
bool parse_integer(std::string_view literal, T& n) {
  const char* last = literal.data() + literal.size();
  auto [end, ec] = std::from_chars(literal.data(), last, n);
  return ec == std::errc() && end == last;
}

// "invalid value: integer `{literal}`, expected {expected}".
std::string range_error(std::string_view literal, std::string_view expected);

}  // namespace zu::json_text
