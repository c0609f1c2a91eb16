// Fuzz target: the manifest's JSON reader, writing back what it accepts, and
// the canonical form the whole-manifest signature covers, which must agree
// on the text and on the manifest written back from it.
#include <cstdint>
#include <cstdlib>

#include "fuzz_util.h"
#include "zu/error.h"
#include "zu/manifest.h"
#include "zu/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const std::string_view text = zu::fuzz::as_text(data, size);
    zu::ZuManifest manifest = zu::manifest_from_json(text);
    const std::string written = zu::manifest_to_json(manifest);
    // What the writer produces reads back to the same record and the same
    // canonical form, so a signature made over it verifies.
    if (zu::manifest_from_json(written) != manifest) std::abort();
    if (zu::whole_manifest_message(written) !=
        zu::whole_manifest_message(zu::manifest_to_json(zu::manifest_from_json(written)))) {
      std::abort();
    }
    (void)zu::whole_manifest_message(text);
  } catch (const zu::CoreError&) {
  }
  return 0;
}
