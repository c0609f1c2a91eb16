// Fuzz target: the trust store file reader, and writing back what it
// accepts.
#include <cstdint>
#include <stdexcept>

#include "fuzz_util.h"
#include "zu/error.h"
#include "zu/trust_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    zu::TrustStore store = zu::parse_trust_store(zu::fuzz::as_text(data, size));
    (void)zu::trust_store_json(store);
  } catch (const zu::CoreError&) {
  }
  return 0;
}
