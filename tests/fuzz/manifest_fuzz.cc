// Fuzz target: the manifest's JSON reader, and writing back what it accepts.
#include <cstdint>

#include "fuzz_util.h"
#include "zu/error.h"
#include "zu/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    zu::ZuManifest manifest = zu::manifest_from_json(zu::fuzz::as_text(data, size));
    (void)zu::manifest_to_json(manifest);
  } catch (const zu::CoreError&) {
  }
  return 0;
}
