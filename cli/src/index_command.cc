// zu index: writes the JSON sidecar index of a tar file.
#include <stdexcept>

#include "drivers.h"

namespace zu::cli {

void run_index(Index) { throw std::runtime_error("not implemented: zu index"); }

}  // namespace zu::cli
