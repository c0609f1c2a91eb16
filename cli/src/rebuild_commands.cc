// zu append and zu update: rebuild an archive with members from a
// directory merged in.
#include <stdexcept>

#include "drivers.h"

namespace zu::cli {

void run_append(Append) { throw std::runtime_error("not implemented: zu append"); }

void run_update(Update) { throw std::runtime_error("not implemented: zu update"); }

}  // namespace zu::cli
