// Small text helpers: splitting and trimming at ASCII white space (space,
// tab, line feed, carriage return, form feed, vertical tab), as key lines
// and key files are read, and strict decimal numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zu {

// The text split at runs of white space, empty pieces dropped.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The text without white space at either end.
std::string_view trim_whitespace(std::string_view text);

// The value of `text` when it is one or more decimal digits (no sign, no
// space) whose value fits in 64 bits; nothing otherwise.
std::optional<uint64_t> parse_decimal(std::string_view text);

}  // namespace zu
