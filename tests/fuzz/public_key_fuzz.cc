// Fuzz target: turning a public key text into a trust store entry.
#include <cstdint>
#include <stdexcept>

#include "fuzz_util.h"
#include "zu/error.h"
#include "zu/trust_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)zu::normalize_public_key(zu::fuzz::as_text(data, size));
  } catch (const zu::CoreError&) {
  }
  return 0;
}
