/*
 * Returns an environment variable's value, or nothing when it is unset or not valid UTF-8.
 */
#include "env.h"

#include <cstdlib>

#include "utf8.h"

namespace zu::cli {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace zu::cli
