// Removal of the writer's temporary files when the process is interrupted.
//
// While a TempCleanupGuard lives, its path is listed in a small fixed table
// that a SIGINT/SIGTERM handler walks, unlinking each listed file before the
// signal's default action ends the process. Normal and error paths remove the
// files through their owners (TempFile); the guard only covers signals. The
// handler is installed on first use and only where the signal's disposition
// is still the default, so callers that handle these signals keep theirs.
#pragma once

#include <filesystem>

namespace zu {

class TempCleanupGuard {
 public:
  explicit TempCleanupGuard(const std::filesystem::path& path);
  ~TempCleanupGuard();
  TempCleanupGuard(const TempCleanupGuard&) = delete;
  TempCleanupGuard& operator=(const TempCleanupGuard&) = delete;

 private:
  int slot_ = -1;  // -1: the table was full or the path too long; not covered
};

}  // namespace zu
