// UTF-8 validity, the test applied to text arguments and to environment
// variables (a variable that is not valid UTF-8 counts as unset).
#pragma once

#include <string_view>

namespace zu::cli {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

}  // namespace zu::cli
