// The trust store: the set of Ed25519 public keys whose signatures the user
// accepts, kept as their Base64 texts and matched as exact text.
#pragma once

#include <set>
#include <string>

namespace zu {

// Entries in ascending byte order, no duplicates.
using TrustStore = std::set<std::string>;

}  // namespace zu
