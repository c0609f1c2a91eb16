// Text helpers of the signing layer.
#pragma once

#include "zu/env.h"
#include "zu/utf8.h"
#include <string>
#include <string_view>
#include <vector>

namespace zu {

// The text split at runs of white space, empty pieces dropped.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The text without white space at either end.
std::string_view trim_whitespace(std::string_view text);

// Reads a whole file; a failure throws an Os CoreError (OsError) with the system's text.
std::string read_file_text(const std::string& path);

}  // namespace zu
