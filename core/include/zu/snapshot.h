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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zu/tar_writer.h"

namespace zu {

struct SnapEntry {
  int64_t mtime = 0;  // modification time in whole seconds, 0 before 1970
  uint64_t size = 0;  // st_size of a regular file, 0 for every other type

  bool operator==(const SnapEntry&) const = default;
};

// The snapshot as a small map, for callers that build or inspect a few
// entries.
struct Snapshot {
  // Keyed by member name. Ordered, so that the file and the deletion list
  // come out the same for the same tree.
  std::map<std::string, SnapEntry> entries;

  bool operator==(const Snapshot&) const = default;
};

// The snapshot as a walk of a large tree keeps it: each name is stored once,
// in an unnamed temporary file (in memory when none can be made), and an
// entry costs a fixed row of 32 bytes and its share of a hash index in
// memory, whatever the length of its name. Entries are found by a keyed hash
// of the name and the name read back. Entries are numbered from 0 in the
// order they were first set; an erased entry keeps its number and is left
// out of everything but slots().
class SnapshotTable {
 public:
  SnapshotTable();
  ~SnapshotTable();
  SnapshotTable(SnapshotTable&&) noexcept;
  SnapshotTable& operator=(SnapshotTable&&) noexcept;

  // Sets the entry of `name` (a new one, or one erased before) and returns
  // its number.
  size_t set(std::string_view name, SnapEntry entry);
  // The number of the live entry `name`, if any.
  std::optional<size_t> find(std::string_view name) const;
  SnapEntry entry(size_t index) const;
  void set_entry(size_t index, SnapEntry entry);
  std::string name(size_t index) const;
  void erase(size_t index);
  // Frees the index by name until the next find or set, which builds it
  // again.
  void drop_index();
  bool live(size_t index) const;

  size_t slots() const;  // numbers in use, erased entries included
  size_t size() const;   // live entries
  // Calls `visit` with the number and name of every live entry, in name
  // order (bytewise, as Snapshot's). The names are sorted on disk when
  // they are not in order already.
  void each_in_name_order(const std::function<void(uint32_t number, std::string_view name)>& visit) const;
  // The same for the entries `numbers` (live or erased, each given once).
  void each_in_name_order(const std::vector<uint32_t>& numbers,
                          const std::function<void(uint32_t number, std::string_view name)>& visit) const;
  Snapshot to_snapshot() const;
  static SnapshotTable from_snapshot(const Snapshot& snapshot);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The entries an incremental plan packs, as roots of the tar stream writer:
// each stored alone, named as the snapshot names it.
class IncrementalPlan;
class PlannedRoots : public RootSource {
 public:
  explicit PlannedRoots(const IncrementalPlan& plan) : plan_(plan) {}
  size_t size() const override;
  TarRoot at(size_t index) const override;

 private:
  const IncrementalPlan& plan_;
};

class IncrementalPlan {
 public:
  SnapshotTable snapshot;             // the tree as walked, to be saved after a successful pack
  std::vector<std::string> deleted;   // names of the old snapshot missing from the tree, in name order

  // New or changed entries in walk order.
  PlannedRoots roots() const { return PlannedRoots(*this); }

 private:
  friend class PlannedRoots;
  friend class Planner;
  std::filesystem::path input_;
  std::string root_name_;
  std::vector<uint32_t> changed_;  // snapshot numbers of the roots, in walk order
  // Roots whose path below the input is not their name's (a name made
  // valid UTF-8), by position in changed_.
  std::unordered_map<size_t, std::string> raw_paths_;
};

// The snapshot's JSON text (no final line feed).
std::string snapshot_to_json(const Snapshot& snapshot);
// Parses a snapshot text. Throws CoreError(Serialization) with the reader's
// message and position.
Snapshot snapshot_from_json(std::string_view text);
SnapshotTable snapshot_table_from_json(std::string_view text);

// Reads the snapshot at `path` a piece at a time (the text is never held
// whole). A missing or empty (zero-byte) file is an empty snapshot; any
// other read failure throws CoreError(Io), a malformed text
// CoreError(Serialization).
SnapshotTable load_snapshot_table(const std::filesystem::path& path);
Snapshot load_snapshot(const std::filesystem::path& path);

// Compares the tree at `input` with the snapshot at `snapshot_path`. The
// input is walked as the tar stream writer walks a single root named
// root_member_name(input), exclude globs not applied; directories are neither
// recorded nor packed. Walk and metadata errors throw CoreError(InvalidData).
IncrementalPlan plan_incremental(const std::filesystem::path& input,
                                 const std::filesystem::path& snapshot_path);

// Writes `snapshot` to `path`, replacing the file whole. The text goes to a
// new file beside it, written as it is made, flushed to disk and renamed
// over the old one, so a failure (a full disk, say) leaves the previous
// snapshot intact. An existing file keeps its permission bits; a symbolic
// link at `path` is followed. Throws CoreError(Io).
void save_snapshot(const std::filesystem::path& path, const SnapshotTable& snapshot);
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
