/*
 * Derives key bytes from a passphrase and salt with bcrypt-pbkdf. A Blowfish state starts from
 * fixed tables and is keyed by the SHA-512 digests of the passphrase and of a salt extended with a
 * block counter; bcrypt_hash turns each pair of digests into 32 bytes. bcrypt_pbkdf builds one
 * block per counter value, XOR-folds `rounds` hashes into it and scatters its bytes across the
 * output with a stride. On the normal path, the digests and blocks are wiped before return.
 */
#include "signing/bcrypt_pbkdf.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "signing/blowfish_pi.h"
#include "zu/error.h"

namespace zu {
namespace {

// Blowfish with the "expensive key schedule" entry points bcrypt needs. The
// state holds key-dependent material and is wiped on destruction.
class Blowfish {
 public:
  Blowfish() {
    std::memcpy(p_, blowfish_init::kP, sizeof p_);
    std::memcpy(s_, blowfish_init::kS, sizeof s_);
  }
  ~Blowfish() {
    sodium_memzero(p_, sizeof p_);
    sodium_memzero(s_, sizeof s_);
  }
  // Copying is deleted so the key-dependent tables live in one object and are wiped once.
  Blowfish(const Blowfish&) = delete;
  Blowfish& operator=(const Blowfish&) = delete;

  // p_[0] is applied before the rounds, p_[1] to p_[16] inside them and p_[17] after; updating the
  // halves alternately replaces the per-round swap.
  void encipher(uint32_t& left, uint32_t& right) const {
    uint32_t l = left ^ p_[0];
    uint32_t r = right;
    for (int i = 1; i <= 16; i += 2) {
      r ^= f(l) ^ p_[i];
      l ^= f(r) ^ p_[i + 1];
    }
    left = r ^ p_[17];
    right = l;
  }

  // Mixes `key` into the P-array, then re-encrypts the whole state, XORing
  // `data` into the running block before each encryption.
  void expand_state(std::span<const uint8_t> data, std::span<const uint8_t> key) {
    size_t pos = 0;
    // The same pos walks the key and is then reset, so the data stream starts at its first byte.
    for (auto& word : p_) word ^= stream_word(key, pos);
    pos = 0;
    uint32_t l = 0, r = 0;
    // l and r chain across calls: each pair encrypts the previous ciphertext XORed with the next
    // eight data bytes, filling P and then all four S-boxes in order.
    auto next = [&](uint32_t& out_l, uint32_t& out_r) {
      l ^= stream_word(data, pos);
      r ^= stream_word(data, pos);
      encipher(l, r);
      out_l = l;
      out_r = r;
    };
    for (int i = 0; i < 18; i += 2) next(p_[i], p_[i + 1]);
    for (auto& box : s_) {
      for (int k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
    }
  }

  // The standard Blowfish key schedule step: as expand_state with no data.
  void expand0_state(std::span<const uint8_t> key) {
    size_t pos = 0;
    for (auto& word : p_) word ^= stream_word(key, pos);
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
      encipher(l, r);
      p_[i] = l;
      p_[i + 1] = r;
    }
    for (auto& box : s_) {
      for (int k = 0; k < 256; k += 2) {
        encipher(l, r);
        box[k] = l;
        box[k + 1] = r;
      }
    }
  }

  // Four big-endian bytes of `data`, taken cyclically from `pos`.
  static uint32_t stream_word(std::span<const uint8_t> data, size_t& pos) {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
      // Wrapping makes short inputs repeat; data must be non-empty, which holds for the 64-byte
      // digests and the 32-byte text used here.
      if (pos >= data.size()) pos = 0;
      word = (word << 8) | data[pos++];
    }
    return word;
  }

 private:
  uint32_t f(uint32_t x) const {
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xff]) ^ s_[2][(x >> 8) & 0xff]) + s_[3][x & 0xff];
  }

  uint32_t p_[18];
  uint32_t s_[4][256];
};

constexpr size_t kHashBytes = 32;

// The bcrypt hash core: a Blowfish state keyed by both digests, then 64
// encryptions of a fixed 32-byte text; the words are output little-endian.
void bcrypt_hash(const uint8_t (&sha_pass)[64], const uint8_t (&sha_salt)[64],
                 uint8_t (&out)[kHashBytes]) {
  static constexpr char kText[] = "OxychromaticBlowfishSwatDynamite";
  Blowfish bf;
  // The first expansion uses the salt digest as data and the passphrase digest as key; the 64
  // rounds then re-key alternately with each.
  bf.expand_state(sha_salt, sha_pass);
  for (int i = 0; i < 64; ++i) {
    bf.expand0_state(sha_salt);
    bf.expand0_state(sha_pass);
  }
  uint32_t words[kHashBytes / 4];
  size_t pos = 0;
  std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(kText), kHashBytes);
  for (auto& w : words) w = Blowfish::stream_word(text, pos);
  for (int i = 0; i < 64; ++i) {
    for (size_t b = 0; b < kHashBytes / 4; b += 2) bf.encipher(words[b], words[b + 1]);
  }
  for (size_t i = 0; i < kHashBytes / 4; ++i) {
    out[4 * i + 0] = static_cast<uint8_t>(words[i]);
    out[4 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    out[4 * i + 2] = static_cast<uint8_t>(words[i] >> 16);
    out[4 * i + 3] = static_cast<uint8_t>(words[i] >> 24);
  }
  sodium_memzero(words, sizeof words);
}

}  // namespace

void bcrypt_pbkdf(std::string_view passphrase, std::span<const uint8_t> salt, uint32_t rounds,
                  std::span<uint8_t> out) {
  if (passphrase.empty()) throw CoreError::plain("bcrypt-pbkdf needs a non-empty passphrase");
  if (salt.empty() || salt.size() > (1u << 20)) {
    throw CoreError::plain("bcrypt-pbkdf salt length invalid");
  }
  if (rounds == 0) throw CoreError::plain("bcrypt-pbkdf needs at least one round");
  if (out.empty() || out.size() > kHashBytes * kHashBytes) {
    throw CoreError::plain("bcrypt-pbkdf output length invalid");
  }

  // Output bytes are spread over the blocks: byte i of block `count`
  // lands at i * stride + count - 1.
  const size_t stride = (out.size() + kHashBytes - 1) / kHashBytes;
  size_t amount = (out.size() + stride - 1) / stride;
  size_t left = out.size();

  uint8_t sha_pass[64], sha_salt[64];
  uint8_t block[kHashBytes], tmp[kHashBytes];
  SHA512(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size(), sha_pass);

  // Four bytes are appended for a big-endian block counter starting at 1; SHA-512 of salt plus
  // counter is the first salt digest.
  std::vector<uint8_t> count_salt(salt.begin(), salt.end());
  count_salt.resize(salt.size() + 4);
  for (uint32_t count = 1; left > 0; ++count) {
    count_salt[salt.size() + 0] = static_cast<uint8_t>(count >> 24);
    count_salt[salt.size() + 1] = static_cast<uint8_t>(count >> 16);
    count_salt[salt.size() + 2] = static_cast<uint8_t>(count >> 8);
    count_salt[salt.size() + 3] = static_cast<uint8_t>(count);
    SHA512(count_salt.data(), count_salt.size(), sha_salt);
    bcrypt_hash(sha_pass, sha_salt, tmp);
    std::memcpy(block, tmp, sizeof block);
    // Each further round hashes the previous round's output as the new salt digest and XORs the
    // resulting hash into the block.
    for (uint32_t r = 1; r < rounds; ++r) {
      SHA512(tmp, sizeof tmp, sha_salt);
      bcrypt_hash(sha_pass, sha_salt, tmp);
      for (size_t i = 0; i < kHashBytes; ++i) block[i] ^= tmp[i];
    }
    amount = std::min(amount, left);
    size_t i = 0;
    for (; i < amount; ++i) {
      size_t dest = i * stride + (count - 1);
      // This keeps the scatter inside `out`; left drops only by the bytes actually placed.
      if (dest >= out.size()) break;
      out[dest] = block[i];
    }
    left -= i;
  }
  sodium_memzero(sha_pass, sizeof sha_pass);
  sodium_memzero(sha_salt, sizeof sha_salt);
  sodium_memzero(block, sizeof block);
  sodium_memzero(tmp, sizeof tmp);
}

}  // namespace zu
