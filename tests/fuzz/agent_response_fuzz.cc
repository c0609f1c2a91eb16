// Fuzz target: the SSH agent's answer to a sign request, for a fixed
// identity and message. The identity's key comes from an all-0x5a seed, so
// that valid responses can be made for the seed corpus.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "signing/agent_response.h"
#include "zu/error.h"

namespace {

const zu::AgentIdentity& fixed_identity() {
  static const zu::AgentIdentity identity = [] {
    if (sodium_init() < 0) std::abort();
    std::array<uint8_t, crypto_sign_SEEDBYTES> seed;
    seed.fill(0x5a);
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret;
    zu::AgentIdentity id;
    crypto_sign_seed_keypair(id.public_key.data(), secret.data(), seed.data());
    return id;
  }();
  return identity;
}

constexpr uint8_t kMessage[] = {'z', 'u', ' ', 'f', 'u', 'z', 'z'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)zu::parse_agent_sign_response(std::span<const uint8_t>(data, size), fixed_identity(),
                                        kMessage);
  } catch (const zu::CoreError&) {
  }
  return 0;
}
