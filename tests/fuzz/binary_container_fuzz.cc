// Fuzz target: the binary container reader, restoring into a counting sink
// (nothing is extracted) and loading just the manifest.
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "fuzz_util.h"
#include "container/binary_container.h"
#include "zu/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zu::fuzz::MemoryFile file = zu::fuzz::memory_file(data, size);
  try {
    (void)zu::load_binary_manifest(file.fd.get(), size);
  } catch (const zu::CoreError&) {
  }
  if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) return 0;
  try {
    zu::TarCounts counts;
    (void)zu::restore_binary_container(file.path, zu::TarSink::count(counts));
  } catch (const zu::CoreError&) {
  }
  return 0;
}
