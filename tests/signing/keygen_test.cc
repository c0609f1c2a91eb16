#include "zu/keygen.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "signing_fixtures.h"
#include "zu/signature.h"
#include "zu/signing_key.h"

namespace zu {
namespace {

using test::must_run;
using test::read_text;
using test::ScopedEnv;
using test::shell_quote;
using test::TempDir;
using test::write_file;

// The decoded "openssh-key-v1" structure of a private key file.
std::vector<uint8_t> decode_key_file(const std::string& text) {
  std::istringstream in(text);
  std::string line, body;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  for (size_t i = 1; i + 1 < lines.size(); ++i) body += lines[i];
  return base64_decode(body);
}

std::string wire_string_at(const std::vector<uint8_t>& data, size_t& pos) {
  uint32_t len = (uint32_t{data[pos]} << 24) | (uint32_t{data[pos + 1]} << 16) |
                 (uint32_t{data[pos + 2]} << 8) | data[pos + 3];
  std::string s(data.begin() + static_cast<long>(pos) + 4,
                data.begin() + static_cast<long>(pos + 4 + len));
  pos += 4 + len;
  return s;
}

void expect_armour(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(lines.back(), "-----END OPENSSH PRIVATE KEY-----");
  for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 70u) << i;
  EXPECT_LE(lines[lines.size() - 2].size(), 70u);
  EXPECT_TRUE(text.ends_with("-----\n"));
}

TEST(GenerateKeyTest, UnencryptedKeyIsReadBySshKeygenAndOurLoader) {
  TempDir dir;
  GeneratedKey key = generate_key("my comment", std::nullopt);
  expect_armour(key.private_key);
  auto raw = decode_key_file(key.private_key);
  size_t pos = 15;
  EXPECT_EQ(wire_string_at(raw, pos), "none");
  EXPECT_EQ(wire_string_at(raw, pos), "none");
  EXPECT_EQ(wire_string_at(raw, pos), "");

  EXPECT_TRUE(key.public_key_line.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(key.public_key_line.ends_with(" my comment"));
  write_file(dir / "k", key.private_key);
  ::chmod((dir / "k").c_str(), 0600);
  std::string derived = must_run("ssh-keygen -y -f " + shell_quote((dir / "k").string()));
  EXPECT_EQ(derived, key.public_key_line + "\n");

  ScopedEnv pass("ZU_SIGN_PASSPHRASE", std::nullopt);
  EXPECT_EQ(base64_encode(load_signing_key((dir / "k").string()).public_key()), key.trust_entry);

  // An empty passphrase writes an unencrypted key; an empty comment leaves
  // no trailing space.
  GeneratedKey bare = generate_key("", std::string());
  pos = 15;
  auto bare_raw = decode_key_file(bare.private_key);
  EXPECT_EQ(wire_string_at(bare_raw, pos), "none");
  EXPECT_EQ(bare.public_key_line.find(' '), 11u);
  EXPECT_EQ(bare.public_key_line.rfind(' '), 11u);
  EXPECT_NE(bare.trust_entry, key.trust_entry);
}

TEST(GenerateKeyTest, EncryptedKeyUsesAesCtrAndBcrypt) {
  TempDir dir;
  GeneratedKey key = generate_key("zu", std::string("open sesame"));
  expect_armour(key.private_key);
  auto raw = decode_key_file(key.private_key);
  size_t pos = 15;
  EXPECT_EQ(wire_string_at(raw, pos), "aes256-ctr");
  EXPECT_EQ(wire_string_at(raw, pos), "bcrypt");
  std::string options = wire_string_at(raw, pos);
  ASSERT_EQ(options.size(), 4u + 16u + 4u);
  EXPECT_EQ(options.substr(20), std::string("\0\0\0\x10", 4));  // 16 rounds

  auto path = (dir / "k").string();
  write_file(path, key.private_key);
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(must_run("ssh-keygen -y -P 'open sesame' -f " + shell_quote(path)),
            key.public_key_line + "\n");
  EXPECT_NE(test::run_shell("ssh-keygen -y -P wrong -f " + shell_quote(path)).exit_code, 0);

  ScopedEnv pass("ZU_SIGN_PASSPHRASE", "open sesame");
  EXPECT_EQ(base64_encode(load_signing_key(path).public_key()), key.trust_entry);
}

// Runs the gen-key command in `dir` and returns what it printed.
std::string gen_key_in(const TempDir& dir, GenKeyOptions options) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::ostringstream out;
  try {
    run_gen_key(options, out);
  } catch (...) {
    std::filesystem::current_path(old);
    throw;
  }
  std::filesystem::current_path(old);
  return out.str();
}

std::string outer_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(GenKeyCommandTest, WritesBothFilesAndPrintsTheEntry) {
  TempDir dir;
  std::string printed = gen_key_in(dir, {});
  std::string pub = read_text(dir / "zu-sign-key.pub");
  ASSERT_TRUE(pub.ends_with(" zu\n"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "zu-sign-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(read_text(dir / "zu-sign-key").starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));

  ScopedEnv pass("ZU_SIGN_PASSPHRASE", std::nullopt);
  std::string entry = base64_encode(load_signing_key((dir / "zu-sign-key").string()).public_key());
  std::string line = pub.substr(0, pub.size() - 1);
  EXPECT_EQ(printed, "Wrote private key : zu-sign-key\n"
                     "Wrote public key  : zu-sign-key.pub\n"
                     "Trust-store entry : " + entry + "\n"
                     "  add it with: zu trust --add '" + line + "'\n");

  // An archive signed with the key verifies against a store of the entry.
  ZuManifest m;
  m.version = "1.0";
  attach_signatures(m, sign_message(manifest_message(m),
                                    Signer(load_signing_key((dir / "zu-sign-key").string()))));
  EXPECT_NO_THROW(verify_manifest(m, manifest_to_json(m), TrustStore{entry}));
}

TEST(GenKeyCommandTest, RefusesExistingFilesUnlessForced) {
  TempDir dir;
  gen_key_in(dir, {});
  std::string before = read_text(dir / "zu-sign-key");
  const std::string refused =
      "zu-sign-key or zu-sign-key.pub already exists; pass --force to overwrite";
  EXPECT_EQ(outer_message([&] { gen_key_in(dir, {}); }), refused);
  EXPECT_EQ(read_text(dir / "zu-sign-key"), before);

  // Only the public file left: still refused.
  std::filesystem::remove(dir / "zu-sign-key");
  EXPECT_EQ(outer_message([&] { gen_key_in(dir, {}); }), refused);
  EXPECT_FALSE(std::filesystem::exists(dir / "zu-sign-key"));

  // --force replaces both with a new key, and a looser old mode is narrowed.
  write_file(dir / "zu-sign-key", "old");
  ::chmod((dir / "zu-sign-key").c_str(), 0644);
  GenKeyOptions forced;
  forced.force = true;
  forced.out = "my.key";
  gen_key_in(dir, forced);
  forced.out = std::nullopt;
  gen_key_in(dir, forced);
  EXPECT_NE(read_text(dir / "zu-sign-key"), before);
  EXPECT_TRUE(std::filesystem::exists(dir / "my.key.pub"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "zu-sign-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GenKeyCommandTest, WriteFailureNamesThePath) {
  TempDir dir;
  GenKeyOptions options;
  options.out = (dir / "missing-dir" / "k").string();
  try {
    run_gen_key(options, std::cout);
    FAIL() << "wrote into a missing directory";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "write private key " + *options.out);
    try {
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const std::exception& cause) {
      EXPECT_EQ(std::string(cause.what()), "No such file or directory (os error 2)");
    }
  }
}

}  // namespace
}  // namespace zu
