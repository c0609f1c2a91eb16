// Reading the environment for the drivers. A variable whose value is not
// valid UTF-8 counts as unset, exactly like an absent one.
#pragma once

#include <optional>
#include <string>

namespace zu::cli {

std::optional<std::string> env_var(const char* name);

}  // namespace zu::cli
