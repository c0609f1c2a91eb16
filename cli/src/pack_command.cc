// zu pack: writes a .zu archive (or an ISO image) from a directory.
#include <stdexcept>

#include "drivers.h"

namespace zu::cli {

void run_pack(Pack cmd) {
  if (cmd.files_from && cmd.listed_incremental) {
    throw std::runtime_error("--files-from and --listed-incremental are mutually exclusive");
  }
  throw std::runtime_error("not implemented: zu pack");
}

}  // namespace zu::cli
