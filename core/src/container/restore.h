// Rebuilding an archive's tar stream from its protection data: the parity
// groups, the flat shard layout, or the duplicate backup with the inline
// primary payload as fallback. Each procedure returns the complete, verified
// stream; the container reader hands it to the extraction target afterwards,
// so nothing reaches a destination from an archive that fails here.
//
// Manifests are untrusted input. Sizes and offsets they claim are checked
// against the bytes actually present before memory is committed for them.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/stripe_sums.h"
#include "zu/manifest.h"

namespace zu {

// A shard member of the grouped layout, as met in the archive.
struct CollectedShard {
  uint64_t group = 0;
  uint64_t shard = 0;
  std::vector<uint8_t> bytes;
};

// A shard member of the flat layout.
struct FlatShard {
  uint64_t shard = 0;
  std::vector<uint8_t> bytes;
};

// Checks that the parity groups follow from the digest list, which is all
// a root signature binds: they tile the stream from offset 0 in order (up to
// primary_size when the manifest has one), each takes the next shard_count
// = data_shards + parity_shards digests, and every digest is taken once.
// Throws CoreError(InvalidData) "group layout does not tile the tar stream"
// or "group layout does not match the hash list". No groups: nothing to do.
void check_group_layout(const ZuManifest& manifest);

// Parity mode: checks the layout (check_group_layout), then rebuilds every
// group of `manifest.groups` from the shards collected for it (in the order met; a later intact copy of a shard replaces
// an earlier one), decompresses it and places it at its offset. Shards with a
// wrong digest, a number past the group's shard count or no digest entry
// count as lost. Throws CoreError: the reconstruction and decompression
// errors, "declared tar size exceeds limit", "group write exceeds tar size",
// and, for manifests whose groups do not account for the stream they
// declare, "shard size exceeds stored shards" or "group data does not cover
// declared tar size".
std::vector<uint8_t> restore_tar_from_groups(const ZuManifest& manifest,
                                             std::span<const CollectedShard> shards);

// Where a shard member of the grouped layout lies in the archive file.
struct ShardLocation {
  uint64_t group = 0;
  uint64_t shard = 0;
  uint64_t offset = 0;  // of its data, from the start of the file
  uint64_t size = 0;
};

// Seals that let a later pass over an archive's file take bytes an earlier
// pass checked without digesting them again: a Poly1305 tag of each byte
// string under a key of its own (by its number), derived from a key drawn
// afresh for every table and never shown. Bytes that carry a seal are the
// bytes sealed: nobody without the key can give other bytes that tag.
// Different numbers may be sealed from different threads at once.
class Seals {
 public:
  explicit Seals(size_t count);
  using Tag = std::array<uint8_t, 16>;
  Tag tag(size_t index, std::span<const uint8_t> bytes) const;
  void put(size_t index, const Tag& tag);
  void seal(size_t index, std::span<const uint8_t> bytes) { put(index, tag(index, bytes)); }
  bool holds(size_t index, std::span<const uint8_t> bytes) const;

 private:
  std::array<uint8_t, 32> key_{};
  std::vector<Tag> tags_;
  std::vector<uint8_t> sealed_;  // a byte per number: numbers sealed at once from several threads
};

// What the streamed parity restore tells of damage, and where it may take a
// group it cannot rebuild.
struct GroupHooks {
  // A shard of group `group` that was missing (`where` null) or failed its
  // digest (`where` the member that did). Called in group order.
  std::function<void(uint64_t group, uint64_t shard, const ShardLocation* where)> on_lost_shard;
  // The bytes of group `group` from another source when its shards cannot
  // rebuild it (the error is in `why`): true with `bytes` filled, or false.
  // Called on a worker thread; the caller verifies what it hands over.
  std::function<bool(uint64_t group, const GroupMeta& meta, std::vector<uint8_t>& bytes)> fallback;
  // Called on a worker thread, in no particular order and perhaps for
  // several groups at once, with the bytes of a group its shards rebuilt
  // (never for the fallback's): work that needs only the group, done in
  // parallel before on_group.
  std::function<void(uint64_t group, std::span<const uint8_t> bytes)> on_rebuilt;
  // Called in group order with a group's bytes before they are emitted;
  // `why` is null when the shards rebuilt it, else the error that made the
  // fallback stand in.
  std::function<void(uint64_t group, std::span<const uint8_t> bytes, std::exception_ptr why)> on_group;
  // Where damage lies inside shards, for groups with too few intact shards.
  const StripeSums* stripe_sums = nullptr;
  // A first pass seals each group's bytes however they were had, and the
  // shards (by their place in the digest list) of each group rebuilt from
  // its shards. A later pass given those tables stops the stream at a
  // group whose bytes do not carry their seal, and takes a shard that
  // carries its seal without digesting it again; a group whose data shards
  // all do follows from them alone, and its parity is not read.
  Seals* seal_groups_into = nullptr;
  Seals* seal_shards_into = nullptr;
  const Seals* group_seals = nullptr;
  const Seals* shard_seals = nullptr;
};

// The parity restore of restore_tar_from_groups read straight from the
// archive file `fd`: each rebuilt group is handed to `emit` in order, and
// only a few groups are in memory at a time. Shards count as lost or present
// exactly as there, and the errors are the same (unless the fallback stands
// in); an error may come after part of the stream was emitted.
void stream_tar_from_groups(const ZuManifest& manifest, int fd,
                            std::span<const ShardLocation> shards,
                            const std::function<void(std::span<const uint8_t>)>& emit,
                            const GroupHooks& hooks = {});

// The bytes of group `index` alone, rebuilt from the shard members at
// `shards` of the archive `fd` as stream_tar_from_groups rebuilds each
// group (digests checked, lost shards rebuilt from the others), with the
// same errors. The caller has checked the layout (check_group_layout).
std::vector<uint8_t> restore_one_group(const ZuManifest& manifest, size_t index, int fd,
                                       std::span<const ShardLocation> shards, const StripeSums* sums = nullptr);

// The flat layout: one group over the whole compressed stream. Throws
// "missing shards" unless exactly num_data + num_parity members were found,
// and "shard count does not match the hash list" unless the digest list has
// exactly that many entries.
std::vector<uint8_t> restore_tar_from_flat_shards(const ZuManifest& manifest,
                                                  std::span<const FlatShard> shards);

// Whether the inline primary payload may stand in for a damaged backup. Its
// digest, primary_hash, is bound only by a whole-manifest signature.
struct PayloadUse {
  // Set: the payload may not be used, and this is why.
  std::optional<std::string> refused;
  // Called when the payload was used (to warn that it is unauthenticated).
  std::function<void()> on_use;
};

// Duplicate mode: decompresses the backup blob when its digest matches the
// single entry of the digest list and the file is long enough for the
// payload, the backup and the end blocks. Otherwise (the backup missing,
// damaged, cut short or not decompressing, or the file cut short), and only
// as `payload` allows, the stream comes from the inline primary payload: the
// payload itself when whole and matching primary_hash, else a combination of
// the payload bytes present and the backup decoded as far as it goes, which
// for each region where the two disagree (at most 12, fewer on a stream so
// long that the candidates would hash more than 4 GiB) takes one copy or the
// other, accepted only when its digest is primary_hash. `archive_fd` is the
// open archive of `archive_size` bytes; `manifest_text_len` the length of its
// manifest text. Throws "backup mode needs exactly one block digest" for any
// other list; the refusal in `payload`; "backup unavailable and no primary
// size"/"... hash"; and when nothing matches primary_hash, "primary hash
// mismatch" if the file holds the whole payload, "archive truncated" if not.
// With the stripe checksums of `sums`, each payload stripe that fails its
// checksum is first taken from the backup as decoded where that passes it.
std::vector<uint8_t> restore_tar_from_backup(const ZuManifest& manifest,
                                             const std::optional<std::vector<uint8_t>>& backup,
                                             uint64_t manifest_text_len, int archive_fd,
                                             uint64_t archive_size, const PayloadUse& payload = {},
                                             const StripeSums* sums = nullptr);

// The inline primary payload (the tar stream without its end blocks), which
// starts right after the manifest member, verified against primary_hash.
std::vector<uint8_t> read_primary_payload(int archive_fd, uint64_t archive_size,
                                          uint64_t manifest_text_len, const ZuManifest& manifest);

}  // namespace zu
