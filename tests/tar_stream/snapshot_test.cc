// Incremental snapshots: what a run packs and records as deleted, the
// snapshot file's text and its errors, replacing the file safely, and
// applying deletions without leaving the destination.
#include "zu/snapshot.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"
#include "zu/byte_sink.h"
#include "zu/error.h"
#include "zu/json.h"

namespace zu {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_file;

std::set<std::string> root_names(const IncrementalPlan& plan) {
  std::set<std::string> names;
  const PlannedRoots roots = plan.roots();
  for (size_t i = 0; i < roots.size(); ++i) names.insert(roots.at(i).name);
  return names;
}

// Sets the modification time of `p` (not following links) to `sec`.`nsec`.
void set_mtime(const fs::path& p, time_t sec, long nsec = 0) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// photos/ holding a.jpg, sub/b.jpg, an empty directory, a link to sub and
// a FIFO.
struct PhotoTree {
  TempDir tmp;
  fs::path input = tmp / "photos";
  fs::path snap = tmp / "snap.json";

  PhotoTree() {
    write_file(input / "a.jpg", "aaaa");
    write_file(input / "sub" / "b.jpg", "bbbbbbbb");
    fs::create_directories(input / "empty");
    fs::create_symlink("sub", input / "link");  // not followed
    EXPECT_EQ(::mkfifo((input / "fifo").c_str(), 0644), 0);
    set_mtime(input / "a.jpg", 1700000000);
    set_mtime(input / "sub" / "b.jpg", 1700000100);
  }

  IncrementalPlan run() {
    IncrementalPlan plan = plan_incremental(input, snap);
    save_snapshot(snap, plan.snapshot);
    return plan;
  }
};

TEST(PlanIncremental, FirstRunPacksEveryNonDirectoryAndRecordsIt) {
  PhotoTree t;
  IncrementalPlan plan = t.run();
  EXPECT_EQ(root_names(plan), (std::set<std::string>{"photos/a.jpg", "photos/sub/b.jpg",
                                                     "photos/link", "photos/fifo"}));
  for (size_t i = 0; i < plan.roots().size(); ++i) {
    const TarRoot r = plan.roots().at(i);
    EXPECT_EQ(r.path, t.input / r.name.substr(std::string("photos/").size()));
    EXPECT_FALSE(r.descend);
  }
  EXPECT_TRUE(plan.deleted.empty());
  const Snapshot snapshot = plan.snapshot.to_snapshot();
  ASSERT_EQ(snapshot.entries.size(), 4u);
  EXPECT_EQ(snapshot.entries.at("photos/a.jpg"), (SnapEntry{1700000000, 4}));
  EXPECT_EQ(snapshot.entries.at("photos/sub/b.jpg"), (SnapEntry{1700000100, 8}));
  EXPECT_EQ(snapshot.entries.at("photos/link").size, 0u);  // the link, not its target
  EXPECT_EQ(snapshot.entries.at("photos/fifo").size, 0u);
  EXPECT_EQ(load_snapshot(t.snap), snapshot);
}

TEST(PlanIncremental, UnchangedTreePacksNothing) {
  PhotoTree t;
  IncrementalPlan first = t.run();
  IncrementalPlan second = t.run();
  EXPECT_EQ(second.roots().size(), 0u);
  EXPECT_TRUE(second.deleted.empty());
  EXPECT_EQ(second.snapshot.to_snapshot(), first.snapshot.to_snapshot());
}

TEST(PlanIncremental, EmptySnapshotFileActsLikeMissingOne) {
  PhotoTree t;
  write_file(t.snap, "");
  EXPECT_EQ(plan_incremental(t.input, t.snap).roots().size(), 4u);
}

TEST(PlanIncremental, ChangeIsJudgedBySecondAndSize) {
  PhotoTree t;
  t.run();
  // Touched: new second, same size.
  set_mtime(t.input / "a.jpg", 1700000001);
  // Rewritten with the same size within the same second: not noticed.
  write_file(t.input / "sub" / "b.jpg", "BBBBBBBB");
  set_mtime(t.input / "sub" / "b.jpg", 1700000100, 999999999);
  // New name.
  write_file(t.input / "grown", "x");
  set_mtime(t.input / "grown", 1700000000);
  IncrementalPlan plan = t.run();
  // Same second, new size.
  write_file(t.input / "grown", "xy");
  set_mtime(t.input / "grown", 1700000000);
  EXPECT_EQ(root_names(plan), (std::set<std::string>{"photos/a.jpg", "photos/grown"}));
  EXPECT_EQ(root_names(t.run()), (std::set<std::string>{"photos/grown"}));
}

TEST(PlanIncremental, TimesBefore1970AreRecordedAsZero) {
  TempDir tmp;
  write_file(tmp / "old", "x");
  set_mtime(tmp / "old", -86400);
  IncrementalPlan plan = plan_incremental(tmp / "old", tmp / "snap");
  // A single file is named by the root name alone.
  ASSERT_EQ(root_names(plan), (std::set<std::string>{"old"}));
  EXPECT_EQ(plan.snapshot.to_snapshot().entries.at("old"), (SnapEntry{0, 1}));
}

TEST(PlanIncremental, VanishedNamesAreDeletedButExcludedFilesAreNot) {
  PhotoTree t;
  write_file(t.input / "cache.tmp", "scratch");
  // The first pack excludes *.tmp: the file is recorded, never archived.
  IncrementalPlan first = t.run();
  std::vector<uint8_t> stream;
  VectorSink sink(stream);
  TarStreamOptions options;
  options.exclude = {"*.tmp"};
  options.collect_inventory = true;
  TarStreamResult written = write_tar_stream(first.roots(), sink, options);
  std::set<std::string> members;
  for (const InventoryEntry& e : *written.inventory) members.insert(e.path);
  EXPECT_EQ(members, (std::set<std::string>{"photos/a.jpg", "photos/sub/b.jpg", "photos/link",
                                            "photos/fifo"}));
  EXPECT_TRUE(first.snapshot.find("photos/cache.tmp"));

  fs::remove(t.input / "a.jpg");
  fs::remove_all(t.input / "sub");
  IncrementalPlan second = t.run();
  EXPECT_EQ(second.roots().size(), 0u);
  EXPECT_EQ(second.deleted, (std::vector<std::string>{"photos/a.jpg", "photos/sub/b.jpg"}));
  EXPECT_FALSE(second.snapshot.find("photos/a.jpg"));
  EXPECT_EQ(second.snapshot.size(), 3u);
}

TEST(PlanIncremental, WalkAndSnapshotErrorsEndThePlan) {
  TempDir tmp;
  fs::create_directories(tmp / "in");
  try {
    plan_incremental(tmp / "missing", tmp / "snap");
    FAIL() << "no error";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Os);
    EXPECT_EQ(e.message(), (tmp / "missing").string() + ": No such file or directory (os error 2)");
  }
  // A snapshot path that cannot be read is not "missing".
  try {
    plan_incremental(tmp / "in", tmp / "in");
    FAIL() << "no error";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.message(), CoreError::io_errno(EISDIR).message());
  }
  write_file(tmp / "snap", "{\"entries\": {\"in/x\": {\"mtime\": 1}}}");
  EXPECT_THROW(plan_incremental(tmp / "in", tmp / "snap"), CoreError);
}

TEST(SnapshotJson, WrittenTextIsIndentedAndReadsBack) {
  Snapshot s;
  s.entries["d/b"] = {-5, 0};
  s.entries["d/a \"q\""] = {1700000000, 18446744073709551615u};
  const std::string text = snapshot_to_json(s);
  EXPECT_EQ(text,
            "{\n"
            "  \"entries\": {\n"
            "    \"d/a \\\"q\\\"\": {\n"
            "      \"mtime\": 1700000000,\n"
            "      \"size\": 18446744073709551615\n"
            "    },\n"
            "    \"d/b\": {\n"
            "      \"mtime\": -5,\n"
            "      \"size\": 0\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(snapshot_from_json(text), s);
  EXPECT_EQ(snapshot_to_json(Snapshot{}), "{\n  \"entries\": {}\n}");
}

TEST(SnapshotJson, RecordsMayBeArraysAndUnknownKeysAreSkipped) {
  Snapshot s = snapshot_from_json(
      R"([{"x/a": [3, 4], "x/b": {"size": 2, "extra": [1], "mtime": 1}}])");
  EXPECT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries.at("x/a"), (SnapEntry{3, 4}));
  EXPECT_EQ(s.entries.at("x/b"), (SnapEntry{1, 2}));
  s = snapshot_from_json(R"({"version": 2, "entries": {}})");
  EXPECT_TRUE(s.entries.empty());
  // 128 levels in all are still read.
  const std::string nested = std::string(127, '[') + std::string(127, ']');
  EXPECT_NO_THROW(snapshot_from_json("{\"x\": " + nested + ", \"entries\": {}}"));
}

TEST(SnapshotJson, MalformedTextsFailWithTheReadersMessage) {
  const std::string deep = "{\"x\": " + std::string(128, '[') + std::string(128, ']') + "}";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{}", "missing field `entries`"},
      {R"({"entries": {"a": {"size": 1}}})", "missing field `mtime`"},
      {R"({"entries": {"a": [1]}})", "invalid length 1, expected struct SnapEntry with 2 elements"},
      {R"({"entries": {"a": {"mtime": 1, "mtime": 2, "size": 0}}})", "duplicate field `mtime`"},
      {R"({"entries": {"a": {"mtime": 1, "size": -1}}})", "invalid value: integer `-1`, expected u64"},
      {R"({"entries": {"a": {"mtime": "1", "size": 0}}})", "invalid type: string \"1\", expected i64"},
      {R"({"entries": []})", "invalid type: sequence, expected a map"},
      {R"({"entries": {}, "entries": {}})", "duplicate field `entries`"},
      {R"([])", "invalid length 0, expected struct Snapshot with 1 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct Snapshot"},
      {"{\"entries\": {}", "EOF while parsing an object"},
      {" \n", "EOF while parsing a value"},
      {deep, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    try {
      snapshot_from_json(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const CoreError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Serialization) << c.text;
      // Where reading stopped is the JSON reader's business; the text
      // before it is what this record adds.
      const std::string& m = e.message();
      EXPECT_EQ(m.substr(0, m.find(" at line ")), c.message) << c.text;
      EXPECT_NE(m.find(" at line "), std::string::npos) << m;
    }
  }
}

TEST(PlanIncremental, NamesMadeValidAlikeAreComparedWithTheOldEntryAndKeepTheirOwnPath) {
  // Two file names that are not UTF-8 and become the same member name.
  TempDir tmp;
  const fs::path input = tmp / "r";
  write_file(input / "bad\xff", "same");
  write_file(input / "bad\xfe", "other!");
  set_mtime(input / "bad\xff", 1700000000);
  set_mtime(input / "bad\xfe", 1700000000);
  const std::string name = "r/bad\xEF\xBF\xBD";
  write_file(tmp / "snap", "{\"entries\": {\"" + name + "\": [1700000000, 4]}}");
  // Whichever the walk meets first, only the one that differs from the old
  // entry is packed, from its own path.
  IncrementalPlan plan = plan_incremental(input, tmp / "snap");
  ASSERT_EQ(plan.roots().size(), 1u);
  EXPECT_EQ(plan.roots().at(0).name, name);
  EXPECT_EQ(plan.roots().at(0).path, input / "bad\xfe");
  EXPECT_TRUE(plan.deleted.empty());
  EXPECT_EQ(plan.snapshot.size(), 1u);
}

// A snapshot text far longer than one piece of reading, with both record
// forms, any white space, names in no order and one name given twice.
TEST(SnapshotFile, ReadsEitherRecordFormAndWritesThePublishedOne) {
  TempDir tmp;
  Snapshot expected;
  std::vector<std::string> names = {"a", "a/b", "a/b/c", "a b", "a-", "a/\xC3\xA9", "a/z", "\xC3\xA9",
                                    "z", "q \"quoted\" \\ back", "tab\there", "deep/er/and/deeper/x"};
  for (int i = 0; i < 6000; ++i) names.push_back("d" + std::to_string(i % 37) + "/f" + std::to_string(i));
  std::string text = "{ \"version\" : [1, {\"x\": null}],\t\"entries\":{";
  for (size_t i = 0; i < names.size(); ++i) {
    // Written in a scrambled order: i * 7 walks every index once (7 is
    // prime to the count).
    const std::string& name = names[(i * 7) % names.size()];
    const SnapEntry entry{static_cast<int64_t>(i) - 5, i * 1000003u};
    expected.entries[name] = entry;
    std::string quoted;
    json_append_quoted(quoted, name);
    text += i ? ",\n  " : "";
    text += quoted + (i % 2 ? " : [" + std::to_string(entry.mtime) + " ,\r\n" + std::to_string(entry.size) + "]"
                            : ":{\"size\":" + std::to_string(entry.size) + ",\"mtime\":" + std::to_string(entry.mtime) + "}");
  }
  // Given again: the last record of a name counts.
  text += ", \"a/b\": [42, 43]}}\n";
  expected.entries["a/b"] = {42, 43};
  ASSERT_GT(text.size(), 3u * 65536);  // several pieces of reading
  write_file(tmp / "in.json", text);

  SnapshotTable table = load_snapshot_table(tmp / "in.json");
  EXPECT_EQ(table.size(), expected.entries.size());
  EXPECT_EQ(table.to_snapshot(), expected);

  // Written as objects in name order (bytewise), in the shared layout.
  JsonWriter w;
  w.begin_object();
  w.key("entries");
  w.begin_object();
  for (const auto& [name, entry] : expected.entries) {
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
  save_snapshot(tmp / "out.json", table);
  EXPECT_EQ(read_text(tmp / "out.json"), w.text());
  EXPECT_EQ(load_snapshot(tmp / "out.json"), expected);

  // A text cut anywhere fails with the reader's error, never a partial table.
  write_file(tmp / "cut.json", text.substr(0, 200000));
  EXPECT_THROW(load_snapshot_table(tmp / "cut.json"), CoreError);
}

// A walk of millions of files keeps one entry per file: the 32-byte row and
// its share of the index, the name itself on disk.
TEST(SnapshotTable, AnEntryCostsAFewTensOfBytes) {
  constexpr int kEntries = 200000;
  auto name_of = [](int i) { return "photos/2024/d" + std::to_string(i / 1000) + "/IMG_" + std::to_string(i) + ".jpg"; };
  // Heap in use, large blocks (mapped on their own) included.
  auto heap = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const size_t before = heap();
  SnapshotTable table;
  for (int i = 0; i < kEntries; ++i) table.set(name_of(i), {i, static_cast<uint64_t>(i) * 3});
  const double per_entry = static_cast<double>(heap() - before) / kEntries;
  EXPECT_LT(per_entry, 64.0);
  EXPECT_EQ(table.size(), static_cast<size_t>(kEntries));
  for (int i : {0, 999, 1000, 123456, kEntries - 1}) {
    ASSERT_TRUE(table.find(name_of(i))) << i;
    EXPECT_EQ(table.entry(*table.find(name_of(i))), (SnapEntry{i, static_cast<uint64_t>(i) * 3}));
    EXPECT_EQ(table.name(*table.find(name_of(i))), name_of(i));
  }
  EXPECT_FALSE(table.find("photos/2024/d1/IMG_999.jpg"));  // in another directory
  EXPECT_FALSE(table.find("photos/2024/d0/IMG_0.jp"));
  // Found again once the index is dropped.
  table.drop_index();
  EXPECT_TRUE(table.find(name_of(4242)));
}

// Names that part only far past their beginning, with "-", "/" and a byte
// above 0x7F where they part.
std::string long_name(int i) {
  static const char* const kParting[] = {"-", "/", "\xC3\xA9"};
  return "photos/" + std::string(200, 'x') + "/" + std::to_string(i % 97) + kParting[i % 3] + std::to_string(i);
}

// Each name of `numbers` in the order of each_in_name_order, with the mtime
// of its entry.
std::vector<std::pair<std::string, int64_t>> in_name_order(const SnapshotTable& table,
                                                           const std::vector<uint32_t>* numbers = nullptr) {
  std::vector<std::pair<std::string, int64_t>> out;
  const auto take = [&](uint32_t n, std::string_view name) { out.emplace_back(name, table.entry(n).mtime); };
  if (numbers) table.each_in_name_order(*numbers, take);
  else table.each_in_name_order(take);
  return out;
}

TEST(SnapshotTable, AnEntryCostsTheSameWhateverTheLengthOfItsName) {
  constexpr int kEntries = 200000;
  auto heap = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const size_t before = heap();
  SnapshotTable table;
  // In no order: 7919 is prime to the count, so i * 7919 visits every index.
  for (int k = 0; k < kEntries; ++k) {
    const int i = static_cast<int>((int64_t{k} * 7919) % kEntries);
    table.set(long_name(i), {i, 1});
  }
  const double per_entry = static_cast<double>(heap() - before) / kEntries;
  EXPECT_LT(per_entry, 64.0);  // names of 200-odd bytes
  for (int i : {0, 1, 2, 96, 97, 123456, kEntries - 1}) {
    ASSERT_TRUE(table.find(long_name(i))) << i;
    EXPECT_EQ(table.entry(*table.find(long_name(i))).mtime, i);
  }
  EXPECT_FALSE(table.find(long_name(5) + "0"));
  EXPECT_FALSE(table.find(long_name(kEntries)));

  // Several times the sorter's memory of names: saved in byte order after
  // a sort on disk.
  std::vector<std::pair<std::string, int64_t>> expected;
  for (int i = 0; i < kEntries; ++i) expected.emplace_back(long_name(i), i);
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(in_name_order(table) == expected);
}

TEST(SnapshotTable, ErasedAndRevivedEntriesWithOrWithoutATemporaryDirectory) {
  TempDir tmp;
  for (const char* dir : {"present", "missing"}) {
    SCOPED_TRACE(std::string("temporary directory ") + dir);
    if (std::string(dir) == "present") fs::create_directories(tmp / dir);
    test::ScopedEnv env("TMPDIR", (tmp / dir).string());
    constexpr int kEntries = 5000;
    SnapshotTable table;
    std::vector<uint32_t> numbers(kEntries);
    for (int k = kEntries - 1; k >= 0; --k) numbers[k] = static_cast<uint32_t>(table.set(long_name(k), {k, 0}));
    std::vector<uint32_t> erased;
    std::vector<std::pair<std::string, int64_t>> live;
    std::vector<std::pair<std::string, int64_t>> gone;
    for (int k = 0; k < kEntries; ++k) {
      if (k % 5 != 0) {
        live.emplace_back(long_name(k), k);
        continue;
      }
      table.erase(numbers[k]);
      if (k % 10 == 0) {
        // Set again: the same number, the new entry.
        EXPECT_EQ(table.set(long_name(k), {-k, 0}), numbers[k]);
        live.emplace_back(long_name(k), -k);
      } else {
        erased.push_back(numbers[k]);
        gone.emplace_back(long_name(k), k);
        EXPECT_FALSE(table.find(long_name(k)));
      }
    }
    std::sort(live.begin(), live.end());
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(table.size(), live.size());
    EXPECT_EQ(table.slots(), static_cast<size_t>(kEntries));
    EXPECT_TRUE(in_name_order(table) == live);
    EXPECT_TRUE(in_name_order(table, &erased) == gone);
    EXPECT_EQ(table.name(numbers[4321]), long_name(4321));
  }
  // The names' file has no name: nothing is left behind.
  EXPECT_TRUE(fs::is_empty(tmp / "present"));
}

TEST(SaveSnapshot, ReplacesTheFileKeepingItsModeAndLink) {
  TempDir tmp;
  Snapshot s;
  s.entries["r/x"] = {7, 9};
  write_file(tmp / "real.json", "old");
  ASSERT_EQ(::chmod((tmp / "real.json").c_str(), 0640), 0);
  fs::create_symlink("real.json", tmp / "snap.json");

  save_snapshot(tmp / "snap.json", s);
  EXPECT_TRUE(fs::is_symlink(tmp / "snap.json"));
  EXPECT_EQ(read_text(tmp / "real.json"), snapshot_to_json(s));
  EXPECT_EQ(fs::status(tmp / "real.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Nothing but the two names is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);

  EXPECT_THROW(save_snapshot(tmp / "no-dir" / "snap.json", s), CoreError);
}

TEST(SaveSnapshot, FailedWriteKeepsTheOldSnapshot) {
  TempDir tmp;
  const fs::path snap = tmp / "snap.json";
  write_file(snap, "{\n  \"entries\": {}\n}");
  Snapshot big;
  for (int i = 0; i < 200; ++i) big.entries["root/file" + std::to_string(i)] = {i, 1};

  // A file size limit makes the write fail part way, as a full disk would.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    save_snapshot(snap, big);
  } catch (const CoreError& e) {
    threw = e.kind() == ErrorKind::Io;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(threw);
  EXPECT_EQ(read_text(snap), "{\n  \"entries\": {}\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(ApplyDeletions, RemovesFilesAndTreesButNothingOutside) {
  TempDir tmp;
  const fs::path dest = tmp / "dest";
  const fs::path outside = tmp / "outside";
  write_file(dest / "r" / "gone.txt", "1");
  write_file(dest / "r" / "now-a-dir" / "deep" / "f", "2");
  write_file(dest / "r" / "kept.txt", "3");
  write_file(outside / "secret", "4");
  write_file(outside / "linked-dir" / "f", "5");
  write_file(tmp / "evil", "6");
  fs::create_symlink(outside, dest / "r" / "out");
  fs::create_symlink(outside / "linked-dir", dest / "r" / "dirlink");

  apply_deletions(dest, {
                            "r/gone.txt",
                            "r/now-a-dir",
                            "r/missing",      // ignored
                            "r/out/secret",   // through a link that leaves the destination
                            "../evil",        // refused by name
                            "r/../../evil",
                            "/" + (tmp / "evil").string().substr(1),
                            "r/dirlink",      // the link goes, not what it points to
                        });
  EXPECT_FALSE(fs::exists(dest / "r" / "gone.txt"));
  EXPECT_FALSE(fs::exists(dest / "r" / "now-a-dir"));
  EXPECT_FALSE(fs::is_symlink(dest / "r" / "dirlink"));
  EXPECT_TRUE(fs::exists(dest / "r" / "kept.txt"));
  EXPECT_TRUE(fs::exists(outside / "secret"));
  EXPECT_TRUE(fs::exists(outside / "linked-dir" / "f"));
  EXPECT_TRUE(fs::exists(tmp / "evil"));
  EXPECT_TRUE(fs::is_symlink(dest / "r" / "out"));

  // A destination that does not exist is not an error either.
  apply_deletions(tmp / "nowhere", {"r/gone.txt"});
}

}  // namespace
}  // namespace zu
