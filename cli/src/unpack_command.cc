// zu unpack: restores an archive into a destination directory.
#include <stdexcept>

#include "archive_input.h"
#include "drivers.h"

namespace zu::cli {

void run_unpack(Unpack cmd) {
  ArchiveInput archive(cmd.archive);
  throw std::runtime_error("not implemented: zu unpack");
}

}  // namespace zu::cli
