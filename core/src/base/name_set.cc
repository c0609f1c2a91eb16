/*
 * Names are matched by a keyed 64-bit hash rather than kept as text. NameHasher draws a random key
 * once and hashes each name with libsodium's short hash. NameSet hashes every name through its own
 * hasher, then keeps only the sorted, distinct hashes, so a lookup hashes the query with that same
 * key and binary-searches.
 */
#include "zu/name_set.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "zu/error.h"

namespace zu {

NameHasher::NameHasher() {
  // The key array must be exactly the size crypto_shorthash expects, or the hash would read past
  // it or ignore part of it.
  static_assert(sizeof key_ == crypto_shorthash_KEYBYTES);
  if (sodium_init() < 0) throw CoreError::plain("libsodium initialisation failed");
  // sodium_init must succeed before randombytes_buf is used, so the key is drawn only after the
  // check.
  randombytes_buf(key_.data(), key_.size());
}

uint64_t NameHasher::operator()(std::string_view name) const {
  std::array<uint8_t, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), reinterpret_cast<const uint8_t*>(name.data()), name.size(), key_.data());
  uint64_t h = 0;
  // The first eight bytes of the hash output become the value, in the host's byte order.
  std::memcpy(&h, out.data(), sizeof h);
  return h;
}

NameSet::NameSet(const std::vector<std::string>& names) {
  hashes_.reserve(names.size());
  for (const std::string& name : names) hashes_.push_back(hash_(name));
  std::sort(hashes_.begin(), hashes_.end());
  // Duplicate names, and any names whose hashes happen to coincide, collapse into one entry.
  hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
  hashes_.shrink_to_fit();
}

bool NameSet::contains(std::string_view name) const {
  // With no names stored, the query is not hashed at all.
  return !hashes_.empty() && std::binary_search(hashes_.begin(), hashes_.end(), hash_(name));
}

}  // namespace zu
