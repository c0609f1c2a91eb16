// Fuzz target: the incremental snapshot reader, and writing back what it
// accepts.
#include <cstdint>

#include "fuzz_util.h"
#include "zu/error.h"
#include "zu/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    zu::Snapshot snapshot = zu::snapshot_from_json(zu::fuzz::as_text(data, size));
    (void)zu::snapshot_to_json(snapshot);
  } catch (const zu::CoreError&) {
  }
  return 0;
}
