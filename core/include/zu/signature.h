// Manifest signatures. A signature covers the text
// "zu-manifest:{version}:{merkle_root}", not the manifest file; the Merkle
// root in turn binds the block digests. Writers finish the manifest, build
// the message, sign it, attach the records and only then serialise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/manifest.h"
#include "zu/signer.h"
#include "zu/trust_store.h"

namespace zu {

// "zu-manifest:{version}:{merkle_root}", both fields verbatim.
std::string manifest_message(const ZuManifest& manifest);

// The signature records the signer produces for `message`: one for a local
// key or a willing agent, none for an empty signer or a failed agent
// exchange. Never fails.
std::vector<Signature> sign_message(std::string_view message, const Signer& signer);

// With a non-empty list, `signature` becomes a copy of its first record and
// `signatures` the whole list; an empty list leaves the manifest unchanged.
void attach_signatures(ZuManifest& manifest, const std::vector<Signature>& signatures);

// Checks the hash list, then every signature record (those of `signatures`,
// then `signature`), then, when a trust store is given, that at least one
// record's public key is trusted. Throws std::runtime_error with the first
// fault's message.
void verify_manifest(const ZuManifest& manifest, const std::optional<TrustStore>& trust);

}  // namespace zu
