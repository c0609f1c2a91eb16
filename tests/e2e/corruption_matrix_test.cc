// Damage in every region of an archive, in both protection modes, through
// the built zu: unpack either restores exactly the original tree or refuses
// with a clean error report and leaves the destination empty, it never
// crashes or hangs, and verify agrees with it. Regions are located with
// `zu index`, since the archive is itself a tar file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>

#include "test_util.h"
#include "zu/json.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A place in an archive. `member` "" means the end-of-archive blocks; a "*"
// in it stands for every group number. In a member's data the place is
// `skip` bytes after the first occurrence of `anchor` (the data's start when
// empty), kept inside the data.
struct Spot {
  std::string member;
  bool header = false;
  uint64_t skip = 0;
  std::string anchor = {};
};

Spot header_of(std::string member, uint64_t skip = 0) { return {std::move(member), true, skip}; }
Spot data_of(std::string member, uint64_t skip = 0) { return {std::move(member), false, skip}; }
Spot manifest_after(std::string anchor) { return {".zu/manifest.json", false, 0, std::move(anchor)}; }
Spot end_blocks(uint64_t skip) { return {"", false, skip}; }

enum Modes { kParity = 1, kDuplicate = 2, kBoth = 3 };

struct Case {
  const char* what;
  int modes;
  std::vector<Spot> flips;  // 8 bytes changed at each spot
  std::optional<Spot> cut;  // the archive ends here
  bool restored;
  const char* error;        // on refusal, part of the report
};


// clang-format off
const Case kCases[] = {
    // The manifest member: its copy at the end stands in.
    {"manifest header", kBoth, {header_of(".zu/manifest.json", 5)}, {}, true, nullptr},
    {"manifest JSON syntax", kBoth, {data_of(".zu/manifest.json")}, {}, true, nullptr},
    {"manifest Merkle root", kBoth, {manifest_after("\"merkle_root\": \"")}, {}, true, nullptr},
    {"manifest block digest", kBoth, {manifest_after("\"hashes\": [\n    \"")}, {}, true, nullptr},
    // Outside the Merkle root an unsigned manifest has nothing to tell the
    // damaged copy from the other: two different manifests are refused.
    {"manifest payload digest", kBoth, {manifest_after("\"primary_hash\": \"")}, {}, false,
     "archive holds two different manifests that both verify"},
    {"manifest copy header", kBoth, {header_of(".zu/manifest.json (copy)", 5)}, {}, true, nullptr},
    {"manifest copy data", kBoth, {data_of(".zu/manifest.json (copy)", 40)}, {}, true, nullptr},
    {"both manifest copies", kBoth, {data_of(".zu/manifest.json"), data_of(".zu/manifest.json (copy)")},
     {}, false, "serialization error: expected value at line 1 column 1"},
    // The payload: the archived members themselves.
    {"payload small file data", kBoth, {data_of("tree/sub/b.txt", 100)}, {}, true, nullptr},
    {"payload large file data", kBoth, {data_of("tree/big.dat", 3000000)}, {}, true, nullptr},
    {"payload member header", kBoth, {header_of("tree/a.txt")}, {}, true, nullptr},
    // Parity shards.
    {"shard 0 of every group", kParity, {data_of(".zu/groups/*/shard.000.bin", 9)}, {}, true, nullptr},
    {"shard 1 of every group", kParity, {data_of(".zu/groups/*/shard.001.bin", 9)}, {}, true, nullptr},
    {"shard 2 of every group", kParity, {data_of(".zu/groups/*/shard.002.bin", 9)}, {}, true, nullptr},
    {"shard 3 of every group", kParity, {data_of(".zu/groups/*/shard.003.bin", 9)}, {}, true, nullptr},
    {"shard 4 of every group", kParity, {data_of(".zu/groups/*/shard.004.bin", 9)}, {}, true, nullptr},
    {"shard 5 of every group", kParity, {data_of(".zu/groups/*/shard.005.bin", 9)}, {}, true, nullptr},
    {"shards 0 and 5 of every group", kParity,
     {data_of(".zu/groups/*/shard.000.bin"), data_of(".zu/groups/*/shard.005.bin", 500)}, {}, true,
     nullptr},
    {"shards 1 and 3 of every group and the payload", kParity,
     {data_of(".zu/groups/*/shard.001.bin"), data_of(".zu/groups/*/shard.003.bin"),
      data_of("tree/big.dat", 10)}, {}, true, nullptr},
    // The payload stands in for a group its shards cannot rebuild.
    {"three shards of one group", kParity,
     {data_of(".zu/groups/1/shard.000.bin"), data_of(".zu/groups/1/shard.002.bin"),
      data_of(".zu/groups/1/shard.004.bin")}, {}, true, nullptr},
    {"three shards of one group and its payload range", kParity,
     {data_of(".zu/groups/1/shard.000.bin"), data_of(".zu/groups/1/shard.002.bin"),
      data_of(".zu/groups/1/shard.004.bin"), data_of("tree/big.dat", 100000)}, {}, false,
     "parity reconstruct: The number of shards present is smaller than number of parity shards, "
     "cannot reconstruct missing shards"},
    {"shard member header", kParity, {header_of(".zu/groups/2/shard.001.bin")}, {}, true, nullptr},
    // The duplicate backup.
    {"backup data", kDuplicate, {data_of(".zu/backup.tar.zst", 1000)}, {}, true, nullptr},
    // The two copies combined: each backup frame stands for its own piece of
    // the stream, so damage in both copies is survived where it hits
    // different pieces, and not where both copies lose the same piece.
    {"backup and payload data", kDuplicate,
     {data_of(".zu/backup.tar.zst", 1000), data_of("tree/big.dat", 3000000)}, {}, true, nullptr},
    {"backup from its start and payload data", kDuplicate,
     {data_of(".zu/backup.tar.zst"), data_of("tree/big.dat", 77)}, {}, false,
     "invalid data: primary hash mismatch"},
    {"backup member header", kDuplicate, {header_of(".zu/backup.tar.zst")}, {}, true, nullptr},
    // The end-of-archive blocks.
    {"first end block", kBoth, {end_blocks(100)}, {}, true, nullptr},
    {"second end block", kBoth, {end_blocks(600)}, {}, true, nullptr},
    // Truncation: what is present restores when it is enough.
    {"cut inside the manifest header", kBoth, {}, header_of(".zu/manifest.json", 300), false,
     "unsupported operation: not a zu tar"},
    {"cut inside the manifest JSON", kBoth, {}, data_of(".zu/manifest.json", 200), false,
     "invalid data: truncated tar member data"},
    {"cut inside the payload", kParity, {}, data_of("tree/big.dat", 100000), false,
     "parity reconstruct: "},
    {"cut inside the payload", kDuplicate, {}, data_of("tree/big.dat", 100000), false,
     "invalid data: archive truncated"},
    {"cut inside a shard", kParity, {}, data_of(".zu/groups/1/shard.002.bin", 1000), true, nullptr},
    {"cut inside the backup", kDuplicate, {}, data_of(".zu/backup.tar.zst", 1000), true, nullptr},
    {"cut inside the manifest copy", kBoth, {}, data_of(".zu/manifest.json (copy)", 100), true,
     nullptr},
    {"cut just before the end blocks", kBoth, {}, end_blocks(0), true, nullptr},
    {"cut between the end blocks", kBoth, {}, end_blocks(512), true, nullptr},
};
// clang-format on

class CorruptionMatrixTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path src = *dir_ / "tree";
    write_file(src / "a.txt", "alpha\n");
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "line " + std::to_string(i * 7919 % 10007) + "\n";
    write_file(src / "sub/b.txt", lines);
    // Larger than one group range (4 MiB), so it spans two groups.
    std::string big;
    for (uint32_t i = 0; big.size() < (4u << 20) + 300000; ++i) {
      big += "record " + std::to_string(i) + " " + std::to_string(i * 2654435761u) + "\n";
    }
    write_file(src / "big.dat", big);
    for (const char* mode : {"parity", "duplicate"}) {
      std::vector<std::string> args = {"pack", src.string(), (*dir_ / mode).string() + ".zu"};
      if (std::string(mode) == "duplicate") args.push_back("--duplicate");
      RunResult r = run_zu(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static TempDir* dir_;
};

TempDir* CorruptionMatrixTest::dir_ = nullptr;

// Absolute offsets of `spot` in an archive of `size` bytes with `layout`.
std::vector<std::pair<uint64_t, uint64_t>> resolve(const Spot& spot,
                                                    const std::map<std::string, Placement>& layout,
                                                    uint64_t size, const std::string& bytes) {
  std::vector<std::pair<uint64_t, uint64_t>> out;  // (offset, bytes available there)
  if (spot.member.empty()) {
    out.push_back({size - 1024 + spot.skip, 1024 - spot.skip});
    return out;
  }
  std::vector<std::string> names;
  if (size_t star = spot.member.find('*'); star != std::string::npos) {
    for (int g = 0; g < 1000; ++g) {
      std::string name = spot.member;
      name.replace(star, 1, std::to_string(g));
      if (!layout.contains(name)) break;
      names.push_back(name);
    }
  } else {
    names.push_back(spot.member);
  }
  EXPECT_FALSE(names.empty()) << spot.member;
  for (const std::string& name : names) {
    auto it = layout.find(name);
    if (it == layout.end()) {
      ADD_FAILURE() << "no member " << name;
      continue;
    }
    const Placement& p = it->second;
    if (spot.header) {
      out.push_back({p.header + spot.skip, 512 - spot.skip});
      continue;
    }
    uint64_t at = spot.skip;
    if (!spot.anchor.empty()) {
      const size_t found = bytes.substr(p.header + 512, p.size).find(spot.anchor);
      EXPECT_NE(found, std::string::npos) << spot.anchor;
      at += found + spot.anchor.size();
    }
    at = std::min(at, p.size - 1);
    out.push_back({p.header + 512 + at, p.size - at});
  }
  return out;
}

// Changes one byte. A hexadecimal digit stays one, so that a digest in the
// manifest stays well-formed text that no longer matches.
void garble(char& c) {
  if (std::isxdigit(static_cast<unsigned char>(c))) {
    c = c == '0' ? '1' : '0';
  } else {
    c = static_cast<char>(c ^ 0xff);
  }
}

RunResult run_bounded(const std::vector<std::string>& args) {
  std::string command = "timeout -s KILL 120 " + zu_binary();
  for (const std::string& a : args) command += " '" + a + "'";
  return run_shell(command);
}

TEST_F(CorruptionMatrixTest, UnpackRestoresExactlyOrRefusesCleanlyAndVerifyAgrees) {
  const auto original = tree_of(*dir_ / "tree");
  int n = 0;
  for (int mode : {kParity, kDuplicate}) {
    const fs::path clean = *dir_ / (mode == kParity ? "parity.zu" : "duplicate.zu");
    const std::string bytes = read_text(clean);
    const auto layout = layout_of(clean);
    for (const Case& c : kCases) {
      if ((c.modes & mode) == 0) continue;
      SCOPED_TRACE(std::string(mode == kParity ? "parity: " : "duplicate: ") + c.what);
      std::string damaged = bytes;
      for (const Spot& spot : c.flips) {
        for (auto [offset, room] : resolve(spot, layout, bytes.size(), bytes)) {
          for (uint64_t i = 0; i < std::min<uint64_t>(8, room); ++i) garble(damaged[offset + i]);
        }
      }
      if (c.cut) damaged.resize(resolve(*c.cut, layout, bytes.size(), bytes).at(0).first);
      ASSERT_TRUE(damaged != bytes);

      const fs::path archive = *dir_ / ("case" + std::to_string(n) + ".zu");
      const fs::path dest = *dir_ / ("out" + std::to_string(n++));
      write_file(archive, damaged);
      RunResult unpacked = run_bounded({"unpack", archive.string(), dest.string()});
      RunResult verified = run_bounded({"verify", archive.string()});
      if (c.restored) {
        EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
        EXPECT_EQ(tree_of(dest / "tree"), original);
        EXPECT_EQ(verified.exit_code, 0) << verified.err;
      } else {
        EXPECT_EQ(unpacked.exit_code, 1) << unpacked.err;
        EXPECT_THAT(unpacked.err, StartsWith("Error: "));
        EXPECT_THAT(unpacked.err, HasSubstr(c.error));
        EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest));
        EXPECT_EQ(verified.exit_code, 1) << verified.err;
        EXPECT_THAT(verified.err, StartsWith("Error: verification failed for "));
        EXPECT_THAT(verified.err, HasSubstr(c.error));
      }
      fs::remove(archive);
      fs::remove_all(dest);
    }
  }
}

// A duplicate archive with a 4 KiB sector destroyed in its payload and one
// in its backup: neither copy is whole, and unpack restores the tree from
// the two together, wherever in the backup the sector lies (its first frame
// or its last).
TEST_F(CorruptionMatrixTest, DuplicateSurvivesASectorLostInEachCopy) {
  constexpr uint64_t kSector = 4096;
  const fs::path clean = *dir_ / "duplicate.zu";
  const std::string original = read_text(clean);
  const auto layout = layout_of(clean);
  const Placement big = layout.at("tree/big.dat");
  const Placement backup = layout.at(".zu/backup.tar.zst");
  // Sectors wholly inside the data: one in big.dat, and the backup's first
  // or last.
  const uint64_t payload_sector = (big.header + 512 + 3000000) / kSector * kSector;
  const uint64_t first = (backup.header + 512 + kSector - 1) / kSector * kSector;
  const uint64_t last = (backup.header + 512 + backup.size - kSector) / kSector * kSector;
  ASSERT_LT(first, last);
  int n = 0;
  for (uint64_t backup_sector : {first, last}) {
    SCOPED_TRACE(backup_sector);
    std::string bytes = original;
    for (uint64_t sector : {payload_sector, backup_sector}) {
      for (uint64_t i = 0; i < kSector; ++i) bytes[sector + i] = static_cast<char>(0xe5);
    }
    const fs::path archive = *dir_ / "two_sectors.zu";
    const fs::path dest = *dir_ / ("two_sectors" + std::to_string(n++));
    write_file(archive, bytes);
    RunResult unpacked = run_bounded({"unpack", archive.string(), dest.string()});
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
    EXPECT_EQ(tree_of(dest / "tree"), tree_of(*dir_ / "tree"));
    RunResult verified = run_bounded({"verify", archive.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    fs::remove(archive);
    fs::remove_all(dest);
  }
}

}  // namespace
}  // namespace zu::test

namespace zu::test {
namespace {

// An archive stored as a file of the tree: when its member header is lost,
// the reader steps through its bytes and meets its members, manifest
// included. They are never taken for the outer archive's: the outer tree
// restores exactly, and with both outer manifests lost nothing restores.
TEST(NestedArchiveTest, AnArchiveStoredInTheTreeIsNeverTakenForTheOuterOne) {
  TempDir dir;
  write_file(dir / "inner/secret.txt", "inner\n");
  write_file(dir / "outer/notes.txt", "outer\n");
  ASSERT_EQ(run_zu({"pack", (dir / "inner").string(), (dir / "outer/inner.zu").string()}).exit_code, 0);
  ASSERT_EQ(run_zu({"pack", (dir / "outer").string(), (dir / "outer.zu").string()}).exit_code, 0);
  const std::string clean = read_text(dir / "outer.zu");
  const auto layout = layout_of(dir / "outer.zu");
  const uint64_t inner_header = layout.at("outer/inner.zu").header;
  const uint64_t copy_header = layout.at(".zu/manifest.json (copy)").header;
  struct Case {
    const char* what;
    std::vector<uint64_t> headers;  // member headers destroyed
    bool restored;
  };
  const Case cases[] = {
      {"the stored archive's header", {inner_header}, true},
      {"and the first manifest's", {inner_header, 0}, true},
      {"and both manifests'", {inner_header, 0, copy_header}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = clean;
    for (uint64_t at : c.headers) {
      for (uint64_t i = 0; i < 512; ++i) bytes[at + i] = static_cast<char>(0x5a);
    }
    const fs::path archive = dir / "damaged.zu";
    const fs::path dest = dir / ("out" + std::to_string(n++));
    write_file(archive, bytes);
    RunResult r = run_zu({"unpack", archive.string(), dest.string()});
    if (c.restored) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(tree_of(dest / "outer"), tree_of(dir / "outer"));
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_FALSE(fs::exists(dest / "secret.txt"));
      EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest));
    }
  }
}

}  // namespace
}  // namespace zu::test
