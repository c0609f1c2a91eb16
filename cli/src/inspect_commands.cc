// zu list, zu stats and zu verify: reports on an archive without
// extracting it.
#include <stdexcept>

#include "archive_input.h"
#include "drivers.h"

namespace zu::cli {

void run_list(List cmd) {
  ArchiveInput archive(cmd.archive);
  throw std::runtime_error("not implemented: zu list");
}

void run_stats(Stats cmd) {
  ArchiveInput archive(cmd.archive);
  throw std::runtime_error("not implemented: zu stats");
}

void run_verify(Verify cmd) {
  ArchiveInput archive(cmd.archive);
  throw std::runtime_error("not implemented: zu verify");
}

}  // namespace zu::cli
