/*
 * Tests public key normalization, trust store files, where a store is loaded from, and the check
 * that a signer's key is trusted. Keys are compared as base64 of 32 raw bytes, and an ssh-ed25519
 * line is reduced to that form. error_of turns a thrown exception into its message, with an empty
 * string for success. An expected message ending in ': ' again means an OS or decoder text follows
 * it.
 */
#include "zu/trust_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "signing_fixtures.h"

namespace zu {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::ssh_keygen;
using test::TempDir;
using test::write_file;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Concatenates SSH strings, each a four-byte big-endian length followed by its bytes; wire({"ab"})
// is 00 00 00 02 61 62.
std::vector<uint8_t> wire(std::initializer_list<std::vector<uint8_t>> strings) {
  std::vector<uint8_t> out;
  for (const auto& s : strings) {
    uint32_t n = static_cast<uint32_t>(s.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Two different 44-character base64 keys of 32 bytes each.
const std::string kKeyA = base64_encode(std::vector<uint8_t>(32, 0xa1));
const std::string kKeyB = base64_encode(std::vector<uint8_t>(32, 0x0b));

// Builds an OpenSSH-style line: the type, the base64 of the wire blob, then the comment.
std::string ssh_line(const std::vector<uint8_t>& raw, const std::string& comment) {
  return "ssh-ed25519 " + base64_encode(wire({bytes("ssh-ed25519"), raw})) + " " + comment;
}

TEST(NormalizePublicKeyTest, AcceptedForms) {
  EXPECT_EQ(normalize_public_key(ssh_line(std::vector<uint8_t>(32, 0xa1), "me@host extra")), kKeyA);
  // A bare base64 key is accepted once the surrounding white space is removed.
  EXPECT_EQ(normalize_public_key("  " + kKeyA + "\t\n"), kKeyA);
  // substr(12) drops the 12 characters of "ssh-ed25519 ", so the line is rebuilt with a tab in
  // front and three spaces after the type.
  EXPECT_EQ(normalize_public_key("\tssh-ed25519   " + ssh_line(std::vector<uint8_t>(32, 0xa1), "").substr(12)),
            kKeyA);
}

TEST(NormalizePublicKeyTest, RejectedForms) {
  const std::string kWrongSize =
      "public key must be a 32-byte ed25519 key (base64) or ssh-ed25519 line";
  // A line starting with ssh-rsa, a lone type word, a 43-character cut of a 44-character key and a
  // comment line all fail as base64 of the whole text. Sizes 31 and 33 do decode but are refused
  // for their length.
  const std::pair<std::string, std::string> cases[] = {
      {"ssh-ed25519 !!!!", "decode ssh key blob: "},
      {"ssh-ed25519 " + base64_encode(wire({bytes("ssh-rsa"), std::vector<uint8_t>(32, 1)})),
       "public key is not ed25519"},
      {"ssh-ed25519 " + base64_encode(wire({bytes("ssh-ed25519"), std::vector<uint8_t>(31, 1)})),
       "ed25519 public key length invalid"},
      {"ssh-ed25519 " + base64_encode(std::vector<uint8_t>{0, 0, 0}), "ssh-agent parse len"},
      {"ssh-ed25519 " + base64_encode(std::vector<uint8_t>{0, 0, 0, 9, 1}), "ssh-agent parse body"},
      {"ssh-rsa " + base64_encode(wire({bytes("ssh-rsa")})) + " c", "decode base64 public key: "},
      {"ssh-ed25519", "decode base64 public key: "},
      {kKeyA.substr(0, 43), "decode base64 public key: "},
      {base64_encode(std::vector<uint8_t>(31, 1)), kWrongSize},
      {base64_encode(std::vector<uint8_t>(33, 1)), kWrongSize},
      {"# a comment", "decode base64 public key: "},
  };
  for (const auto& [text, expected] : cases) {
    // A named copy: clang 14 does not let lambdas capture structured bindings.
    const std::string& key_text = text;
    std::string err = error_of([&] { normalize_public_key(key_text); });
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(err.starts_with(expected) && err.size() > expected.size()) << text << ": " << err;
    } else {
      EXPECT_EQ(err, expected) << text;
    }
  }
}

TEST(TrustStoreFileTest, SavesSortedIndentedArrayAndReadsItBack) {
  TempDir dir;
  TrustStore store;
  // add_entry returns whether the key was new; adding kKeyA a second time leaves the store
  // unchanged.
  EXPECT_TRUE(add_entry(store, kKeyA));
  EXPECT_TRUE(add_entry(store, kKeyB));
  EXPECT_FALSE(add_entry(store, kKeyA));
  // Neither a nor b exists yet, so saving has to create the parent directories.
  auto path = (dir / "a" / "b" / "store.json").string();
  save_trust_store(path, store);
  // "C" sorts before "o" in byte order.
  ASSERT_LT(kKeyB, kKeyA);
  // The file has two-space indentation, one key per line and no trailing newline.
  EXPECT_EQ(read_text(path), "[\n  \"" + kKeyB + "\",\n  \"" + kKeyA + "\"\n]");
  EXPECT_EQ(load_trust_store_or_empty(path), store);

  // Saving replaces the previous content in place.
  save_trust_store(path, TrustStore{kKeyA});
  EXPECT_EQ(read_text(path), "[\n  \"" + kKeyA + "\"\n]");
}

TEST(TrustStoreFileTest, ParsingRules) {
  // An empty text is an empty store, while a lone space is an error (it is in the bad list below).
  EXPECT_TRUE(parse_trust_store("").empty());
  EXPECT_TRUE(parse_trust_store(" [ ] ").empty());
  // Duplicates collapse, and entries keep their inner spaces, so no key normalization happens
  // here.
  EXPECT_EQ(parse_trust_store("[\"x\",\"x\", \" y \"]"), (TrustStore{"x", " y "}));
  for (const char* bad : {"{}", "[\"a\", 1]", "[", "\"a\"", " "}) {
    std::string err = error_of([&] { parse_trust_store(bad); });
    EXPECT_FALSE(err.empty()) << bad;
    // Errors carry a line and column and no "serialization error" text.
    EXPECT_EQ(err.find("serialization error"), std::string::npos) << err;
    EXPECT_NE(err.find(" at line 1 column "), std::string::npos) << err;
  }
  EXPECT_TRUE(error_of([] { parse_trust_store("{}"); }).starts_with("invalid type: map"));
}

TEST(TrustStoreFileTest, WhereStoresComeFrom) {
  TempDir dir;
  auto good = (dir / "good.json").string();
  auto object = (dir / "object.json").string();
  auto missing = (dir / "missing.json").string();
  write_file(good, "[\"" + kKeyA + "\"]");
  write_file(object, "{}");
  const std::string not_found = missing + ": No such file or directory (os error 2)";

  ScopedEnv unset("ZU_TRUST_STORE", std::nullopt);
  // With no option and no variable there is no store at all, which is not the same as an empty
  // store.
  EXPECT_EQ(load_configured_trust_store(std::nullopt), std::nullopt);
  EXPECT_EQ(load_configured_trust_store(good), TrustStore{kKeyA});
  EXPECT_EQ(error_of([&] { load_configured_trust_store(missing); }), not_found);
  // pack drops a failing --trust-store and makes no check.
  EXPECT_EQ(load_pack_trust_store(missing), std::nullopt);
  // A file that does not parse is dropped the same way as a missing one.
  EXPECT_EQ(load_pack_trust_store(object), std::nullopt);
  EXPECT_EQ(load_pack_trust_store(good), TrustStore{kKeyA});

  // Only a missing file gives an empty store; a directory still fails.
  EXPECT_EQ(load_trust_store_or_empty(missing), TrustStore{});
  EXPECT_EQ(error_of([&] { load_trust_store_or_empty(dir.path().string()); }),
            dir.path().string() + ": Is a directory (os error 21)");

  {
    ScopedEnv env("ZU_TRUST_STORE", missing);  // the variable wins, even over a good option
    EXPECT_EQ(error_of([&] { load_configured_trust_store(good); }), not_found);
    EXPECT_EQ(error_of([&] { load_pack_trust_store(good); }), not_found);
  }
  ScopedEnv env("ZU_TRUST_STORE", good);
  // With the variable set, the option's unparsable file is not used.
  EXPECT_EQ(load_configured_trust_store(object), TrustStore{kKeyA});
}

TEST(TrustStoreFileTest, HomeExpansion) {
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(expand_home("~/.config/zu/trusted_keys.json"), "/home/u/.config/zu/trusted_keys.json");
  // Only a leading ~/ is expanded; ~user and a ~ later in the path are kept.
  EXPECT_EQ(expand_home("~user/x"), "~user/x");
  EXPECT_EQ(expand_home("/abs/~/x"), "/abs/~/x");
  ScopedEnv no_home("HOME", std::nullopt);
  // Without HOME, the path comes back unchanged.
  EXPECT_EQ(expand_home("~/x"), "~/x");
}

TEST(TrustStoreFileTest, SignerChecks) {
  TempDir dir;
  std::array<uint8_t, 32> seed{};
  LocalKey key(seed);
  std::string pub = base64_encode(key.public_key());
  const std::string refused = "signing key " + key_fingerprint(key.public_key()) +
                              " not in trust store (set ZU_TRUST_STORE to include it)";
  EXPECT_EQ(error_of([&] { check_signer_trusted(Signer(key), TrustStore{pub}); }), "");
  EXPECT_EQ(error_of([&] { check_signer_trusted(Signer(key), TrustStore{kKeyA}); }), refused);
  // No store means no check, and an empty Signer passes against an empty store.
  EXPECT_EQ(error_of([&] { check_signer_trusted(Signer(key), std::nullopt); }), "");
  EXPECT_EQ(error_of([&] { check_signer_trusted(Signer{}, TrustStore{}); }), "");
  AgentIdentity agent{"/sock", {}};
  agent.public_key.fill(0xa1);
  // The agent's key is 32 bytes of 0xa1, which is kKeyA itself, so it is trusted.
  EXPECT_EQ(error_of([&] { check_signer_trusted(Signer(agent), TrustStore{kKeyA}); }), "");

  // Adding the signing key after a re-sign.
  auto path = (dir / "sub" / "store.json").string();
  std::ostringstream out;
  // For an agent signer the store file is not created.
  add_signing_key_to_trust_store(path, Signer(agent), out);
  EXPECT_FALSE(std::filesystem::exists(path));
  add_signing_key_to_trust_store(path, Signer(key), out);
  EXPECT_EQ(out.str(), "Added signing key to trust store " + path + "\n");
  EXPECT_EQ(load_trust_store_or_empty(path), TrustStore{pub});
  // A key already in the store prints nothing more.
  add_signing_key_to_trust_store(path, Signer(key), out);
  EXPECT_EQ(out.str(), "Added signing key to trust store " + path + "\n");
}

}  // namespace
}  // namespace zu
