// One signature as archives store it: the algorithm, the signer's public
// key and the signature over a message, both Base64. The signing layer
// makes and checks these; the manifest carries them.
#pragma once

#include <string>

namespace zu {

struct Signature {
  std::string algorithm;   // "ed25519"
  std::string public_key;  // Base64 of the 32-byte public key
  std::string signature;   // Base64 of the 64-byte signature

  bool operator==(const Signature&) const = default;
};

}  // namespace zu
