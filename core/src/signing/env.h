// Environment and text helpers of the signing layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zu {

// The value of environment variable `name`; nothing when it is unset or
// not valid UTF-8 (such a value counts as unset).
std::optional<std::string> env_text(const char* name);

bool is_utf8_text(std::string_view text);

// The text split at runs of white space, empty pieces dropped.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The text without white space at either end.
std::string_view trim_whitespace(std::string_view text);

// Reads a whole file; a failure throws OsError with the system's text.
std::string read_file_text(const std::string& path);

}  // namespace zu
