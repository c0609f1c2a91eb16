// A test-only writer of the binary container, which the library only reads:
// raw files with any header values, and well-formed containers of a given
// tar stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/blocks.h"
#include "hashing/hashing.h"
#include "zu/manifest.h"
#include "zu/signature.h"
#include "zu/signer.h"

namespace zu::test {

inline void append_be32(std::string& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xff);
}

// The raw pieces of a binary container. The header fields default to the
// true lengths; set them to write a lying header.
struct ZuarParts {
  std::string magic = "ZUAR";
  uint8_t version = 1;
  std::string manifest;
  std::vector<std::string> blocks;
  std::optional<uint32_t> manifest_length;
  std::optional<uint32_t> block_count;
};

inline std::string zuar_bytes(const ZuarParts& p) {
  std::string out = p.magic;
  out += static_cast<char>(p.version);
  append_be32(out, p.manifest_length.value_or(static_cast<uint32_t>(p.manifest.size())));
  append_be32(out, p.block_count.value_or(static_cast<uint32_t>(p.blocks.size())));
  out += p.manifest;
  for (const std::string& b : p.blocks) {
    append_be32(out, static_cast<uint32_t>(b.size()));
    out += b;
  }
  return out;
}

inline std::string as_string(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The manifest a writer of the format stores for two copies of `tar`:
// digests of both blocks in `hashes`, the backup digest in `backup_hash`,
// the stream size as the decompression limit, signed when `signer` holds a
// key.
inline ZuManifest zuar_manifest(std::span<const uint8_t> tar, const std::string& primary,
                                const std::string& backup, const Signer& signer = {}) {
  ZuManifest m;
  m.version = "1.0";
  m.block_size = 1048576;
  m.num_data = 1;
  m.num_parity = 0;
  m.hashes = {sha512_hex(primary), sha512_hex(backup)};
  m.merkle_root = compute_merkle_root(m.hashes).value_or("");
  m.compressed = true;
  m.compressed_bytes = primary.size();
  m.block_sizes = {primary.size(), backup.size()};
  m.uncompressed_sizes = {tar.size()};
  m.backup_hash = m.hashes[1];
  m.backup_size = backup.size();
  attach_signatures(m, sign_message(manifest_message(m), signer));
  return m;
}

// A well-formed container of `tar`, both copies compressed alike.
inline ZuarParts zuar_of(std::span<const uint8_t> tar, const Signer& signer = {}) {
  const std::string block = as_string(compress_block(tar));
  ZuarParts p;
  p.manifest = manifest_to_json(zuar_manifest(tar, block, block, signer));
  p.blocks = {block, block};
  return p;
}

}  // namespace zu::test
