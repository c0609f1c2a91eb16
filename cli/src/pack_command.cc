// zu pack: writes a .zu archive (or an ISO image) from a directory.
#include <stdexcept>

#include "drivers.h"
#include "iso_pack.h"

namespace zu::cli {

void run_pack(Pack cmd) {
  if (cmd.files_from && cmd.listed_incremental) {
    throw std::runtime_error("--files-from and --listed-incremental are mutually exclusive");
  }
  if (is_iso_target(cmd.output)) return run_iso_pack(cmd.input, *cmd.output);
  throw std::runtime_error("not implemented: zu pack");
}

}  // namespace zu::cli
