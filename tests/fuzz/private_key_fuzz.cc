// Fuzz target: the private key loaders. The first byte picks the path:
//   0  the OpenSSH reader without a passphrase
//   1  the OpenSSH reader with a passphrase
//   else the key file loader (OpenSSH, then PKCS#8 DER, then hex), from a
//        file in memory.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz_util.h"
#include "signing/openssh_key.h"
#include "zu/error.h"
#include "zu/signing_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> rest(data + 1, size - 1);
  try {
    if (mode == 0) {
      (void)zu::read_openssh_private_key(rest, std::nullopt);
    } else if (mode == 1) {
      (void)zu::read_openssh_private_key(rest, std::string("fuzz passphrase"));
    } else {
      ::unsetenv("ZU_SIGN_PASSPHRASE");
      zu::fuzz::MemoryFile file = zu::fuzz::memory_file(rest.data(), rest.size());
      (void)zu::load_signing_key(file.path);
    }
  } catch (const zu::CoreError&) {
  }
  return 0;
}
