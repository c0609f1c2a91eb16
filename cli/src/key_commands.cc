// zu gen-key, zu sign and zu trust: key files, re-signing and the trust
// store.
#include <stdexcept>

#include "drivers.h"

namespace zu::cli {

void run_gen_key(GenKey) { throw std::runtime_error("not implemented: zu gen-key"); }

void run_sign(Sign) { throw std::runtime_error("not implemented: zu sign"); }

void run_trust(Trust) { throw std::runtime_error("not implemented: zu trust"); }

}  // namespace zu::cli
