#include "zu/signing_key.h"

#include <gtest/gtest.h>

#include "signing_fixtures.h"
#include "signing/bcrypt_pbkdf.h"
#include "zu/error.h"

namespace zu {
namespace {

using test::must_run;
using test::raw_key_of_pub_line;
using test::read_text;
using test::ScopedEnv;
using test::ssh_keygen;
using test::TempDir;
using test::write_file;

constexpr const char* kUnparsable =
    "unable to parse ed25519 key (OpenSSH ed25519, pkcs8 der, or 32-byte hex)";

std::string load_error(const std::string& path) {
  try {
    load_signing_key(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::string loaded_public(const std::string& path) {
  return base64_encode(load_signing_key(path).public_key());
}

std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(BcryptPbkdfTest, MatchesIndependentlyDerivedVectors) {
  // Derived with the bcrypt.kdf function of the python3-bcrypt package.
  struct Case {
    std::string pass;
    std::vector<uint8_t> salt;
    uint32_t rounds;
    const char* hex;
  };
  std::vector<uint8_t> salt16;
  for (uint8_t i = 0; i < 16; ++i) salt16.push_back(i);
  const Case cases[] = {
      {"password", bytes("salt"), 4,
       "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
      {"correct horse", salt16, 16,
       "6bd628cd9202c5d0cb3e47dc1332be0162d3d4262dac8dac9f00998434479f36930c217fd05e33a7e77e20"
       "7f680659d2"},
      {std::string("\0\xffpass", 6), std::vector<uint8_t>(5, 1), 1,
       "4c84ae6b94fb9fd3e04d77807962bc86beac6c961f6f8638accc584e50632c3e407d886358dd701d59d524"
       "fa9eed4780df1305d0598f50e4750ddcdcd9175b2efb"},
      {"x", bytes("NaCl"), 2, "c4"},
  };
  for (const auto& c : cases) {
    auto expected = unhex(c.hex);
    std::vector<uint8_t> out(expected.size());
    bcrypt_pbkdf(c.pass, c.salt, c.rounds, out);
    EXPECT_EQ(out, expected) << c.hex;
  }
  std::vector<uint8_t> out(32);
  EXPECT_THROW(bcrypt_pbkdf("", bytes("salt"), 4, out), CoreError);
  EXPECT_THROW(bcrypt_pbkdf("p", bytes("salt"), 0, out), CoreError);
}

TEST(LoadSigningKeyTest, ReadsOpensshKeysMadeBySshKeygen) {
  TempDir dir;
  ScopedEnv pass("ZU_SIGN_PASSPHRASE", "s3cret pass");
  struct Case {
    const char* name;
    const char* passphrase;
    const char* extra;
  };
  const Case cases[] = {
      {"plain", "", ""},
      {"ctr", "s3cret pass", ""},  // aes256-ctr, 16 rounds: what ssh-keygen writes by default
      {"ctr128", "s3cret pass", "-Z aes128-ctr -a 3"},
      {"cbc", "s3cret pass", "-Z aes256-cbc -a 1"},
      {"gcm", "s3cret pass", "-Z aes256-gcm@openssh.com -a 2"},
      {"chacha", "s3cret pass", "-Z chacha20-poly1305@openssh.com -a 1"},
  };
  for (const auto& c : cases) {
    auto path = dir / c.name;
    ssh_keygen(path, "ed25519", c.passphrase, c.extra);
    std::string expected = raw_key_of_pub_line(read_text(path.string() + ".pub"));
    EXPECT_EQ(loaded_public(path), expected) << c.name;
  }
}

TEST(LoadSigningKeyTest, EncryptedKeyErrors) {
  TempDir dir;
  ssh_keygen(dir / "ed", "ed25519", "right", "-a 1");
  ssh_keygen(dir / "rsa", "rsa -b 1024", "right", "-a 1");
  ssh_keygen(dir / "rsa-plain", "rsa -b 1024", "");
  {
    ScopedEnv pass("ZU_SIGN_PASSPHRASE", std::nullopt);
    EXPECT_EQ(load_error(dir / "ed"), "OpenSSH key is encrypted; set ZU_SIGN_PASSPHRASE");
    // Decided before the key type is looked at.
    EXPECT_EQ(load_error(dir / "rsa"), "OpenSSH key is encrypted; set ZU_SIGN_PASSPHRASE");
    EXPECT_EQ(load_error(dir / "rsa-plain"), kUnparsable);
  }
  for (const char* wrong : {"wrong", ""}) {
    ScopedEnv pass("ZU_SIGN_PASSPHRASE", wrong);
    EXPECT_TRUE(load_error(dir / "ed").starts_with("decrypt openssh key failed: ")) << wrong;
  }
  ScopedEnv pass("ZU_SIGN_PASSPHRASE", "right");
  EXPECT_EQ(load_error(dir / "rsa"), kUnparsable);
}

TEST(LoadSigningKeyTest, ReadsPkcs8DerAndHexSeeds) {
  TempDir dir;
  auto der = (dir / "k.der").string();
  must_run("openssl genpkey -algorithm ed25519 -outform DER -out " + der);
  std::string pub_der = must_run("openssl pkey -inform DER -in " + der + " -pubout -outform DER | base64 -w0");
  auto spki = base64_decode(pub_der);
  EXPECT_EQ(loaded_public(der), base64_encode(std::vector<uint8_t>(spki.end() - 32, spki.end())));

  // PEM-armoured PKCS#8 is not one of the forms.
  auto pem = (dir / "k.pem").string();
  must_run("openssl pkey -inform DER -in " + der + " -out " + pem);
  EXPECT_EQ(load_error(pem), kUnparsable);

  // RFC 8032 test key 1 as a hexadecimal seed, in both cases.
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  const std::string pub = base64_encode(
      unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  std::string upper = seed;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_file(dir / "lower.hex", seed);
  write_file(dir / "upper.hex", upper);
  EXPECT_EQ(loaded_public(dir / "lower.hex"), pub);
  EXPECT_EQ(loaded_public(dir / "upper.hex"), pub);

  for (const std::string& bad : {seed + "\n", seed + "00", seed.substr(2), " " + seed.substr(1),
                                 std::string(), seed.substr(0, 63) + "g"}) {
    write_file(dir / "bad.hex", bad);
    EXPECT_EQ(load_error(dir / "bad.hex"), kUnparsable) << bad;
  }
}

TEST(LoadSigningKeyTest, MissingFileIsTheSystemError) {
  TempDir dir;
  EXPECT_EQ(load_error(dir / "absent"), "No such file or directory (os error 2)");
}

// Every damaged copy of a key either fails cleanly or still yields the
// original key (a flipped comment byte changes nothing that matters); it
// never yields another key.
void expect_damage_never_gives_another_key(const std::filesystem::path& path, size_t step) {
  std::string text = read_text(path);
  std::string good = loaded_public(path);
  // Damage the decoded structure, not the armour, so that every field is hit.
  size_t begin = text.find('\n') + 1;
  size_t end = text.find("-----END");
  std::string body;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != '\n') body += text[i];
  }
  auto raw = base64_decode(body);
  auto damaged_path = path.string() + ".damaged";
  auto write_raw = [&](const std::vector<uint8_t>& data) {
    test::write_file(damaged_path, "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64_encode(data) +
                                       "\n-----END OPENSSH PRIVATE KEY-----\n");
  };
  for (size_t i = 0; i < raw.size(); i += step) {
    auto copy = raw;
    copy[i] ^= 0x41;
    write_raw(copy);
    std::string err = load_error(damaged_path);
    if (err.empty()) {
      EXPECT_EQ(loaded_public(damaged_path), good) << "byte " << i;
    }
    copy.resize(i);
    write_raw(copy);
    EXPECT_NE(load_error(damaged_path), "") << "truncated at " << i;
  }
}

TEST(LoadSigningKeyTest, DamagedKeysNeverYieldAnotherKey) {
  TempDir dir;
  ssh_keygen(dir / "plain", "ed25519", "");
  expect_damage_never_gives_another_key(dir / "plain", 1);
  ScopedEnv pass("ZU_SIGN_PASSPHRASE", "pw");
  ssh_keygen(dir / "enc", "ed25519", "pw", "-a 1");
  expect_damage_never_gives_another_key(dir / "enc", 5);
  ssh_keygen(dir / "gcm", "ed25519", "pw", "-a 1 -Z aes256-gcm@openssh.com");
  expect_damage_never_gives_another_key(dir / "gcm", 7);

  for (const std::string& junk :
       {std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n"),
        std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n"),
        std::string(5000, '\xff'), std::string(48, '\0')}) {
    write_file(dir / "junk", junk);
    EXPECT_EQ(load_error(dir / "junk"), kUnparsable);
  }
}

TEST(LoadSigningKeyTest, RefusesRoundCountsThatWouldStallTheCommand) {
  TempDir dir;
  ssh_keygen(dir / "k", "ed25519", "pw", "-a 1");
  std::string text = read_text(dir / "k");
  size_t begin = text.find('\n') + 1;
  std::string body;
  for (size_t i = begin; i < text.find("-----END"); ++i) {
    if (text[i] != '\n') body += text[i];
  }
  auto raw = base64_decode(body);
  // magic, "aes256-ctr", "bcrypt", options length, salt: then the rounds.
  const size_t rounds_at = 15 + 4 + 10 + 4 + 6 + 4 + 4 + 16;
  ASSERT_EQ(raw[rounds_at + 3], 1);
  raw[rounds_at + 2] = 0x10;  // 4097 rounds
  raw[rounds_at + 3] = 0x01;
  write_file(dir / "slow", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64_encode(raw) +
                               "\n-----END OPENSSH PRIVATE KEY-----\n");
  ScopedEnv pass("ZU_SIGN_PASSPHRASE", "pw");
  EXPECT_EQ(load_error(dir / "slow"),
            "decrypt openssh key failed: bcrypt rounds 4097 exceed the limit of 4096");
}

TEST(ResolveSignerTest, PrecedenceOfOptionEnvironmentAndAgent) {
  TempDir dir;
  ssh_keygen(dir / "a", "ed25519", "");
  ssh_keygen(dir / "b", "ed25519", "");
  std::string key_a = raw_key_of_pub_line(read_text(dir / "a.pub"));
  std::string key_b = raw_key_of_pub_line(read_text(dir / "b.pub"));
  // A hex seed with a trailing newline is no key; its .pub names key b.
  write_file(dir / "newline.key", std::string(64, 'a') + "\n");
  write_file(dir / "newline.pub", read_text(dir / "b.pub"));

  ScopedEnv sock("SSH_AUTH_SOCK", (dir / "agent.sock").string());
  ScopedEnv use_agent("ZU_SIGN_USE_AGENT", std::nullopt);
  ScopedEnv env_key("ZU_SIGN_KEY", std::nullopt);
  ScopedEnv pass("ZU_SIGN_PASSPHRASE", std::nullopt);

  auto pub_of = [](const Signer& s) { return signer_public_key_base64(s).value_or("none"); };

  EXPECT_TRUE(std::holds_alternative<std::monostate>(resolve_signer(std::nullopt)));
  {
    ScopedEnv agent("ZU_SIGN_USE_AGENT", "");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(resolve_signer(std::nullopt)));
  }

  Signer s = resolve_signer((dir / "a").string());
  ASSERT_TRUE(std::holds_alternative<LocalKey>(s));
  EXPECT_EQ(pub_of(s), key_a);
  {
    ScopedEnv env("ZU_SIGN_KEY", (dir / "b").string());
    EXPECT_EQ(pub_of(resolve_signer((dir / "a").string())), key_a);  // the option wins
    EXPECT_EQ(pub_of(resolve_signer(std::nullopt)), key_b);
    ScopedEnv bad("ZU_SIGN_KEY", std::string("\xff\xfe"));  // not UTF-8: unset
    EXPECT_TRUE(std::holds_alternative<std::monostate>(resolve_signer(std::nullopt)));
  }

  // Unusable key file: the agent identity from the .pub file takes over.
  s = resolve_signer((dir / "newline.key").string());
  ASSERT_TRUE(std::holds_alternative<AgentIdentity>(s));
  EXPECT_EQ(std::get<AgentIdentity>(s).socket_path, (dir / "agent.sock").string());
  EXPECT_EQ(pub_of(s), key_b);

  // With ZU_SIGN_USE_AGENT set, even to "0", the agent comes first.
  {
    ScopedEnv agent("ZU_SIGN_USE_AGENT", "0");
    s = resolve_signer((dir / "a").string());
    ASSERT_TRUE(std::holds_alternative<AgentIdentity>(s));
    EXPECT_EQ(pub_of(s), key_a);
    // Without a public key file beside it the key file is used.
    write_file(dir / "seed.hex", std::string(64, 'a'));
    EXPECT_TRUE(std::holds_alternative<LocalKey>(resolve_signer((dir / "seed.hex").string())));
  }

  // Nothing usable at all: no signer, no error.
  ScopedEnv no_sock("SSH_AUTH_SOCK", std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(resolve_signer((dir / "newline.key").string())));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(resolve_signer((dir / "missing").string())));
}

}  // namespace
}  // namespace zu
