/*
 * Computes a binary Merkle root over a list of hex-encoded hashes using SHA-512, and checks a
 * stated root against such a list. compute_merkle_root hex-decodes every leaf, then repeatedly
 * hashes adjacent pairs until one node is left, and hex-encodes it. check_hash_list builds on it
 * and turns each failure into a CoreError.
 */
#include <openssl/sha.h>

#include "zu/error.h"
#include "hashing/hashing.h"
#include "base/hex.h"

namespace zu {
namespace {

// Example: a 64-byte left node and a 64-byte right node make a 128-byte input, and the result is
// one 64-byte digest.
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

}  // namespace

// With leaves A, B and C, the first level is [H(A‖B), H(C‖C)] and the root is H of those two
// joined. With a single leaf, the loop never runs and the root is that decoded leaf encoded again,
// with no hashing.
std::optional<std::string> compute_merkle_root(const std::vector<std::string>& hashes) {
  if (hashes.empty()) return std::nullopt;
  std::vector<std::string> level;
  level.reserve(hashes.size());
  for (const auto& entry : hashes) {
    auto leaf = hex_decode(entry);
    // A single undecodable entry makes the whole list invalid; there is no partial result.
    if (!leaf) return std::nullopt;
    level.emplace_back(leaf->begin(), leaf->end());
  }
  while (level.size() > 1) {
    std::vector<std::string> next;
    next.reserve((level.size() + 1) / 2);
    for (size_t i = 0; i < level.size(); i += 2) {
      const std::string& left = level[i];
      // An odd node at the end of a level is paired with itself, not carried up unchanged.
      const std::string& right = i + 1 < level.size() ? level[i + 1] : left;
      next.push_back(hash_pair(left, right));
    }
    level = std::move(next);
  }
  const std::string& root = level.front();
  return hex_encode(std::span(reinterpret_cast<const uint8_t*>(root.data()), root.size()));
}

void check_hash_list(const std::vector<std::string>& hashes, std::string_view merkle_root) {
  // An empty list matches only an empty root; any other root is reported as a mismatch, not as an
  // invalid list.
  if (hashes.empty()) {
    if (!merkle_root.empty()) throw CoreError::plain("merkle root does not match hash list");
    return;
  }
  auto root = compute_merkle_root(hashes);
  if (!root) throw CoreError::plain("invalid hash list in manifest");
  // The roots are compared as exact strings, so the stated root must be in the same text form that
  // hex_encode produces.
  if (*root != merkle_root) throw CoreError::plain("merkle root does not match hash list");
}

}  // namespace zu
