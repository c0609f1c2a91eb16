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

}  // namespace
}  // namespace zu
