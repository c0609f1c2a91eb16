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

  // A temporary file for data on its way into the archive: beside it (on
  // the same file system, where a kernel copy can share blocks instead of
  // writing them) when the archive is a file, in the system's temporary
  // directory otherwise.
  TempFile scratch() const;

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

// Moves everything of `fd` from `from` to its end so that it starts at `to`
// instead, the file growing or shrinking by the difference. Where both are
// multiples of the file system's block size and it can, the file system
// moves its blocks (no byte is written again); otherwise the bytes are
// copied within the file.
void shift_file_tail(int fd, uint64_t from, uint64_t to);

}  // namespace zu
