// The SSH wire encoding (big-endian uint32, length-prefixed strings)
// shared by the agent client, the OpenSSH key file code and the trust
// store's "ssh-ed25519" lines.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zu {

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline void put_string(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void put_string(std::vector<uint8_t>& out, std::string_view text) {
  put_string(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                           text.size()));
}

// Reads one wire string (big-endian uint32 length, then the bytes) at
// `pos` and advances `pos` past it. The result points into `buffer`.
// Throws "ssh-agent parse len" or "ssh-agent parse body".
std::span<const uint8_t> read_ssh_string(std::span<const uint8_t> buffer, size_t& pos);

inline bool equals_text(std::span<const uint8_t> bytes, std::string_view text) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == text;
}

// The 51-byte public key blob: string "ssh-ed25519", string(key).
inline std::vector<uint8_t> ed25519_key_blob(std::span<const uint8_t, 32> key) {
  std::vector<uint8_t> blob;
  put_string(blob, "ssh-ed25519");
  put_string(blob, std::span<const uint8_t>(key));
  return blob;
}

}  // namespace zu
