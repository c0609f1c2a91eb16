// The manifest: the one record in which an archive describes itself. It says
// how the tar stream was cut, compressed and protected, lists the digest and
// size of every stored block, carries the Merkle root over the digests and
// the signatures over that root, and records the parity group layout.
//
// Field order is declaration order and also the order of the JSON keys.
// Optional fields are std::optional; lists are vectors (never "absent").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zu/inventory.h"
#include "zu/signature_record.h"

namespace zu {

// One parity group: a range of the tar stream compressed and split into
// data_shards + parity_shards shards of shard_size bytes each.
struct GroupMeta {
  uint64_t offset = 0;            // start of the range in the tar stream
  uint64_t uncompressed_len = 0;  // length of the range
  uint64_t compressed_len = 0;    // length of the range after compression
  uint64_t data_shards = 0;
  uint64_t parity_shards = 0;
  uint64_t shard_size = 0;
  uint64_t shard_offset = 0;      // index of the group's first shard in hashes/block_sizes
  uint64_t shard_count = 0;       // data then parity

  bool operator==(const GroupMeta&) const = default;
};

struct BlockSigSet {
  uint64_t index = 0;
  std::vector<Signature> signatures;

  bool operator==(const BlockSigSet&) const = default;
};

struct IncrementalMeta {
  std::vector<std::string> deleted;  // member names removed since the snapshot

  bool operator==(const IncrementalMeta&) const = default;
};

// Where the per-stripe checksums of the payload and of the shards are kept
// (the member ".zu/stripe_sums.bin"): the checksum algorithm, the stripe
// width, the member's length and its SHA-512. They only tell where damage
// lies inside a shard; what is restored is still checked against `hashes`.
struct StripeSumsMeta {
  std::string algorithm;
  uint64_t stripe = 0;
  uint64_t size = 0;
  std::string hash;

  bool operator==(const StripeSumsMeta&) const = default;
};

// The recovery record the archive carries (the member ".zu/recovery.bin"
// before the manifest's copy): recovery sectors for `percent` per cent of
// the archive's 4 KiB sectors up to it.
struct RecoveryMeta {
  uint64_t percent = 0;

  bool operator==(const RecoveryMeta&) const = default;
};

// Where the digest of the inline payload (primary_hash) stands at the start
// of the last parity group: an append goes on digesting the stream from
// there instead of reading all that comes before. It is checked before use
// by finishing it over the group's verified bytes to primary_hash.
struct StreamMidstate {
  uint64_t offset = 0;  // bytes of the stream digested: the last group's offset
  std::string state;    // the SHA-512 chaining words, 128 hexadecimal characters

  bool operator==(const StreamMidstate&) const = default;
};

struct ZuManifest {
  std::string version;
  uint64_t block_size = 0;
  uint64_t num_data = 0;
  uint64_t num_parity = 0;
  std::vector<std::string> hashes;
  std::string merkle_root;
  bool compressed = false;
  uint64_t compressed_bytes = 0;
  std::vector<uint64_t> block_sizes;
  std::vector<uint64_t> uncompressed_sizes;
  std::optional<std::string> backup_hash;
  std::optional<uint64_t> backup_size;
  std::optional<std::string> primary_hash;
  std::optional<uint64_t> primary_size;
  std::optional<std::string> storage_target;
  std::optional<std::vector<InventoryEntry>> inventory;
  std::optional<Signature> signature;
  std::vector<Signature> signatures;
  std::vector<BlockSigSet> shard_signatures;
  std::optional<std::vector<GroupMeta>> groups;
  std::optional<IncrementalMeta> incremental;
  // Member names of the hard-link members that stand for a copy of
  // identical content (stored once to save space), not for the same file;
  // unpack restores each as a file of its own. Written only when not empty.
  std::vector<std::string> copies;
  // Signatures over the whole manifest text (all of it but the three
  // signature lists), written only when there are any. Readers that know
  // only the fields above skip the key as an unknown one.
  std::vector<Signature> manifest_signatures;
  // Written by archives that carry the stripe checksum member.
  std::optional<StripeSumsMeta> stripe_sums;
  // Written by archives packed with a recovery record.
  std::optional<RecoveryMeta> recovery;
  // A compact parity archive: no inline payload, the shards follow the
  // manifest. primary_size and primary_hash still describe the stream.
  bool compact = false;
  // Written by parity archives with an inline payload.
  std::optional<StreamMidstate> stream_midstate;

  bool operator==(const ZuManifest&) const = default;
};

// The exact JSON text of a manifest (two-space indentation, no final line
// feed). Cannot fail for records built by this system.
std::string manifest_to_json(const ZuManifest& manifest);

// Parses a manifest. Throws CoreError(Serialization) with the reader's
// message ("missing field `compressed` at line 20 column 1", ...).
ZuManifest manifest_from_json(std::string_view text);

}  // namespace zu
