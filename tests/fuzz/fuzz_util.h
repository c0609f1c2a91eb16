// Helpers shared by the fuzz targets: handing fuzz bytes to functions that
// read from a path or a descriptor without putting a file on disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zu/file_util.h"

namespace zu::fuzz {

// An anonymous in-memory file holding a copy of the input, reachable by
// path through /proc. It vanishes with its descriptor, so nothing is left
// behind even when the process dies.
struct MemoryFile {
  UniqueFd fd;
  std::string path;
};

inline MemoryFile memory_file(const uint8_t* data, size_t size) {
  MemoryFile file{UniqueFd(::memfd_create("zu-fuzz", MFD_CLOEXEC)), {}};
  if (!file.fd.valid()) std::abort();  // the harness itself failed
  if (size > 0) write_all(file.fd.get(), data, size);
  if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) std::abort();
  file.path = "/proc/self/fd/" + std::to_string(file.fd.get());
  return file;
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace zu::fuzz
