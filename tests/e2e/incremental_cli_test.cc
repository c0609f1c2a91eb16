// zu pack -g and zu unpack --incremental through the built binary: a chain
// of incremental archives restores the final tree, and a failed pack leaves
// the snapshot alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace zu {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::run_shell;
using test::run_zu;
using test::RunResult;
using test::TempDir;
using test::tree_of;
using test::write_file;

// Writes `content` and gives the file a modification second of its own, so
// that changes never hide inside one second.
void write_at(const fs::path& p, const std::string& content, time_t sec) {
  write_file(p, content);
  timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::string manifest_of(const fs::path& archive) {
  RunResult r = run_shell("tar -xOf '" + archive.string() + "' .zu/manifest.json");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"merkle_root\""), std::string::npos) << r.out;
  return r.out;
}

// Member names of the archived tree, the archive's own ".zu/" members left out.
std::vector<std::string> payload_members(const fs::path& archive) {
  RunResult r = run_shell("tar -tf '" + archive.string() + "'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string& listing = r.out;
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    std::string name = listing.substr(pos, end - pos);
    pos = end + 1;
    if (!name.starts_with(".zu/")) names.push_back(name);
  }
  return names;
}

void expect_ok(const RunResult& r) { EXPECT_EQ(r.exit_code, 0) << r.err; }

TEST(IncrementalCli, ChainOfArchivesRestoresTheFinalTree) {
  TempDir tmp;
  const fs::path src = tmp / "src";
  const std::string snap = (tmp / "snap.json").string();
  auto pack = [&](const std::string& name) {
    expect_ok(run_zu({"pack", src.string(), (tmp / name).string(), "-g", snap}));
  };

  write_at(src / "a.txt", "one", 1000);
  write_at(src / "keep.txt", "keep", 1000);
  write_at(src / "d" / "b.txt", "bee", 1000);
  write_at(src / "d" / "e" / "c.txt", "sea", 1000);
  fs::create_symlink("a.txt", src / "link");
  pack("1.zu");
  EXPECT_TRUE(fs::exists(snap));
  EXPECT_EQ(payload_members(tmp / "1.zu").size(), 5u);  // no directory members
  EXPECT_EQ(manifest_of(tmp / "1.zu").find("\"incremental\""), std::string::npos);

  // Nothing changed: no members, no deletions.
  pack("same.zu");
  EXPECT_TRUE(payload_members(tmp / "same.zu").empty());
  EXPECT_EQ(manifest_of(tmp / "same.zu").find("\"incremental\""), std::string::npos);

  write_at(src / "a.txt", "one-two", 2000);
  write_at(src / "d" / "new.txt", "new", 2000);
  fs::remove(src / "d" / "e" / "c.txt");
  fs::remove(src / "link");
  fs::create_symlink("keep.txt", src / "link");
  timespec later[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "link").c_str(), later, AT_SYMLINK_NOFOLLOW), 0);
  pack("2.zu");
  EXPECT_NE(manifest_of(tmp / "2.zu").find("\"src/d/e/c.txt\""), std::string::npos);

  fs::remove(src / "a.txt");
  write_at(src / "keep.txt", "KEEP", 3000);
  write_at(src / "d" / "e" / "z.txt", "zed", 3000);
  // A file that becomes a directory.
  fs::remove(src / "d" / "b.txt");
  write_at(src / "d" / "b.txt" / "inner", "in", 3000);
  pack("3.zu");
  const std::string m3 = manifest_of(tmp / "3.zu");
  EXPECT_NE(m3.find("\"deleted\": [\n      \"src/a.txt\",\n      \"src/d/b.txt\"\n    ]"),
            std::string::npos)
      << m3;

  const fs::path dest = tmp / "dest";
  expect_ok(run_zu({"unpack", (tmp / "1.zu").string(), dest.string()}));
  for (const char* name : {"same.zu", "2.zu", "3.zu"}) {
    expect_ok(run_zu({"unpack", (tmp / name).string(), dest.string(), "--incremental"}));
  }
  EXPECT_EQ(tree_of(dest / "src"), tree_of(src));

  // Without --incremental the deletions stay unapplied.
  const fs::path plain = tmp / "plain";
  for (const char* name : {"1.zu", "2.zu"}) {
    expect_ok(run_zu({"unpack", (tmp / name).string(), plain.string()}));
  }
  EXPECT_EQ(read_text(plain / "src" / "d" / "e" / "c.txt"), "sea");
  EXPECT_EQ(read_text(plain / "src" / "a.txt"), "one-two");
}

TEST(IncrementalCli, FailedPackLeavesTheSnapshotAlone) {
  TempDir tmp;
  write_at(tmp / "src" / "a.txt", "a", 1000);
  const fs::path snap = tmp / "snap.json";
  const std::string old = "{\n  \"entries\": {\n    \"src/gone\": [5, 1]\n  }\n}";
  write_file(snap, old);

  // The archive cannot be written: the snapshot keeps the old state.
  RunResult r = run_zu({"pack", (tmp / "src").string(), (tmp / "no" / "out.zu").string(), "-g",
                        snap.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(read_text(snap), old);

  // A malformed snapshot stops the pack before anything is written.
  write_file(snap, "{\"entries\": {\"src/a.txt\": {\"size\": 1}}}");
  r = run_zu({"pack", (tmp / "src").string(), (tmp / "out.zu").string(), "-g", snap.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: serialization error: missing field `mtime` at line 1", 0), 0u)
      << r.err;
  EXPECT_FALSE(fs::exists(tmp / "out.zu"));
}

}  // namespace
}  // namespace zu
