#include <openssl/sha.h>

#include "zu/error.h"
#include "zu/hashing.h"

namespace zu {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string hash_pair(const std::string& left, const std::string& right) {
  // The two nodes are hashed as one byte string, without separator.
  std::string joined;
  joined.reserve(left.size() + right.size());
  joined.append(left).append(right);
  std::string out(SHA512_DIGEST_LENGTH, '\0');
  SHA512(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string lower_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace

std::optional<std::string> compute_merkle_root(const std::vector<std::string>& hashes) {
  if (hashes.empty()) return std::nullopt;
  std::vector<std::string> level;
  level.reserve(hashes.size());
  for (const auto& entry : hashes) {
    auto leaf = decode_hex(entry);
    if (!leaf) return std::nullopt;
    level.push_back(std::move(*leaf));
  }
  while (level.size() > 1) {
    std::vector<std::string> next;
    next.reserve((level.size() + 1) / 2);
    for (size_t i = 0; i < level.size(); i += 2) {
      const std::string& left = level[i];
      const std::string& right = i + 1 < level.size() ? level[i + 1] : left;
      next.push_back(hash_pair(left, right));
    }
    level = std::move(next);
  }
  return lower_hex(level.front());
}

void check_hash_list(const std::vector<std::string>& hashes, std::string_view merkle_root) {
  if (hashes.empty()) {
    if (!merkle_root.empty()) throw CoreError::plain("merkle root does not match hash list");
    return;
  }
  auto root = compute_merkle_root(hashes);
  if (!root) throw CoreError::plain("invalid hash list in manifest");
  if (*root != merkle_root) throw CoreError::plain("merkle root does not match hash list");
}

}  // namespace zu
