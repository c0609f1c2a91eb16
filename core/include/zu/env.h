// Reading the process environment. A variable whose value is not valid
// UTF-8 counts as unset, exactly like an absent one.
#pragma once

#include <optional>
#include <string>

namespace zu {

std::optional<std::string> env_text(const char* name);

}  // namespace zu
