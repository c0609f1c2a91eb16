// Incremental packing: the listed-incremental snapshot file, the plan of what
// changed since it was written, and the removal of deleted names after an
// incremental archive has been restored.
//
// A snapshot records every non-directory entry of an input tree by member
// name with its modification second and size. An entry whose name, second
// and size all match the previous snapshot is unchanged and not packed again;
// names of the previous snapshot that are gone become the archive's deletion
// list.
//
// Snapshot file: {"entries": {"<member name>": {"mtime": i64, "size": u64},
// ...}} in the shared indented JSON layout. On reading, unknown keys are
// skipped, "entries", "mtime" and "size" are required, and each record may
// also be an array of its field values in order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zu/tar_writer.h"

namespace zu {

struct SnapEntry {
  int64_t mtime = 0;  // modification time in whole seconds, 0 before 1970
  uint64_t size = 0;  // st_size of a regular file, 0 for every other type

  bool operator==(const SnapEntry&) const = default;
};

struct Snapshot {
  // Keyed by member name. Ordered, so that the file and the deletion list
  // come out the same for the same tree.
  std::map<std::string, SnapEntry> entries;

  bool operator==(const Snapshot&) const = default;
};

struct IncrementalPlan {
  std::vector<TarRoot> roots;         // new or changed entries in walk order, each stored alone
  std::vector<std::string> deleted;   // names of the old snapshot missing from the tree
  Snapshot snapshot;                  // the tree as walked, to be saved after a successful pack
};

// The snapshot's JSON text (no final line feed).
std::string snapshot_to_json(const Snapshot& snapshot);
// Parses a snapshot text. Throws CoreError(Serialization) with the reader's
// message and position.
Snapshot snapshot_from_json(std::string_view text);

// Reads the snapshot at `path`. A missing or empty (zero-byte) file is an
// empty snapshot; any other read failure throws CoreError(Io), a malformed
// text CoreError(Serialization).
Snapshot load_snapshot(const std::filesystem::path& path);

// Compares the tree at `input` with the snapshot at `snapshot_path`. The
// input is walked as the tar stream writer walks a single root named
// root_member_name(input), exclude globs not applied; directories are neither
// recorded nor packed. Walk and metadata errors throw CoreError(InvalidData).
IncrementalPlan plan_incremental(const std::filesystem::path& input,
                                 const std::filesystem::path& snapshot_path);

// Writes `snapshot` to `path`, replacing the file whole. The text goes to a
// new file beside it, which is flushed to disk and renamed over the old one,
// so a failure (a full disk, say) leaves the previous snapshot intact. An
// existing file keeps its permission bits; a symbolic link at `path` is
// followed. Throws CoreError(Io).
void save_snapshot(const std::filesystem::path& path, const Snapshot& snapshot);

// Removes each name in `deleted`, in order, from beneath `destination`: a
// directory with everything in it, anything else (a symbolic link included)
// as a file. Names that are absolute, contain "..", or lead through a
// symbolic link are skipped: every directory on the way is reached through
// descriptors below the destination. Never fails: every removal error is
// ignored.
void apply_deletions(const std::filesystem::path& destination,
                     const std::vector<std::string>& deleted);

}  // namespace zu
