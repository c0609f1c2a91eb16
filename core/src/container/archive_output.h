// Where pack's files go: the finished archive, and the temporary files it is
// built from.
//
// A regular output file (or a path that does not exist yet) is replaced
// atomically: the archive is written to a new temporary file in the same
// directory and renamed over the output by commit(). Until then the output
// is untouched, and the temporary file is removed when the ArchiveOutput is
// destroyed or the process is interrupted (TempCleanupGuard). Any other
// output (a device, a pipe) cannot be replaced and is written directly.
#pragma once

#include <filesystem>
#include <optional>

#include "zu/file_util.h"
#include "container/temp_cleanup.h"

namespace zu {

class ArchiveOutput {
 public:
  explicit ArchiveOutput(const std::filesystem::path& output);

  // The descriptor the archive is written to.
  int fd() const { return temp_ ? temp_->fd() : direct_.get(); }
  // Whether what was written can be read back through fd(): not so for a
  // pipe or a device written directly.
  bool readable() const { return temp_.has_value(); }

  // Makes the archive visible under the output name.
  void commit();

 private:
  std::filesystem::path target_;
  bool replaces_ = false;
  std::optional<TempFile> temp_;
  std::optional<TempCleanupGuard> guard_;
  UniqueFd direct_;
};

// A new temporary file for pack's intermediate data (the tar stream T, the
// parity shards U) in the system's temporary directory.
TempFile make_pack_temp();

}  // namespace zu
