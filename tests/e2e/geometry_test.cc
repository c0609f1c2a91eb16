// zu pack --shards K+M through the built zu: any M shards of every group may
// be lost, one more may not; append keeps the geometry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "test_util.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string shard_name(int group, int shard) {
  char name[64];
  std::snprintf(name, sizeof name, ".zu/groups/%d/shard.%03d.bin", group, shard);
  return name;
}

// `n` bytes that do not compress.
std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(GeometryTest, AnyMShardsOfEachGroupMayBeLost) {
  TempDir dir;
  write_file(dir / "tree/noise.bin", noise(3000000, 4));
  write_file(dir / "tree/notes.txt", "notes\n");

  struct Case {
    int k, m;
  };
  for (const Case c : {Case{10, 2}, Case{8, 4}, Case{1, 1}}) {
    const std::string geometry = std::to_string(c.k) + "+" + std::to_string(c.m);
    SCOPED_TRACE(geometry);
    const fs::path archive = dir / (geometry + ".zu");
    RunResult packed = run_zu({"pack", (dir / "tree").string(), archive.string(), "--shards", geometry});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    const auto layout = layout_of(archive);
    ASSERT_TRUE(layout.contains(shard_name(0, c.k + c.m - 1)));
    ASSERT_FALSE(layout.contains(shard_name(0, c.k + c.m)));
    int groups = 0;
    while (layout.contains(shard_name(groups, 0))) ++groups;
    ASSERT_GE(groups, 2);

    // M shards of every group wiped, spread over data and parity, and the
    // payload too, so that only the parity code can bring the data back.
    std::string bytes = read_text(archive);
    const auto wipe = [&](const std::string& member) {
      const Placement& p = layout.at(member);
      std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(p.header + 512), p.size, '\x5a');
    };
    // Group g loses shards g, g+1, ... (mod K+M): data and parity alike.
    for (int g = 0; g < groups; ++g) {
      for (int i = 0; i < c.m; ++i) wipe(shard_name(g, (g + i) % (c.k + c.m)));
    }
    wipe("tree/noise.bin");
    const fs::path damaged = dir / (geometry + "-m.zu");
    write_file(damaged, bytes);
    const fs::path out = dir / (geometry + "-out");
    RunResult unpacked = run_zu({"unpack", damaged.string(), out.string()});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    EXPECT_EQ(tree_of(out / "tree"), tree_of(dir / "tree"));

    // One more in each group is more than the code holds (the whole
    // payload lost with it).
    for (int g = 0; g < groups; ++g) wipe(shard_name(g, (g + c.m) % (c.k + c.m)));
    wipe("tree/notes.txt");
    write_file(damaged, bytes);
    RunResult failed = run_zu({"unpack", damaged.string(), (dir / (geometry + "-none")).string()});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_FALSE(fs::exists(dir / (geometry + "-none") / "tree/noise.bin"));
  }

  // Appending keeps the archive's geometry.
  const fs::path archive = dir / "10+2.zu";
  write_file(dir / "more/new.txt", "new\n");
  ASSERT_EQ(run_zu({"append", archive.string(), (dir / "more").string()}).exit_code, 0);
  const auto layout = layout_of(archive);
  EXPECT_TRUE(layout.contains(shard_name(0, 11)));
  EXPECT_FALSE(layout.contains(shard_name(0, 12)));

  for (const char* bad : {"4", "0+2", "4+0", "200+57", "4+2+1", "a+b", "+2"}) {
    RunResult r = run_zu({"pack", (dir / "tree").string(), (dir / "x.zu").string(), "--shards", bad});
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_THAT(r.err, HasSubstr("--shards")) << bad;
  }
  RunResult dup = run_zu({"pack", (dir / "tree").string(), (dir / "x.zu").string(), "--shards", "4+2", "--duplicate"});
  EXPECT_EQ(dup.exit_code, 1);
  EXPECT_THAT(dup.err, HasSubstr("cannot be used with --duplicate"));
  EXPECT_FALSE(fs::exists(dir / "x.zu"));
}

// --compact leaves the inline payload out: plain tar tools see only the
// archive's own members, every zu reader restores from the shards, damage is
// repaired byte for byte, and sign and append keep the layout.
TEST(GeometryTest, CompactArchivesHoldNoPayload) {
  TempDir dir;
  write_file(dir / "tree/noise.bin", noise(700000, 9));
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  write_file(dir / "tree/sub/text.txt", text);
  const fs::path full = dir / "full.zu";
  const fs::path archive = dir / "compact.zu";
  ASSERT_EQ(run_zu({"pack", (dir / "tree").string(), full.string()}).exit_code, 0);
  RunResult packed = run_zu({"pack", (dir / "tree").string(), archive.string(), "--compact", "-v"});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  EXPECT_THAT(packed.out, HasSubstr(std::to_string(fs::file_size(archive)) + " bytes on disk (payload 0, protection "));
  EXPECT_THAT(run_zu({"stats", "-l", archive.string()}).out, HasSubstr("payload         : 0 bytes (compact: none inline)"));
  // The payload's bytes are gone (about the random file's size and more).
  EXPECT_LT(fs::file_size(archive) + 700000, fs::file_size(full));

  RunResult tar = run_shell("tar -tf " + archive.string());
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  std::istringstream names(tar.out);
  for (std::string name; std::getline(names, name);) EXPECT_EQ(name.rfind(".zu/", 0), 0u) << name;

  RunResult listed = run_zu({"list", archive.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("tree/sub/text.txt"));
  EXPECT_EQ(listed.err, "");
  const fs::path out = dir / "out";
  RunResult unpacked = run_zu({"unpack", archive.string(), out.string()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_EQ(tree_of(out / "tree"), tree_of(dir / "tree"));

  // Two shards of every group and the first manifest lost: unpack and
  // repair still bring everything back.
  const std::string original = read_text(archive);
  const auto layout = layout_of(archive);
  std::string bytes = original;
  for (int g = 0; layout.contains(shard_name(g, 0)); ++g) {
    for (int i : {g % 6, (g + 3) % 6}) {
      const Placement& p = layout.at(shard_name(g, i));
      std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(p.header + 512), p.size, '\x11');
    }
  }
  std::fill_n(bytes.begin() + 600, 100, '\x22');
  write_file(archive, bytes);
  RunResult damaged = run_zu({"unpack", archive.string(), (dir / "out2").string()});
  ASSERT_EQ(damaged.exit_code, 0) << damaged.err;
  EXPECT_EQ(tree_of(dir / "out2/tree"), tree_of(dir / "tree"));
  RunResult repaired = run_zu({"repair", archive.string()});
  EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_TRUE(read_text(archive) == original);

  ASSERT_EQ(run_zu({"gen-key", "--out", (dir / "key").string()}).exit_code, 0);
  RunResult signed_run = run_zu({"sign", archive.string(), "--sign-key", (dir / "key").string()});
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
  write_file(dir / "more/new.txt", "new\n");
  RunResult appended = run_zu({"append", archive.string(), (dir / "more").string(), "--sign-key",
                               (dir / "key").string()});
  ASSERT_EQ(appended.exit_code, 0) << appended.err;
  EXPECT_THAT(run_shell("tar -tf " + archive.string()).out, ::testing::Not(HasSubstr("new.txt")));
  RunResult verified = run_zu({"verify", archive.string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  const fs::path out3 = dir / "out3";
  ASSERT_EQ(run_zu({"unpack", archive.string(), out3.string()}).exit_code, 0);
  EXPECT_EQ(read_text(out3 / "more/new.txt"), "new\n");

  RunResult dup = run_zu({"pack", (dir / "tree").string(), (dir / "x.zu").string(), "--compact", "--duplicate"});
  EXPECT_EQ(dup.exit_code, 1);
  EXPECT_THAT(dup.err, HasSubstr("--compact"));
}

}  // namespace
}  // namespace zu::test
