// Manifest signatures. Two sets exist side by side:
//
// - Root signatures (`signatures`, with a copy of the first in `signature`)
//   cover the text "zu-manifest:{version}:{merkle_root}". Every reader of
//   the published format checks them; the Merkle root binds the block
//   digests, and nothing else in the manifest.
// - Whole-manifest signatures (`manifest_signatures`) cover
//   "zu-manifest-text:{digest}", the SHA-512 of the canonical form of the
//   manifest text with the three signature lists left out. They bind every
//   other field: the group layout, the payload digest and size, the
//   deletions of an incremental archive.
//
// This is the container's use of the signing layer below it, which makes
// and checks the records (Signer, Signature).
//
// Writers finish the manifest, then sign (sign_manifest) and only then
// serialise; nothing signed changes afterwards.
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

// "zu-manifest-text:" and the digest text of the canonical form of the
// manifest text `manifest_text` without its signature lists. Throws the JSON
// reader's Serialization error for text that is not one JSON value.
std::string whole_manifest_message(std::string_view manifest_text);

// The signature records the signer produces for `message`: one for a local
// key or a willing agent, none for an empty signer or a failed agent
// exchange. Never fails.
std::vector<Signature> sign_message(std::string_view message, const Signer& signer);

// With a non-empty list, `signature` becomes a copy of its first record and
// `signatures` the whole list; an empty list leaves the manifest unchanged.
void attach_signatures(ZuManifest& manifest, const std::vector<Signature>& signatures);

// Signs a finished manifest with both sets, replacing every earlier
// signature. An empty signer leaves the manifest as it is. A signer that
// cannot sign (an agent that refuses or does not hold the key) throws
// Signing error "the SSH agent did not sign with key {fingerprint}:
// {the agent's error}", leaving the manifest as it was.
void sign_manifest(ZuManifest& manifest, const Signer& signer);

// What the verified signatures of a manifest vouch for.
enum class SignedScope {
  None,           // unsigned: nothing is authenticated
  MerkleRoot,     // the block digests only (root signatures alone count)
  WholeManifest,  // every field (a whole-manifest signature counts)
};

// Verifies a manifest read from `manifest_text`: the hash list against the
// root, every root signature, every whole-manifest signature, then, with a
// trust store, that some record's public key is trusted. Under a trust store
// only trusted records count for the scope. Throws a plain CoreError with
// the first fault's message ("merkle root does not match hash list",
// "ed25519 signature verification failed", "manifest signatures not
// trusted", "trust store configured but archive is unsigned", ...).
SignedScope verify_manifest(const ZuManifest& manifest, std::string_view manifest_text,
                            const std::optional<TrustStore>& trust);

}  // namespace zu
