// The listed-incremental snapshot: its file, the change plan and deletions.
#include "zu/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <system_error>

#include "tar_stream/beneath.h"
#include "tar_stream/name_sort.h"
#include "tar_stream/name_store.h"
#include "tar_stream/text_spool.h"
#include "tar_stream/walk.h"
#include "zu/error.h"
#include "zu/extract.h"
#include "zu/file_util.h"
#include "zu/json.h"
#include "zu/name_set.h"
#include "zu/utf8.h"

namespace zu {
namespace fs = std::filesystem;

namespace {

const JsonField kSnapshotFields[] = {{"entries", JsonNeed::Required}};
const JsonField kEntryFields[] = {{"mtime", JsonNeed::Required}, {"size", JsonNeed::Required}};

SnapEntry read_entry(JsonReader& r) {
  SnapEntry entry;
  json_read_record(r, "struct SnapEntry", kEntryFields, true, [&](size_t field) {
    if (field == 0) entry.mtime = r.read_i64();
    else entry.size = r.read_u64();
  });
  return entry;
}

// Reads a whole snapshot text into `table`, entry by entry.
void read_snapshot(JsonReader& r, SnapshotTable& table) {
  json_read_record(r, "struct Snapshot", kSnapshotFields, true, [&](size_t) {
    r.begin_object();
    std::string name;
    // A name given twice keeps its last entry, as for any map.
    while (r.next_key(name)) table.set(name, read_entry(r));
    r.end_object();
  });
  r.finish();
}

// Writes the snapshot text in the shared indented layout, in pieces, the
// entries given in name order.
class SnapshotText {
 public:
  explicit SnapshotText(const std::function<void(std::string_view)>& write) : write_(write) {}

  void add(std::string_view name, SnapEntry entry) {
    out_ += any_ ? ",\n    " : "\n    ";
    any_ = true;
    json_append_quoted(out_, name);
    out_ += ": {\n      \"mtime\": ";
    out_ += std::to_string(entry.mtime);
    out_ += ",\n      \"size\": ";
    out_ += std::to_string(entry.size);
    out_ += "\n    }";
    if (out_.size() >= kPiece) {
      write_(out_);
      out_.clear();
    }
  }

  void finish() {
    out_ += any_ ? "\n  }\n}" : "}\n}";
    write_(out_);
  }

 private:
  static constexpr size_t kPiece = 65536;
  const std::function<void(std::string_view)>& write_;
  std::string out_ = "{\n  \"entries\": {";
  bool any_ = false;
};

void write_table_text(const SnapshotTable& table, const std::function<void(std::string_view)>& write) {
  SnapshotText text(write);
  table.each_in_name_order([&](uint32_t number, std::string_view name) { text.add(name, table.entry(number)); });
  text.finish();
}

void write_map_text(const Snapshot& snapshot, const std::function<void(std::string_view)>& write) {
  SnapshotText text(write);
  for (const auto& [name, entry] : snapshot.entries) text.add(name, entry);
  text.finish();
}

}  // namespace

// ---------------------------------------------------------------------------
// SnapshotTable

struct SnapshotTable::Impl {
  // 32 bytes an entry; its name lies in `names`.
  struct Record {
    int64_t mtime;
    uint64_t size;
    uint64_t name;  // where in `names`; kErased set when erased
    uint64_t hash;  // of the name, keyed
  };
  static constexpr uint64_t kErased = uint64_t{1} << 63;


  mutable TextSpool names;
  ChunkedArray<Record> records;
  // Open addressing: entry number + 1, 0 for a free slot; a power of two
  // long, at most three quarters full.
  // Dropped once a walk is over (see drop_index), built again when needed.
  mutable std::vector<uint32_t> index;
  size_t live = 0;
  // Names are found by a hash keyed afresh for every table and confirmed by
  // reading them back, so names chosen to collide cost no more than others.
  NameHasher hash;
  uint64_t at(size_t number) const { return records[number].name & ~kErased; }

  // The number of `name` (whose hash is `h`), erased or not.
  std::optional<size_t> lookup(std::string_view name, uint64_t h) const {
    if (index.empty()) {
      if (records.size() == 0) return std::nullopt;
      rebuild(records.size());
    }
    const size_t mask = index.size() - 1;
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
      const uint32_t v = index[slot];
      if (v == 0) return std::nullopt;
      if (records[v - 1].hash == h && names.holds(at(v - 1), name)) return v - 1;
    }
  }

  void rebuild(size_t count) const {
    size_t slots = 1024;
    while (count * 4 > slots * 3) slots *= 2;
    index.assign(slots, 0);
    for (size_t n = 0; n < count; ++n) place(n);
  }

  void place(size_t number) const {
    const size_t mask = index.size() - 1;
    size_t slot = records[number].hash & mask;
    while (index[slot] != 0) slot = (slot + 1) & mask;
    index[slot] = static_cast<uint32_t>(number + 1);
  }

  size_t add(std::string_view name, SnapEntry entry, uint64_t h) {
    if (records.size() >= UINT32_MAX - 1) {
      throw CoreError::invalid_data("snapshot: more than " + std::to_string(UINT32_MAX - 1) + " entries");
    }
    const size_t number = records.size();
    records.push_back({entry.mtime, entry.size, names.add(name), h});
    if ((number + 1) * 4 > index.size() * 3) {
      rebuild(number + 1);
    } else {
      place(number);
    }
    ++live;
    return number;
  }

  // Hands `visit` the entries that `each` gives, in name order: read back
  // in the order given, and sorted on disk unless they come in order.
  void in_name_order(const std::function<void(const std::function<void(uint32_t)>&)>& each,
                     const std::function<void(uint32_t, std::string_view)>& visit) const {
    // A table read from a file written in name order is in order already.
    bool ascending = true;
    std::string previous;
    std::string current;
    each([&](uint32_t n) {
      if (!ascending) return;
      current = names.text(at(n));
      ascending = previous <= current;
      previous.swap(current);
    });
    if (ascending) {
      each([&](uint32_t n) { visit(n, names.text(at(n))); });
      return;
    }
    NameSorter sorter;
    each([&](uint32_t n) { sorter.add(names.text(at(n)), n); });
    sorter.finish([&](std::string_view name, uint32_t n) { visit(n, name); });
  }
};

SnapshotTable::SnapshotTable() : impl_(std::make_unique<Impl>()) {}
SnapshotTable::~SnapshotTable() = default;
SnapshotTable::SnapshotTable(SnapshotTable&&) noexcept = default;
SnapshotTable& SnapshotTable::operator=(SnapshotTable&&) noexcept = default;

size_t SnapshotTable::set(std::string_view name, SnapEntry entry) {
  const uint64_t h = impl_->hash(name);
  if (std::optional<size_t> number = impl_->lookup(name, h)) {
    Impl::Record& r = impl_->records[*number];
    if (r.name & Impl::kErased) {
      r.name &= ~Impl::kErased;
      ++impl_->live;
    }
    r.mtime = entry.mtime;
    r.size = entry.size;
    return *number;
  }
  return impl_->add(name, entry, h);
}

std::optional<size_t> SnapshotTable::find(std::string_view name) const {
  std::optional<size_t> number = impl_->lookup(name, impl_->hash(name));
  if (number && !live(*number)) return std::nullopt;
  return number;
}

SnapEntry SnapshotTable::entry(size_t index) const {
  const Impl::Record& r = impl_->records[index];
  return {r.mtime, r.size};
}

void SnapshotTable::set_entry(size_t index, SnapEntry entry) {
  Impl::Record& r = impl_->records[index];
  r.mtime = entry.mtime;
  r.size = entry.size;
}

std::string SnapshotTable::name(size_t index) const { return impl_->names.text(impl_->at(index)); }

void SnapshotTable::erase(size_t index) {
  Impl::Record& r = impl_->records[index];
  if (r.name & Impl::kErased) return;
  r.name |= Impl::kErased;
  --impl_->live;
}

void SnapshotTable::drop_index() { std::vector<uint32_t>().swap(impl_->index); }

bool SnapshotTable::live(size_t index) const { return (impl_->records[index].name & Impl::kErased) == 0; }
size_t SnapshotTable::slots() const { return impl_->records.size(); }
size_t SnapshotTable::size() const { return impl_->live; }

void SnapshotTable::each_in_name_order(const std::function<void(uint32_t, std::string_view)>& visit) const {
  impl_->in_name_order(
      [&](const std::function<void(uint32_t)>& take) {
        for (size_t n = 0; n < impl_->records.size(); ++n) {
          if (live(n)) take(static_cast<uint32_t>(n));
        }
      },
      visit);
}

void SnapshotTable::each_in_name_order(const std::vector<uint32_t>& numbers,
                                       const std::function<void(uint32_t, std::string_view)>& visit) const {
  impl_->in_name_order(
      [&](const std::function<void(uint32_t)>& take) {
        for (uint32_t n : numbers) take(n);
      },
      visit);
}

Snapshot SnapshotTable::to_snapshot() const {
  Snapshot out;
  for (size_t n = 0; n < impl_->records.size(); ++n) {
    if (live(n)) out.entries.emplace(name(n), entry(n));
  }
  return out;
}

SnapshotTable SnapshotTable::from_snapshot(const Snapshot& snapshot) {
  SnapshotTable table;
  for (const auto& [name, entry] : snapshot.entries) table.set(name, entry);
  return table;
}

// ---------------------------------------------------------------------------
// The plan

size_t PlannedRoots::size() const { return plan_.changed_.size(); }

TarRoot PlannedRoots::at(size_t position) const {
  std::string name = plan_.snapshot.name(plan_.changed_[position]);
  std::string below;
  if (auto raw = plan_.raw_paths_.find(position); raw != plan_.raw_paths_.end()) {
    below = raw->second;
  } else if (name.size() > plan_.root_name_.size()) {
    below = name.substr(plan_.root_name_.size() + 1);
  }
  fs::path path = below.empty() ? plan_.input_ : plan_.input_ / below;
  return TarRoot{std::move(path), std::move(name), false};
}

// Walks one input as the tar stream writer walks a root and compares every
// non-directory entry with the old snapshot, which the plan's table holds
// at first and which becomes the new one in place: entries the walk meets
// take their new values, new names are added, and the old names it does not
// meet are erased at the end.
class Planner {
 public:
  Planner(const fs::path& input, SnapshotTable old) {
    plan_.snapshot = std::move(old);
    plan_.input_ = input;
    plan_.root_name_ = root_member_name(input);
    old_count_ = plan_.snapshot.slots();
    seen_.assign(old_count_, false);
  }

  void visit(const fs::path& disk, const std::string& rel, bool is_root) {
    const std::string name = rel.empty() ? plan_.root_name_ : plan_.root_name_ + "/" + utf8_lossy(rel);
    struct stat st {};
    if (::lstat(disk.c_str(), &st) != 0) throw walk_error(disk, errno);
    if (!S_ISDIR(st.st_mode)) {
      record(name, rel, {modified_unix(st), S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0});
    }
    if (!walk_descends(disk, st.st_mode, is_root)) return;
    for (const std::string& child : list_directory(disk)) {
      visit(disk / child, rel.empty() ? child : rel + "/" + child, false);
    }
  }

  IncrementalPlan finish() {
    SnapshotTable& table = plan_.snapshot;
    std::vector<uint32_t> gone;
    for (size_t n = 0; n < old_count_; ++n) {
      if (!seen_[n]) gone.push_back(static_cast<uint32_t>(n));
    }
    // Deleted names in name order: the old snapshot's order.
    table.each_in_name_order(gone, [&](uint32_t, std::string_view name) { plan_.deleted.emplace_back(name); });
    for (uint32_t n : gone) table.erase(n);
    // Nothing looks names up while the archive is written.
    table.drop_index();
    plan_.changed_.shrink_to_fit();
    return std::move(plan_);
  }

 private:
  void record(const std::string& name, const std::string& rel, SnapEntry entry) {
    SnapshotTable& table = plan_.snapshot;
    const std::optional<size_t> found = table.find(name);
    size_t number = 0;
    bool changed = true;
    if (!found) {
      number = table.set(name, entry);
    } else {
      number = *found;
      if (number < old_count_) {
        // Compared with the old snapshot's entry even when the name comes a
        // second time (two names made valid UTF-8 alike).
        SnapEntry old = table.entry(number);
        if (auto kept = overwritten_.find(number); kept != overwritten_.end()) {
          old = kept->second;
        } else if (old != entry && name.find(kReplacementCharacter) != std::string::npos) {
          // Only names made valid UTF-8 (each byte that was not became
          // U+FFFD) can come out of a walk twice.
          overwritten_.emplace(number, old);
        }
        seen_[number] = true;
        changed = old != entry;
      }
      table.set_entry(number, entry);
    }
    if (!changed) return;
    if (!rel.empty() && name.compare(plan_.root_name_.size() + 1, std::string::npos, rel) != 0) {
      plan_.raw_paths_.emplace(plan_.changed_.size(), rel);
    }
    plan_.changed_.push_back(static_cast<uint32_t>(number));
  }

  IncrementalPlan plan_;
  size_t old_count_ = 0;
  std::vector<bool> seen_;  // by entry number of the old snapshot
  // Old entries replaced by a name that may come again.
  std::unordered_map<size_t, SnapEntry> overwritten_;
};

std::string snapshot_to_json(const Snapshot& snapshot) {
  std::string text;
  write_map_text(snapshot, [&](std::string_view piece) { text.append(piece); });
  return text;
}

SnapshotTable snapshot_table_from_json(std::string_view text) {
  SnapshotTable table;
  JsonReader r(text);
  read_snapshot(r, table);
  return table;
}

Snapshot snapshot_from_json(std::string_view text) { return snapshot_table_from_json(text).to_snapshot(); }

SnapshotTable load_snapshot_table(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw CoreError::io_errno(errno);
  }
  UniqueFd owner(fd);
  // The first piece tells an empty file from a text.
  std::string first(65536, '\0');
  first.resize(read_full(fd, first.data(), first.size()));
  if (first.empty()) return {};
  size_t handed = 0;
  JsonReader r([&](char* buf, size_t size) -> size_t {
    if (handed < first.size()) {
      const size_t n = std::min(size, first.size() - handed);
      std::memcpy(buf, first.data() + handed, n);
      handed += n;
      if (handed == first.size()) std::string().swap(first);
      return n;
    }
    return read_full(fd, buf, size);
  });
  SnapshotTable table;
  read_snapshot(r, table);
  return table;
}

Snapshot load_snapshot(const fs::path& path) { return load_snapshot_table(path).to_snapshot(); }

IncrementalPlan plan_incremental(const fs::path& input, const fs::path& snapshot_path) {
  Planner planner(input, load_snapshot_table(snapshot_path));
  planner.visit(input, std::string(), true);
  return planner.finish();
}

void save_snapshot(const fs::path& path, const SnapshotTable& snapshot) {
  // A snapshot kept behind a symbolic link stays there (the helper follows
  // the link); a failed save leaves the previous snapshot as it was.
  replace_file_atomically(path, [&](const auto& write) { write_table_text(snapshot, write); });
}

void save_snapshot(const fs::path& path, const Snapshot& snapshot) {
  replace_file_atomically(path, [&](const auto& write) { write_map_text(snapshot, write); });
}

void apply_deletions(const fs::path& destination, const std::vector<std::string>& deleted) {
  std::optional<BeneathWalker> walker;
  try {
    walker.emplace(destination);
  } catch (const CoreError&) {
    return;
  }
  for (const std::string& name : deleted) {
    if (!safe_join(destination, name)) continue;
    // The directory of the name is reached below the destination through
    // no symbolic link, and the name itself is never followed.
    const NameParts parts = split_member_name(name);
    int dirfd = -1;
    try {
      dirfd = walker->reach(std::span<const std::string_view>(parts.parts).first(parts.parts.size() - 1), false);
    } catch (const std::exception&) {
      continue;
    }
    (void)remove_tree_at(dirfd, std::string(parts.parts.back()));
  }
}

}  // namespace zu
