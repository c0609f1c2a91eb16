// The listed-incremental snapshot: its file, the change plan and deletions.
#include "zu/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tar_stream/beneath.h"
#include "tar_stream/walk.h"
#include "zu/error.h"
#include "zu/extract.h"
#include "zu/file_util.h"
#include "zu/json.h"
#include "zu/utf8.h"

namespace zu {
namespace fs = std::filesystem;

namespace {

const JsonField kSnapshotFields[] = {{"entries", JsonNeed::Required}};
const JsonField kEntryFields[] = {{"mtime", JsonNeed::Required}, {"size", JsonNeed::Required}};

SnapEntry read_entry(const JsonValue& v) {
  SnapEntry entry;
  json_read_record(v, "struct SnapEntry", kEntryFields, true,
                   [&](size_t field, const JsonValue& value) {
                     if (field == 0) entry.mtime = json_i64(value);
                     else entry.size = json_u64(value);
                   });
  return entry;
}

// Walks one input as the tar stream writer walks a root and compares every
// non-directory entry with the old snapshot.
class Planner {
 public:
  Planner(std::string root_name, const Snapshot& old) : root_name_(std::move(root_name)), old_(old) {}

  void visit(const fs::path& disk, const std::string& rel, bool is_root) {
    const std::string name = rel.empty() ? root_name_ : root_name_ + "/" + utf8_lossy(rel);
    struct stat st {};
    if (::lstat(disk.c_str(), &st) != 0) throw walk_error(disk, errno);
    if (!S_ISDIR(st.st_mode)) {
      SnapEntry entry{modified_unix(st), S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0};
      auto old = old_.entries.find(name);
      if (old == old_.entries.end() || old->second != entry) plan_.roots.push_back({disk, name, false});
      plan_.snapshot.entries.insert_or_assign(name, entry);
    }
    if (!walk_descends(disk, st.st_mode, is_root)) return;
    for (const std::string& child : list_directory(disk)) {
      visit(disk / child, rel.empty() ? child : rel + "/" + child, false);
    }
  }

  IncrementalPlan finish() {
    for (const auto& [name, entry] : old_.entries) {
      if (!plan_.snapshot.entries.contains(name)) plan_.deleted.push_back(name);
    }
    return std::move(plan_);
  }

 private:
  std::string root_name_;
  const Snapshot& old_;
  IncrementalPlan plan_;
};

}  // namespace

std::string snapshot_to_json(const Snapshot& snapshot) {
  JsonWriter w;
  w.begin_object();
  w.key("entries");
  w.begin_object();
  for (const auto& [name, entry] : snapshot.entries) {
    w.key(name);
    w.begin_object();
    w.key("mtime");
    w.write_int(entry.mtime);
    w.key("size");
    w.write_uint(entry.size);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

Snapshot snapshot_from_json(std::string_view text) {
  const JsonValue root = json_parse(text);
  Snapshot snapshot;
  json_read_record(root, "struct Snapshot", kSnapshotFields, true,
                   [&](size_t, const JsonValue& value) {
                     // A name given twice keeps its last entry, as for any map.
                     for (const JsonMember& m : json_object(value)) {
                       snapshot.entries.insert_or_assign(m.key, read_entry(m.value));
                     }
                   });
  return snapshot;
}

Snapshot load_snapshot(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw CoreError::io_errno(errno);
  }
  UniqueFd owner(fd);
  std::string text;
  char buf[65536];
  for (;;) {
    size_t n = read_full(fd, buf, sizeof buf);
    text.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (text.empty()) return {};
  return snapshot_from_json(text);
}

IncrementalPlan plan_incremental(const fs::path& input, const fs::path& snapshot_path) {
  const Snapshot old = load_snapshot(snapshot_path);
  Planner planner(root_member_name(input), old);
  planner.visit(input, std::string(), true);
  return planner.finish();
}

void save_snapshot(const fs::path& path, const Snapshot& snapshot) {
  // A snapshot kept behind a symbolic link stays there (the helper follows
  // the link); a failed save leaves the previous snapshot as it was.
  replace_file_atomically(path, snapshot_to_json(snapshot));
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
