#include "zu/signature.h"

#include <sodium.h>

#include <algorithm>
#include <exception>

#include "signing/base64.h"
#include "zu/error.h"
#include "hashing/hashing.h"
#include "zu/json.h"
#include "signing/ssh_agent.h"

namespace zu {
namespace {

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Whether 32 bytes are the canonical encoding of a point of the curve:
// the y coordinate (the low 255 bits) below p = 2^255 - 19, and a matching
// x. The point's order plays no part.
bool decodes_as_point(const std::vector<uint8_t>& encoded) {
  // y >= p only when bits 8..254 are all ones and the low byte is at
  // least 0xed.
  bool top_all_ones = (encoded[31] & 0x7f) == 0x7f;
  for (size_t i = 1; i < 31 && top_all_ones; ++i) top_all_ones = encoded[i] == 0xff;
  if (top_all_ones && encoded[0] >= 0xed) return false;
  // The point addition decodes both operands and checks that they lie on
  // the curve, and nothing more.
  unsigned char sum[crypto_core_ed25519_BYTES];
  return crypto_core_ed25519_add(sum, encoded.data(), encoded.data()) == 0;
}

// One record against the message, in the order of the checks that decide
// which message a fault gets.
void verify_record(const Signature& record, std::string_view message) {
  if (record.algorithm != "ed25519") {
    throw CoreError::plain("unsupported signature algorithm " + record.algorithm);
  }

  std::vector<uint8_t> pub;
  try {
    pub = base64_decode(record.public_key);
  } catch (const CoreError& e) {
    throw CoreError::plain(std::string("decode ed25519 pub: ") + e.what());
  }
  if (pub.size() != crypto_sign_PUBLICKEYBYTES) {
    throw CoreError::plain("invalid ed25519 pub length");
  }
  // The key must decode as a point: canonical (y < p) and on the curve.
  // A point of small order decodes; the strict verification below refuses
  // it, like any other signature that does not hold.
  if (!decodes_as_point(pub)) {
    throw CoreError::plain("load ed25519 pub: not the canonical encoding of a point on the curve");
  }

  std::vector<uint8_t> sig;
  try {
    sig = base64_decode(record.signature);
  } catch (const CoreError& e) {
    throw CoreError::plain(std::string("decode ed25519 sig: ") + e.what());
  }
  if (sig.size() != crypto_sign_BYTES) throw CoreError::plain("ed25519 signature parse failed");

  // libsodium's verifier is strict: s must be canonical, R and A must not
  // be of small order, and [s]B - [k]A must encode exactly to R.
  auto msg = as_bytes(message);
  if (crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) != 0) {
    throw CoreError::plain("ed25519 signature verification failed");
  }
}

}  // namespace

std::string manifest_message(const ZuManifest& manifest) {
  return "zu-manifest:" + manifest.version + ":" + manifest.merkle_root;
}

std::string whole_manifest_message(std::string_view manifest_text) {
  static constexpr std::string_view kSignatureKeys[] = {"signature", "signatures",
                                                        "manifest_signatures"};
  Sha512Hasher hasher;
  json_canonical(manifest_text, kSignatureKeys,
                 [&](std::string_view piece) { hasher.update(as_bytes(piece)); });
  return "zu-manifest-text:" + hasher.hex();
}

std::vector<Signature> sign_message(std::string_view message, const Signer& signer) {
  std::vector<Signature> out;
  if (const auto* key = std::get_if<LocalKey>(&signer)) {
    auto sig = key->sign(as_bytes(message));
    out.push_back({"ed25519", base64_encode(key->public_key()), base64_encode(sig)});
  } else if (const auto* agent = std::get_if<AgentIdentity>(&signer)) {
    try {
      out.push_back(agent_sign(*agent, as_bytes(message)));
    } catch (const std::exception&) {
      // A failed agent exchange simply yields no record; the command
      // decides what an unsigned result means.
    }
  }
  return out;
}

void attach_signatures(ZuManifest& manifest, const std::vector<Signature>& signatures) {
  if (signatures.empty()) return;
  manifest.signature = signatures.front();
  manifest.signatures = signatures;
}

namespace {

// One record for `message`, or the reason the signer could not make it.
Signature sign_one(std::string_view message, const Signer& signer) {
  if (const auto* key = std::get_if<LocalKey>(&signer)) {
    return {"ed25519", base64_encode(key->public_key()), base64_encode(key->sign(as_bytes(message)))};
  }
  const auto& agent = std::get<AgentIdentity>(signer);
  try {
    return agent_sign(agent, as_bytes(message));
  } catch (const std::exception& e) {
    throw CoreError::signing("the SSH agent did not sign with key " +
                             key_fingerprint(agent.public_key) + ": " + e.what());
  }
}

}  // namespace

void sign_manifest(ZuManifest& manifest, const Signer& signer) {
  if (std::holds_alternative<std::monostate>(signer)) return;
  ZuManifest signed_manifest = manifest;
  signed_manifest.signature.reset();
  signed_manifest.signatures.clear();
  signed_manifest.manifest_signatures.clear();
  attach_signatures(signed_manifest, {sign_one(manifest_message(signed_manifest), signer)});
  // The whole-manifest message leaves the signature lists out, so the root
  // records just attached do not change it.
  signed_manifest.manifest_signatures = {
      sign_one(whole_manifest_message(manifest_to_json(signed_manifest)), signer)};
  manifest = std::move(signed_manifest);
}

SignedScope verify_manifest(const ZuManifest& manifest, std::string_view manifest_text,
                            const std::optional<TrustStore>& trust) {
  check_hash_list(manifest.hashes, manifest.merkle_root);
  const bool root_signed = !manifest.signatures.empty() || manifest.signature.has_value();
  const bool whole_signed = !manifest.manifest_signatures.empty();
  if (!root_signed && !whole_signed) {
    if (trust) throw CoreError::plain("trust store configured but archive is unsigned");
    return SignedScope::None;
  }
  ensure_sodium();
  const std::string message = manifest_message(manifest);
  for (const auto& record : manifest.signatures) verify_record(record, message);
  if (manifest.signature) verify_record(*manifest.signature, message);
  if (whole_signed) {
    const std::string whole = whole_manifest_message(manifest_text);
    for (const auto& record : manifest.manifest_signatures) verify_record(record, whole);
  }

  // Every record present is valid. Which of them count: all of them without
  // a store, the trusted ones with one.
  auto counts = [&](const Signature& record) {
    return !trust || trust->count(record.public_key) != 0;
  };
  bool root_counts = false;
  for (const auto& record : manifest.signatures) root_counts = root_counts || counts(record);
  if (manifest.signature) root_counts = root_counts || counts(*manifest.signature);
  bool whole_counts = false;
  for (const auto& record : manifest.manifest_signatures) whole_counts = whole_counts || counts(record);
  if (whole_counts) return SignedScope::WholeManifest;
  if (root_counts) return SignedScope::MerkleRoot;
  // Name the keys that did sign, so that the user can tell which one to
  // trust (or that the archive is not from whom it claims).
  std::vector<std::string> signers;
  auto note = [&](const Signature& record) {
    const std::string fingerprint = entry_fingerprint(record.public_key).value_or("?");
    if (std::find(signers.begin(), signers.end(), fingerprint) == signers.end()) {
      signers.push_back(fingerprint);
    }
  };
  for (const auto& record : manifest.manifest_signatures) note(record);
  for (const auto& record : manifest.signatures) note(record);
  if (manifest.signature) note(*manifest.signature);
  std::string names;
  for (const auto& fingerprint : signers) names += (names.empty() ? "" : ", ") + fingerprint;
  throw CoreError::plain("manifest signatures not trusted (signed by " + names +
                         ", not in the trust store)");
}

}  // namespace zu
