// Fuzz target: the tar container reader over a file, restoring into a
// counting sink (nothing is extracted: both passes of a parity restore run,
// the second through the stream the sink reads) and loading the manifest.
#include <cstdint>
#include <stdexcept>

#include "fuzz_util.h"
#include "zu/container.h"
#include "zu/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zu::fuzz::MemoryFile file = zu::fuzz::memory_file(data, size);
  try {
    (void)zu::load_manifest(file.path);
  } catch (const zu::CoreError&) {
  }
  try {
    zu::TarCounts counts;
    (void)zu::restore_tar_container(file.path, zu::TarSink::count(counts), zu::TrustSettings{});
  } catch (const zu::CoreError&) {
  }
  return 0;
}
