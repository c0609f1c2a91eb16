// The archive path of list, unpack, verify and stats. "-" stands for
// standard input, which is copied into a temporary file first, and so is a
// pipe or socket given by name (it can be read once and cannot seek); any
// other path is passed on unchanged (a missing file is reported by the
// command's own open).
#pragma once

#include <filesystem>
#include <optional>

#include "zu/file_util.h"

namespace zu::cli {

class ArchiveInput {
 public:
  // Resolves `arg`. For "-" the temporary file lives in the system
  // temporary directory, has no extension, and is removed when this object
  // goes away. Failures: "create temp for stdin" or "read stdin" over the
  // system's error ("create temp for PATH", "read PATH" for a named pipe).
  explicit ArchiveInput(const std::filesystem::path& arg, int stdin_fd = 0);

  // The path to open as a regular file.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::optional<TempFile> spool_;
  std::filesystem::path path_;
};

}  // namespace zu::cli
