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

// The outer message, then each nested cause, joined by " <- ".
std::string error_chain(const std::function<void()>& f) {
  std::string out;
  std::function<void(const std::exception&)> walk = [&](const std::exception& e) {
    out += out.empty() ? e.what() : std::string(" <- ") + e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
      walk(inner);
    }
  };
  try {
    f();
  } catch (const std::exception& e) {
    walk(e);
  }
  return out;
}

const std::string kKeyA = base64_encode(std::vector<uint8_t>(32, 0xa1));
const std::string kKeyB = base64_encode(std::vector<uint8_t>(32, 0x0b));

std::string ssh_line(const std::vector<uint8_t>& raw, const std::string& comment) {
  return "ssh-ed25519 " + base64_encode(wire({bytes("ssh-ed25519"), raw})) + " " + comment;
}

TEST(NormalizePublicKeyTest, AcceptedForms) {
  EXPECT_EQ(normalize_public_key(ssh_line(std::vector<uint8_t>(32, 0xa1), "me@host extra")), kKeyA);
  EXPECT_EQ(normalize_public_key("  " + kKeyA + "\t\n"), kKeyA);
  EXPECT_EQ(normalize_public_key("\tssh-ed25519   " + ssh_line(std::vector<uint8_t>(32, 0xa1), "").substr(12)),
            kKeyA);
}

TEST(NormalizePublicKeyTest, RejectedForms) {
  const std::string kWrongSize =
      "public key must be a 32-byte ed25519 key (base64) or ssh-ed25519 line";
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
  EXPECT_TRUE(add_entry(store, kKeyA));
  EXPECT_TRUE(add_entry(store, kKeyB));
  EXPECT_FALSE(add_entry(store, kKeyA));
  auto path = (dir / "a" / "b" / "store.json").string();
  save_trust_store(path, store);
  // "C" sorts before "o" in byte order.
  ASSERT_LT(kKeyB, kKeyA);
  EXPECT_EQ(read_text(path), "[\n  \"" + kKeyB + "\",\n  \"" + kKeyA + "\"\n]");
  EXPECT_EQ(load_trust_store_or_empty(path), store);

  // Saving replaces the previous content in place.
  save_trust_store(path, TrustStore{kKeyA});
  EXPECT_EQ(read_text(path), "[\n  \"" + kKeyA + "\"\n]");
}

TEST(TrustStoreFileTest, ParsingRules) {
  EXPECT_TRUE(parse_trust_store("").empty());
  EXPECT_TRUE(parse_trust_store(" [ ] ").empty());
  EXPECT_EQ(parse_trust_store("[\"x\",\"x\", \" y \"]"), (TrustStore{"x", " y "}));
  for (const char* bad : {"{}", "[\"a\", 1]", "[", "\"a\"", " "}) {
    std::string err = error_of([&] { parse_trust_store(bad); });
    EXPECT_FALSE(err.empty()) << bad;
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
  const std::string not_found = "No such file or directory (os error 2)";

  ScopedEnv unset("ZU_TRUST_STORE", std::nullopt);
  EXPECT_EQ(load_configured_trust_store(std::nullopt), std::nullopt);
  EXPECT_EQ(load_configured_trust_store(good), TrustStore{kKeyA});
  EXPECT_EQ(error_of([&] { load_configured_trust_store(missing); }), not_found);
  // pack drops a failing --trust-store and makes no check.
  EXPECT_EQ(load_pack_trust_store(missing), std::nullopt);
  EXPECT_EQ(load_pack_trust_store(object), std::nullopt);
  EXPECT_EQ(load_pack_trust_store(good), TrustStore{kKeyA});

  EXPECT_EQ(load_trust_store_or_empty(missing), TrustStore{});
  EXPECT_EQ(error_of([&] { load_trust_store_or_empty(dir.path().string()); }),
            "Is a directory (os error 21)");

  {
    ScopedEnv env("ZU_TRUST_STORE", missing);  // the variable wins, even over a good option
    EXPECT_EQ(error_of([&] { load_configured_trust_store(good); }), not_found);
    EXPECT_EQ(error_of([&] { load_pack_trust_store(good); }), not_found);
  }
  ScopedEnv env("ZU_TRUST_STORE", good);
  EXPECT_EQ(load_configured_trust_store(object), TrustStore{kKeyA});
}

TEST(TrustStoreFileTest, HomeExpansion) {
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(expand_home("~/.config/zu/trusted_keys.json"), "/home/u/.config/zu/trusted_keys.json");
  EXPECT_EQ(expand_home("~user/x"), "~user/x");
  EXPECT_EQ(expand_home("/abs/~/x"), "/abs/~/x");
  ScopedEnv no_home("HOME", std::nullopt);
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
  EXPECT_EQ(error_of([&] { check_signer_trusted(Signer(key), std::nullopt); }), "");
  EXPECT_EQ(error_of([&] { check_signer_trusted(Signer{}, TrustStore{}); }), "");
  AgentIdentity agent{"/sock", {}};
  agent.public_key.fill(0xa1);
  EXPECT_EQ(error_of([&] { check_signer_trusted(Signer(agent), TrustStore{kKeyA}); }), "");

  // Adding the signing key after a re-sign.
  auto path = (dir / "sub" / "store.json").string();
  std::ostringstream out;
  add_signing_key_to_trust_store(path, Signer(agent), out);
  EXPECT_FALSE(std::filesystem::exists(path));
  add_signing_key_to_trust_store(path, Signer(key), out);
  EXPECT_EQ(out.str(), "Added signing key to trust store " + path + "\n");
  EXPECT_EQ(load_trust_store_or_empty(path), TrustStore{pub});
  add_signing_key_to_trust_store(path, Signer(key), out);
  EXPECT_EQ(out.str(), "Added signing key to trust store " + path + "\n");
}

struct TrustRun {
  std::string out, err, error;
};

TrustRun trust(const TrustOptions& options) {
  TrustRun run;
  std::ostringstream out, err;
  run.error = error_chain([&] { run_trust(options, out, err); });
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(TrustCommandTest, AddsCountsAndLists) {
  TempDir dir;
  ssh_keygen(dir / "k", "ed25519", "");
  std::string line = read_text(dir / "k.pub");
  std::string raw = test::raw_key_of_pub_line(line);
  auto store = (dir / "store.json").string();

  TrustOptions opts;
  opts.store = store;
  EXPECT_EQ(trust(opts).out, "(trust store " + store + " is empty)\n");
  EXPECT_FALSE(std::filesystem::exists(store));

  // The same key twice (as a full line and bare) is one new entry.
  opts.add_values = {line.substr(0, line.size() - 1), "  " + raw + " "};
  TrustRun run = trust(opts);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.out, "Added 1 key(s) to " + store + "\n");
  EXPECT_EQ(load_trust_store_or_empty(store), TrustStore{raw});

  // Already stored: nothing saved, nothing printed; the file is untouched.
  write_file(store, "[\"" + raw + "\"]");
  opts.add_values = {raw};
  EXPECT_EQ(trust(opts).out, "");
  EXPECT_EQ(read_text(store), "[\"" + raw + "\"]");
  opts.list = true;
  EXPECT_EQ(trust(opts).out, raw + "\n");

  // Listing after an addition of the same run, in byte order.
  opts.add_values = {kKeyA};
  run = trust(opts);
  std::string first = std::min(raw, kKeyA), second = std::max(raw, kKeyA);
  EXPECT_EQ(run.out, "Added 1 key(s) to " + store + "\n" + first + "\n" + second + "\n");
}

TEST(TrustCommandTest, AddFileSkipsBadLines) {
  TempDir dir;
  auto store = (dir / "store.json").string();
  auto list = (dir / "keys.txt").string();
  write_file(list, "\n   \n# my keys\r\n" + kKeyB + "\r\nssh-ed25519 AAAA\n");
  TrustOptions opts;
  opts.store = store;
  opts.add_file = list;
  TrustRun run = trust(opts);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.out, "Added 1 key(s) to " + store + "\n");
  std::istringstream err(run.err);
  std::string l1, l2, rest;
  std::getline(err, l1);
  std::getline(err, l2);
  std::getline(err, rest, '\0');
  EXPECT_TRUE(l1.starts_with("skipping line: decode base64 public key: ")) << l1;
  EXPECT_EQ(l2, "skipping line: ssh-agent parse len");
  EXPECT_EQ(rest, "");
  EXPECT_EQ(load_trust_store_or_empty(store), TrustStore{kKeyB});
}

TEST(TrustCommandTest, Failures) {
  TempDir dir;
  auto store = (dir / "store.json").string();
  TrustOptions opts;
  opts.store = store;

  opts.add_values = {kKeyA, "not a key"};
  TrustRun run = trust(opts);
  EXPECT_TRUE(run.error.starts_with("parse public key 'not a key' <- decode base64 public key: "))
      << run.error;
  EXPECT_FALSE(std::filesystem::exists(store));  // nothing saved

  opts.add_values = {};
  opts.add_file = (dir / "absent.txt").string();
  EXPECT_EQ(trust(opts).error,
            "read " + *opts.add_file + " <- No such file or directory (os error 2)");
  write_file(*opts.add_file, "\xff\xfe");
  EXPECT_EQ(trust(opts).error, "read " + *opts.add_file + " <- stream did not contain valid UTF-8");

  write_file(store, "{}");
  opts.add_file = std::nullopt;
  EXPECT_TRUE(trust(opts).error.starts_with("invalid type: map")) << trust(opts).error;

  // A dangling link reads as a missing store but cannot be written through.
  opts.store = (dir / "link.json").string();
  std::filesystem::create_symlink(dir / "no-dir" / "store.json", opts.store);
  opts.add_values = {kKeyA};
  EXPECT_EQ(trust(opts).error,
            "save trust store " + opts.store + " <- No such file or directory (os error 2)");
}

TEST(TrustCommandTest, TildeStorePath) {
  TempDir dir;
  TrustOptions opts;
  opts.store = "~/cfg/store.json";
  opts.add_values = {kKeyA};
  {
    ScopedEnv home("HOME", dir.path().string());
    EXPECT_EQ(trust(opts).out, "Added 1 key(s) to " + (dir / "cfg/store.json").string() + "\n");
  }
  // Without HOME the path is taken literally, below the working directory.
  ScopedEnv no_home("HOME", std::nullopt);
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  TrustRun run = trust(opts);
  std::filesystem::current_path(old);
  EXPECT_EQ(run.out, "Added 1 key(s) to ~/cfg/store.json\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "~" / "cfg" / "store.json"));
}

}  // namespace
}  // namespace zu
