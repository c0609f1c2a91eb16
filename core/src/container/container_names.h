// Names of the tar container's own members: the shard member template the
// writer uses and the lenient parsers the reader applies to member names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu/manifest.h"
#include "zu/tar_header.h"  // kTarBlockSize, up512

namespace zu {

// Where the inline payload starts: right after the manifest member, a plain
// header and the text padded to whole blocks, at the start of the archive.
// A length no file can hold gives a place past every file.
inline uint64_t payload_offset(uint64_t manifest_text_len) {
  if (manifest_text_len > UINT64_MAX - 2 * kTarBlockSize) return UINT64_MAX;
  return kTarBlockSize + up512(manifest_text_len);
}

// How many bytes of the stream the archive holds inline after the manifest
// member: none in a compact archive.
inline uint64_t inline_payload_size(const ZuManifest& m) {
  return m.compact ? 0 : m.primary_size.value_or(0);
}

// True for names under ".zu/", where the container keeps its own members.
inline bool is_own_member_name(std::string_view name) { return name.substr(0, 4) == ".zu/"; }

// ".zu/groups/{group}/shard.{index:03}.bin".
std::string shard_member_name(uint64_t group, uint64_t index);

// An unsigned decimal that fits in 64 bits, optionally preceded by one "+".
// Empty text, a sign alone, other characters or overflow give nothing.
std::optional<uint64_t> parse_member_number(std::string_view text);

struct GroupedShardName {
  uint64_t group = 0;
  uint64_t index = 0;
};

// ".zu/groups/{g}/shard.{i}[.anything][/anything]": at least four "/"
// pieces, the fourth starting with "shard."; the shard number runs up to the
// next "." or the end of that piece.
std::optional<GroupedShardName> parse_grouped_shard_name(std::string_view name);

// ".zu/shard.{i}[.anything]": the third "."-separated piece of the whole name.
std::optional<uint64_t> parse_flat_shard_name(std::string_view name);

}  // namespace zu
