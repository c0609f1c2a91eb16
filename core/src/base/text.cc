/*
 * Text is split, trimmed and parsed as unsigned decimal numbers. Whitespace is a fixed ASCII set
 * independent of locale, and number parsing accepts digits only.
 */
#include "zu/text.h"

#include <charconv>

namespace zu {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Each word is a view into `text` and lives only as long as it does; empty or all-space input
// gives an empty vector.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Skipped when trailing whitespace left nothing to take after the last word.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string_view trim_whitespace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
  // Checking the first character turns away empty text, a sign and leading spaces before
  // from_chars sees them.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, err] = std::from_chars(text.data(), end, value);
  // Trailing characters or overflow both fail: "12a" stops at 'a', and 18446744073709551616 is out
  // of range.
  if (err != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace zu
