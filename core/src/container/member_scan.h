// Finding a tar container's own members: the manifest copies, the shard
// members and the backup. One front-to-back pass as a tar reader reads the
// archive; when that fails (a damaged header, a file cut short, garbage
// where the end blocks should be), a second pass resynchronises: a block
// that is no valid header is skipped, 512 bytes at a time, to the next one
// that is, as GNU tar does, and what was skipped is noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "container/restore.h"
#include "zu/container.h"
#include "zu/signature.h"

namespace zu {

// A manifest member as met, in file order.
struct ManifestCopy {
  uint64_t header_offset = 0;  // its own header (after any extension records)
  uint64_t end_offset = 0;     // past its padded data
  std::string text;
};

// A grouped shard member: where its data lies, or its bytes when they are
// not stored as one plain run in the file.
struct GroupedMember {
  ShardLocation at;
  std::optional<std::vector<uint8_t>> bytes;
};

struct CollectedMembers {
  std::vector<ManifestCopy> manifests;
  // The backup member: where its data lies and how much of it the file
  // holds (less than its size when the file ends inside it). Its bytes are
  // held only once load_backup read them, or when stored sparse.
  bool backup_seen = false;
  uint64_t backup_offset = 0;
  uint64_t backup_size = 0;
  std::optional<std::vector<uint8_t>> backup;
  std::vector<GroupedMember> grouped;
  std::vector<FlatShard> flat;
  // The stripe checksum member's data, when met whole: offset and length.
  std::optional<std::pair<uint64_t, uint64_t>> stripe_sums;
  bool any_own_member = false;
  // Set when the resynchronising pass was needed; `damage` then lists the
  // ranges it skipped and the members it found cut short.
  bool resynchronised = false;
  std::vector<Damage> damage;
};

// Collects the own members of the tar container open as `fd` (`size`
// bytes). Throws CoreError(Unsupported, "not a zu tar") when the file is no
// tar at all (its first block is no header and nothing after it is either,
// or it starts as a compressed file).
CollectedMembers collect_members(int fd, uint64_t size);

// Whether the file open as `fd` starts compressed rather than with a tar
// header: plain tar input, never a damaged archive.
bool is_compressed_input(int fd);

// Adds the protection members that a resynchronising pass from `from`
// finds and `found` lacks. From the end of the inline payload, where the
// writer puts them, this finds them even when the first pass skipped over
// them by the size of a header met inside the payload's data (a file that
// holds a tar, say) after the payload's own header there was lost.
void add_members_after(CollectedMembers& found, int fd, uint64_t size, uint64_t from);

// The manifest taken among the copies found, and what vouches for it.
struct ChosenManifest {
  ZuManifest manifest;
  SignedScope scope = SignedScope::None;
  const ManifestCopy* copy = nullptr;
};

// The first copy that parses and verifies (signatures and `trust`). Copies
// that fail are noted as damage (and the first one's error is thrown when
// none is left); a later copy that differs from the chosen one and verifies
// too is refused, since readers that take the last copy would see another
// archive.
ChosenManifest choose_manifest(const std::vector<ManifestCopy>& copies, const TrustSettings& trust,
                               std::vector<Damage>& damage);

// Reads the backup's bytes into `found.backup` when it was met and is not
// held yet.
void load_backup(CollectedMembers& found, int fd);

// Drops the protection members found inside [start, end), the range the
// verified manifest gives the inline payload: a resynchronising pass may
// take a tar stored as a file for members of the archive.
void drop_members_inside(CollectedMembers& found, uint64_t start, uint64_t end);

}  // namespace zu
