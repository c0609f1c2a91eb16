/*
 * Checks Ed25519 keys, the signing of manifests and every error that manifest verification can
 * report. LocalKey comes from a 32-byte seed. sign_message turns the manifest_message text into
 * Signature records, and attach_signatures stores them in the manifest's `signature` and
 * `signatures` fields. verify_manifest then checks the hash list, the merkle root, each signature
 * record and, when one is given, the trust store. The helpers build a three-block manifest with a
 * matching root, sign it with each key in turn and capture the CoreError text, so each test can
 * compare exact messages.
 */
#include "zu/signature.h"

#include <gtest/gtest.h>

#include "signing/base64.h"
#include "zu/error.h"
#include "hashing/hashing.h"

namespace zu {
namespace {

// Reads two hex digits at a time, and a trailing odd digit is dropped because the loop needs i + 1
// < size: "abc" gives the single byte 0xab.
std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Every seed byte is b, so the different b values used in one test give different keys.
LocalKey key_from_byte(uint8_t b) {
  std::array<uint8_t, 32> seed;
  seed.fill(b);
  return LocalKey(seed);
}

// The root is computed from the hashes themselves, so this manifest passes the root check and only
// a mutation can break it.
ZuManifest unsigned_manifest() {
  ZuManifest m;
  m.version = "1.0";
  m.hashes = {sha512_hex(std::string_view("block 0")), sha512_hex(std::string_view("block 1")),
              sha512_hex(std::string_view("block 2"))};
  m.merkle_root = *compute_merkle_root(m.hashes);
  return m;
}

// Every key signs the same message and the records are joined in key order, so for {a, b}
// signatures[0] belongs to a.
ZuManifest signed_manifest(const std::vector<LocalKey>& keys) {
  ZuManifest m = unsigned_manifest();
  std::vector<Signature> all;
  for (const auto& key : keys) {
    auto one = sign_message(manifest_message(m), Signer(key));
    all.insert(all.end(), one.begin(), one.end());
  }
  attach_signatures(m, all);
  return m;
}

// Verifies the manifest against its own JSON form and returns the CoreError message, or "" on
// success; no trust argument means no trust store at all.
std::string verify_error(const ZuManifest& m, const std::optional<TrustStore>& trust = {}) {
  try {
    verify_manifest(m, manifest_to_json(m), trust);
  } catch (const CoreError& e) {
    return e.what();
  }
  return "";
}

TEST(SignatureTest, LocalKeyMatchesPublishedEd25519Vector) {
  // First test vector of RFC 8032 section 7.1 (empty message).
  auto seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // The span's static extent needs seed to hold exactly 32 bytes.
  LocalKey key(std::span<const uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(std::vector<uint8_t>(key.public_key().begin(), key.public_key().end()),
            unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  auto sig = key.sign({});
  EXPECT_EQ(std::vector<uint8_t>(sig.begin(), sig.end()),
            unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a3"
                  "3bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
}

// Version and root are joined after the prefix with colons and are not trimmed, so a leading space
// survives and an empty root leaves a trailing colon.
TEST(SignatureTest, MessageIsVersionAndRootVerbatim) {
  ZuManifest m;
  m.version = " 1.0";
  m.merkle_root = "ab:cd";
  EXPECT_EQ(manifest_message(m), "zu-manifest: 1.0:ab:cd");
  m.version = "1.0";
  m.merkle_root = "";
  EXPECT_EQ(manifest_message(m), "zu-manifest:1.0:");
}

TEST(SignatureTest, SignAndAttach) {
  LocalKey key = key_from_byte(7);
  // A Signer built with no key produces no records.
  EXPECT_TRUE(sign_message("m", Signer{}).empty());

  auto records = sign_message("zu-manifest:1.0:", Signer(key));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].algorithm, "ed25519");
  EXPECT_EQ(records[0].public_key, base64_encode(key.public_key()));
  // These are base64 lengths: a 32-byte key is 11 groups of 3 bytes, giving 44 characters, and a
  // 64-byte signature is 22 groups, giving 88.
  EXPECT_EQ(records[0].public_key.size(), 44u);
  EXPECT_EQ(records[0].signature.size(), 88u);
  EXPECT_EQ(signer_public_key_base64(Signer(key)), records[0].public_key);

  ZuManifest m = unsigned_manifest();
  Signature old{"ed25519", "old", "old"};
  m.signature = old;
  m.signatures = {old, old};
  // An empty list leaves the earlier records in place, so both old copies stay.
  attach_signatures(m, {});
  EXPECT_EQ(m.signatures.size(), 2u);
  // A non-empty list replaces both fields: `signature` becomes the first record and `signatures`
  // the whole list.
  attach_signatures(m, records);
  EXPECT_EQ(m.signature, records[0]);
  EXPECT_EQ(m.signatures, records);
}

TEST(SignatureTest, SignedManifestVerifiesWithAndWithoutTrust) {
  LocalKey a = key_from_byte(1), b = key_from_byte(2);
  ZuManifest m = signed_manifest({a, b});
  EXPECT_EQ(verify_error(m), "");
  // One trusted signer is enough, even when it is not the first.
  EXPECT_EQ(verify_error(m, TrustStore{base64_encode(b.public_key())}), "");
  // The report names every key that signed, once.
  const std::string untrusted = "manifest signatures not trusted (signed by " +
                                key_fingerprint(a.public_key()) + ", " +
                                key_fingerprint(b.public_key()) + ", not in the trust store)";
  // With an empty store, the report lists the fingerprints in signing order.
  EXPECT_EQ(verify_error(m, TrustStore{}), untrusted);
  // Trust is exact text: surrounding white space does not match.
  EXPECT_EQ(verify_error(m, TrustStore{" " + base64_encode(a.public_key())}), untrusted);

  // A lone `signature` record counts for trust too.
  ZuManifest single = signed_manifest({a});
  // With the list cleared, only the single `signature` field is left to verify and to match the
  // store.
  single.signatures.clear();
  EXPECT_EQ(verify_error(single, TrustStore{base64_encode(a.public_key())}), "");

  // An empty hash list binds only the empty root: a signature over another
  // archive's root cannot ride on a manifest that lists no blocks.
  ZuManifest empty;
  empty.version = "1.0";
  empty.merkle_root = "anything at all";
  // This signature is valid for this exact message, yet the root check still rejects the manifest.
  attach_signatures(empty, sign_message(manifest_message(empty), Signer(a)));
  EXPECT_EQ(verify_error(empty), "merkle root does not match hash list");
}

TEST(SignatureTest, UnsignedManifestNeedsNoTrustStore) {
  ZuManifest m = unsigned_manifest();
  EXPECT_EQ(verify_error(m), "");
  // A configured store is an error when there is nothing to match it against.
  EXPECT_EQ(verify_error(m, TrustStore{"x"}), "trust store configured but archive is unsigned");
}

// The scalar s + L: same value modulo the group order, not canonical.
std::string add_group_order_to_s(const std::string& sig_b64) {
  static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                 0,    0,    0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0x10};
  // Bytes 32 to 63 of the signature hold s; L is added byte by byte from the lowest, and the carry
  // out of the last byte is dropped.
  auto sig = base64_decode(sig_b64);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  return base64_encode(sig);
}

TEST(SignatureTest, EveryFaultHasItsMessage) {
  LocalKey key = key_from_byte(3);
  const ZuManifest good = signed_manifest({key});
  std::vector<uint8_t> identity_point(32, 0);
  identity_point[0] = 1;  // small order
  std::vector<uint8_t> non_canonical(32, 0xff);
  non_canonical[0] = 0xed;
  non_canonical[31] = 0x7f;  // y = p, not reduced

  // mutate is a plain function pointer, so the lambdas cannot capture; the two prepared keys are
  // passed in as arguments.
  struct Case {
    const char* name;
    void (*mutate)(ZuManifest&, const std::vector<uint8_t>&, const std::vector<uint8_t>&);
    const char* expected;  // exact message, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"root changed with matching hashes",
       [](ZuManifest& m, auto&, auto&) {
         // The root is recomputed, so the root check passes, but the signature covered the old
         // root.
         m.hashes.pop_back();
         m.merkle_root = *compute_merkle_root(m.hashes);
       },
       "ed25519 signature verification failed"},
      {"version changed", [](ZuManifest& m, auto&, auto&) { m.version = "1.1"; },
       "ed25519 signature verification failed"},
      {"hash list not hex", [](ZuManifest& m, auto&, auto&) { m.hashes[0] = "xyz"; },
       "invalid hash list in manifest"},
      {"root mismatch", [](ZuManifest& m, auto&, auto&) { m.merkle_root[0] ^= 1; },
       "merkle root does not match hash list"},
      {"algorithm case", [](ZuManifest& m, auto&, auto&) { m.signatures[0].algorithm = "Ed25519"; },
       "unsupported signature algorithm Ed25519"},
      {"pub unpadded",
       [](ZuManifest& m, auto&, auto&) { m.signatures[0].public_key.pop_back(); },
       "decode ed25519 pub: "},
      {"pub 31 bytes",
       [](ZuManifest& m, auto&, auto&) {
         // 31 bytes decode cleanly and fail only the length check.
         m.signatures[0].public_key = base64_encode(std::vector<uint8_t>(31, 9));
       },
       "invalid ed25519 pub length"},
      // A point of small order decodes; only the verification refuses it.
      {"pub small order",
       [](ZuManifest& m, auto& small, auto&) { m.signatures[0].public_key = base64_encode(small); },
       "ed25519 signature verification failed"},
      {"pub all zeros (small order)",
       [](ZuManifest& m, auto&, auto&) { m.signatures[0].public_key = base64_encode(std::vector<uint8_t>(32, 0)); },
       "ed25519 signature verification failed"},
      {"pub not on the curve",
       [](ZuManifest& m, auto&, auto&) {
         std::vector<uint8_t> off_curve(32, 0);
         // The existing comment already gives the reason for the value 2.
         off_curve[0] = 2;  // y = 2 has no x
         m.signatures[0].public_key = base64_encode(off_curve);
       },
       "load ed25519 pub: "},
      {"pub not canonical",
       [](ZuManifest& m, auto&, auto& nc) { m.signatures[0].public_key = base64_encode(nc); },
       "load ed25519 pub: "},
      {"sig bad base64", [](ZuManifest& m, auto&, auto&) { m.signatures[0].signature[5] = '*'; },
       "decode ed25519 sig: "},
      {"sig 63 bytes",
       [](ZuManifest& m, auto&, auto&) {
         // Re-encoding the 63 bytes keeps the base64 valid, so decoding passes and the signature
         // parse is what fails.
         auto sig = base64_decode(m.signatures[0].signature);
         sig.pop_back();
         m.signatures[0].signature = base64_encode(sig);
       },
       "ed25519 signature parse failed"},
      {"s not reduced",
       [](ZuManifest& m, auto&, auto&) {
         // The non-canonical s is refused at verification, not at parse.
         m.signatures[0].signature = add_group_order_to_s(m.signatures[0].signature);
       },
       "ed25519 signature verification failed"},
      {"copy in signature corrupted",
       [](ZuManifest& m, auto&, auto&) {
         // This changes the lone `signature` copy, not signatures[0], which shows that the copy is
         // verified as well.
         auto sig = base64_decode(m.signature->signature);
         // Byte 40 lies in the s half of the signature.
         sig[40] ^= 0x80;
         m.signature->signature = base64_encode(sig);
       },
       "ed25519 signature verification failed"},
  };
  // Each case starts from a fresh copy of good, so mutations never accumulate.
  for (const auto& c : cases) {
    ZuManifest m = good;
    c.mutate(m, identity_point, non_canonical);
    std::string err = verify_error(m);
    std::string expected = c.expected;
    // A prefix expectation also requires some detail text after the ": ".
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(err.starts_with(expected) && err.size() > expected.size()) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, expected) << c.name;
    }
  }
}

TEST(SignatureTest, OneBadRecordFailsEvenWhenAnotherIsTrusted) {
  LocalKey a = key_from_byte(4), b = key_from_byte(5);
  ZuManifest m = signed_manifest({a, b});
  // b's record is damaged; trusting a does not excuse it, because every record must verify.
  auto sig = base64_decode(m.signatures[1].signature);
  sig[10] ^= 0x01;
  m.signatures[1].signature = base64_encode(sig);
  EXPECT_EQ(verify_error(m, TrustStore{base64_encode(a.public_key())}),
            "ed25519 signature verification failed");
}

}  // namespace
}  // namespace zu
