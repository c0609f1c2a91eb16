#include "signing/openssh_key.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "signing/ssh_wire.h"
#include "signing/base64.h"
#include "signing/bcrypt_pbkdf.h"
#include "zu/error.h"

namespace zu {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr size_t kLineWidth = 70;

// Zeroes a buffer of secret bytes when the scope ends.
class Wipe {
 public:
  explicit Wipe(std::vector<uint8_t>& v) : v_(v) {}
  ~Wipe() { sodium_memzero(v_.data(), v_.size()); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  std::vector<uint8_t>& v_;
};

[[noreturn]] void decrypt_failed(const std::string& why) {
  throw CoreError::plain("decrypt openssh key failed: " + why);
}

enum class Mode { Ctr, Cbc, Gcm, ChachaPoly };

struct CipherSpec {
  std::string_view name;
  size_t key_len;
  size_t iv_len;
  size_t block;
  size_t tag_len;
  Mode mode;
  const EVP_CIPHER* (*evp)();
};

const CipherSpec kCiphers[] = {
    {"aes128-ctr", 16, 16, 16, 0, Mode::Ctr, EVP_aes_128_ctr},
    {"aes192-ctr", 24, 16, 16, 0, Mode::Ctr, EVP_aes_192_ctr},
    {"aes256-ctr", 32, 16, 16, 0, Mode::Ctr, EVP_aes_256_ctr},
    {"aes128-cbc", 16, 16, 16, 0, Mode::Cbc, EVP_aes_128_cbc},
    {"aes192-cbc", 24, 16, 16, 0, Mode::Cbc, EVP_aes_192_cbc},
    {"aes256-cbc", 32, 16, 16, 0, Mode::Cbc, EVP_aes_256_cbc},
    {"aes128-gcm@openssh.com", 16, 12, 16, 16, Mode::Gcm, EVP_aes_128_gcm},
    {"aes256-gcm@openssh.com", 32, 12, 16, 16, Mode::Gcm, EVP_aes_256_gcm},
    {"chacha20-poly1305@openssh.com", 64, 0, 8, 16, Mode::ChachaPoly, nullptr},
};

const CipherSpec* find_cipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

struct EvpCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Runs a block cipher over `in` into `out` (same length, no padding). For
// GCM, `tag` is checked on decryption and filled on encryption. Returns
// false when the authentication tag does not match.
bool run_evp(const CipherSpec& suite, bool encrypt, std::span<const uint8_t> key,
             std::span<const uint8_t> iv, std::span<const uint8_t> in, std::span<uint8_t> out,
             std::span<uint8_t> tag) {
  std::unique_ptr<EVP_CIPHER_CTX, EvpCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw CoreError::plain("cipher context allocation failed");
  auto check = [](int ok) {
    if (ok != 1) throw CoreError::plain("cipher operation failed");
  };
  check(EVP_CipherInit_ex(ctx.get(), suite.evp(), nullptr, nullptr, nullptr, encrypt ? 1 : 0));
  if (suite.mode == Mode::Gcm) {
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                              nullptr));
  }
  check(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), -1));
  check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0));
  int len = 0;
  if (!in.empty()) check(EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())));
  if (suite.mode == Mode::Gcm && !encrypt) {
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                              tag.data()));
  }
  int final_len = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + len, &final_len) != 1) {
    if (suite.mode == Mode::Gcm) return false;
    throw CoreError::plain("cipher operation failed");
  }
  if (suite.mode == Mode::Gcm && encrypt) {
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                              tag.data()));
  }
  return true;
}

// OpenSSH's chacha20-poly1305 for a single message with sequence number 0:
// the Poly1305 key is the first ChaCha20 block of the main key (the first
// 32 bytes), the payload is encrypted from block counter 1.
bool chachapoly_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> in,
                        std::span<const uint8_t> tag, std::span<uint8_t> out) {
  uint8_t nonce[crypto_stream_chacha20_NONCEBYTES] = {};
  uint8_t poly_key[crypto_onetimeauth_poly1305_KEYBYTES];
  crypto_stream_chacha20(poly_key, sizeof poly_key, nonce, key.data());
  bool ok = crypto_onetimeauth_poly1305_verify(tag.data(), in.data(), in.size(), poly_key) == 0;
  sodium_memzero(poly_key, sizeof poly_key);
  if (!ok) return false;
  crypto_stream_chacha20_xor_ic(out.data(), in.data(), in.size(), nonce, 1, key.data());
  return true;
}

uint32_t read_u32(std::span<const uint8_t> buf, size_t& pos) {
  if (pos > buf.size() || buf.size() - pos < 4) throw CoreError::plain("truncated");
  uint32_t v = (uint32_t{buf[pos]} << 24) | (uint32_t{buf[pos + 1]} << 16) |
               (uint32_t{buf[pos + 2]} << 8) | buf[pos + 3];
  pos += 4;
  return v;
}

// The outer, never-encrypted structure of the key file.
struct Outer {
  std::string cipher;
  std::string kdf;
  std::span<const uint8_t> kdf_options;
  std::span<const uint8_t> public_blob;
  std::span<const uint8_t> private_section;
  std::span<const uint8_t> tag;  // after the private section, for AEAD ciphers
};

std::optional<Outer> parse_outer(std::span<const uint8_t> data) {
  try {
    if (data.size() < kMagic.size() ||
        std::memcmp(data.data(), kMagic.data(), kMagic.size()) != 0) {
      return std::nullopt;
    }
    size_t pos = kMagic.size();
    Outer outer;
    auto cipher = read_ssh_string(data, pos);
    auto kdf = read_ssh_string(data, pos);
    outer.cipher.assign(cipher.begin(), cipher.end());
    outer.kdf.assign(kdf.begin(), kdf.end());
    outer.kdf_options = read_ssh_string(data, pos);
    if (read_u32(data, pos) != 1) return std::nullopt;  // exactly one key
    outer.public_blob = read_ssh_string(data, pos);
    outer.private_section = read_ssh_string(data, pos);
    outer.tag = data.subspan(pos);
    return outer;
  } catch (const CoreError&) {
    return std::nullopt;
  }
}

// The Ed25519 key of a decrypted private block. Nothing when the block
// holds another key type or is inconsistent; `check_failed` is set when
// the two check integers differ (a wrong passphrase, for encrypted keys).
std::optional<LocalKey> parse_private_block(std::span<const uint8_t> block, size_t block_size,
                                            std::span<const uint8_t> outer_public_blob,
                                            bool& check_failed) {
  check_failed = false;
  try {
    size_t pos = 0;
    uint32_t check1 = read_u32(block, pos);
    uint32_t check2 = read_u32(block, pos);
    if (check1 != check2) {
      check_failed = true;
      return std::nullopt;
    }
    if (!equals_text(read_ssh_string(block, pos), "ssh-ed25519")) return std::nullopt;
    auto pub = read_ssh_string(block, pos);
    auto priv = read_ssh_string(block, pos);
    read_ssh_string(block, pos);  // comment
    if (pub.size() != 32 || priv.size() != 64) return std::nullopt;
    // Padding: 1, 2, 3, ... up to the cipher's block size.
    size_t pad = block.size() - pos;
    if (pad >= std::max<size_t>(block_size, 8)) return std::nullopt;
    for (size_t i = 0; i < pad; ++i) {
      if (block[pos + i] != static_cast<uint8_t>(i + 1)) return std::nullopt;
    }

    LocalKey key(std::span<const uint8_t, 32>(priv.data(), 32));
    // The seed, the copy of the public key in the private part, the public
    // key field and the unencrypted public blob must all agree.
    auto expected_blob = ed25519_key_blob(key.public_key());
    if (!std::equal(pub.begin(), pub.end(), key.public_key().begin()) ||
        !std::equal(priv.begin() + 32, priv.end(), key.public_key().begin()) ||
        !std::equal(outer_public_blob.begin(), outer_public_blob.end(), expected_blob.begin(),
                    expected_blob.end())) {
      return std::nullopt;
    }
    return key;
  } catch (const CoreError&) {
    return std::nullopt;
  }
}

// The Base64 body between the boundary lines, or nothing when the text is
// not in the OpenSSH private key armour.
std::optional<std::vector<uint8_t>> dearmour(std::span<const uint8_t> file) {
  std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text.substr(start, kBegin.size()) != kBegin) {
    return std::nullopt;
  }
  size_t body_start = start + kBegin.size();
  size_t end = text.find(kEnd, body_start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string body;
  body.reserve(end - body_start);
  for (char c : text.substr(body_start, end - body_start)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  std::optional<std::vector<uint8_t>> out;
  try {
    out = base64_decode(body);
  } catch (const CoreError&) {
  }
  sodium_memzero(body.data(), body.size());
  return out;
}

}  // namespace

std::optional<LocalKey> read_openssh_private_key(std::span<const uint8_t> file,
                                                 const std::optional<std::string>& passphrase) {
  return read_openssh_private_key(file, [&] { return passphrase; });
}

std::optional<LocalKey> read_openssh_private_key(
    std::span<const uint8_t> file, const std::function<std::optional<std::string>()>& ask) {
  auto decoded = dearmour(file);
  if (!decoded) return std::nullopt;
  Wipe wipe_decoded(*decoded);
  auto outer = parse_outer(*decoded);
  if (!outer) return std::nullopt;

  bool check_failed = false;
  if (outer->cipher == "none") {
    if (outer->kdf != "none" || !outer->tag.empty()) return std::nullopt;
    return parse_private_block(outer->private_section, 8, outer->public_blob, check_failed);
  }

  std::optional<std::string> passphrase = ask();
  struct WipePassphrase {
    std::optional<std::string>& p;
    ~WipePassphrase() {
      if (p) sodium_memzero(p->data(), p->size());
    }
  } wipe_passphrase{passphrase};
  if (!passphrase) throw CoreError::plain("OpenSSH key is encrypted; set ZU_SIGN_PASSPHRASE");
  const CipherSpec* suite = find_cipher(outer->cipher);
  if (suite == nullptr) decrypt_failed("unsupported cipher " + outer->cipher);
  if (outer->kdf != "bcrypt") decrypt_failed("unsupported kdf " + outer->kdf);
  if (passphrase->empty()) decrypt_failed("empty passphrase");

  std::span<const uint8_t> salt;
  uint32_t rounds = 0;
  try {
    size_t pos = 0;
    salt = read_ssh_string(outer->kdf_options, pos);
    rounds = read_u32(outer->kdf_options, pos);
  } catch (const CoreError&) {
    decrypt_failed("invalid bcrypt kdf options");
  }
  if (salt.empty() || rounds == 0) decrypt_failed("invalid bcrypt kdf options");
  if (rounds > kMaxBcryptRounds) {
    decrypt_failed("bcrypt rounds " + std::to_string(rounds) + " exceed the limit of " +
                   std::to_string(kMaxBcryptRounds));
  }
  const auto& sealed = outer->private_section;
  if (sealed.size() < suite->block || sealed.size() % suite->block != 0) {
    decrypt_failed("private section length is not a multiple of the cipher block size");
  }
  if (outer->tag.size() < suite->tag_len) decrypt_failed("authentication tag missing");
  auto tag = outer->tag.subspan(0, suite->tag_len);

  std::vector<uint8_t> derived(suite->key_len + suite->iv_len);
  Wipe wipe_derived(derived);
  bcrypt_pbkdf(*passphrase, salt, rounds, derived);
  std::span<const uint8_t> key(derived.data(), suite->key_len);
  std::span<const uint8_t> iv(derived.data() + suite->key_len, suite->iv_len);

  std::vector<uint8_t> plain(sealed.size());
  Wipe wipe_plain(plain);
  bool authentic;
  if (suite->mode == Mode::ChachaPoly) {
    authentic = chachapoly_decrypt(key, sealed, tag, plain);
  } else {
    std::vector<uint8_t> tag_copy(tag.begin(), tag.end());
    authentic = run_evp(*suite, false, key, iv, sealed, plain, tag_copy);
  }
  if (!authentic) decrypt_failed("wrong passphrase or damaged key (authentication failed)");

  auto result = parse_private_block(plain, suite->block, outer->public_blob, check_failed);
  if (check_failed) decrypt_failed("wrong passphrase or damaged key (check integers differ)");
  return result;
}

std::string write_openssh_private_key(const LocalKey& key, std::string_view comment,
                                      uint32_t check_int,
                                      const std::optional<OpensshEncryption>& encryption) {
  const CipherSpec* suite = encryption ? find_cipher("aes256-ctr") : nullptr;
  const size_t block_size = suite ? suite->block : 8;

  std::vector<uint8_t> block;
  block.reserve(4 + 4 + 15 + 36 + 68 + 4 + comment.size() + block_size);
  Wipe wipe_block(block);
  put_u32(block, check_int);
  put_u32(block, check_int);
  put_string(block, "ssh-ed25519");
  put_string(block, std::span<const uint8_t>(key.public_key()));
  put_u32(block, 64);
  block.insert(block.end(), key.seed().begin(), key.seed().end());
  block.insert(block.end(), key.public_key().begin(), key.public_key().end());
  put_string(block, comment);
  for (uint8_t pad = 1; block.size() % block_size != 0; ++pad) block.push_back(pad);

  std::vector<uint8_t> kdf_options;
  if (encryption) {
    put_string(kdf_options, std::span<const uint8_t>(encryption->salt));
    put_u32(kdf_options, encryption->rounds);
    std::vector<uint8_t> derived(suite->key_len + suite->iv_len);
    Wipe wipe_derived(derived);
    bcrypt_pbkdf(encryption->passphrase, encryption->salt, encryption->rounds, derived);
    std::vector<uint8_t> sealed(block.size());
    run_evp(*suite, true, std::span<const uint8_t>(derived.data(), suite->key_len),
            std::span<const uint8_t>(derived.data() + suite->key_len, suite->iv_len), block, sealed,
            {});
    std::copy(sealed.begin(), sealed.end(), block.begin());
  }

  std::vector<uint8_t> whole;
  whole.reserve(kMagic.size() + 64 + kdf_options.size() + 64 + block.size());
  Wipe wipe_whole(whole);
  whole.resize(kMagic.size());
  std::memcpy(whole.data(), kMagic.data(), kMagic.size());
  put_string(whole, encryption ? "aes256-ctr" : "none");
  put_string(whole, encryption ? "bcrypt" : "none");
  put_string(whole, std::span<const uint8_t>(kdf_options));
  put_u32(whole, 1);
  put_string(whole, ed25519_key_blob(key.public_key()));
  put_string(whole, std::span<const uint8_t>(block));

  std::string body = base64_encode(whole);
  std::string text;
  text.reserve(kBegin.size() + kEnd.size() + body.size() + body.size() / kLineWidth + 4);
  text.append(kBegin).push_back('\n');
  for (size_t i = 0; i < body.size(); i += kLineWidth) {
    text.append(body, i, kLineWidth).push_back('\n');
  }
  text.append(kEnd).push_back('\n');
  sodium_memzero(body.data(), body.size());
  return text;
}

}  // namespace zu
