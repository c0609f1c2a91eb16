// Splitting and trimming text at ASCII white space (space, tab, line feed,
// carriage return, form feed, vertical tab), as key lines and key files
// are read.
#pragma once

#include <string_view>
#include <vector>

namespace zu {

// The text split at runs of white space, empty pieces dropped.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The text without white space at either end.
std::string_view trim_whitespace(std::string_view text);

}  // namespace zu
