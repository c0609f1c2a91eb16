// zu repair through the built zu: damage in each region of an archive is
// healed into exactly the bytes the writer wrote; an intact archive is left
// alone; damage beyond repair and inputs that are no zu tar leave the file
// as it was. Regions are located with `zu index`, the archive being a tar.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "test_util.h"
#include "zu/json.h"
#include "zuar_writer.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A place in an archive: a member's header or `skip` bytes into its data;
// `member` "" is the end-of-archive blocks, `skip` bytes into them.
struct Spot {
  std::string member;
  bool header = false;
  uint64_t skip = 0;
};

Spot header_of(std::string member) { return {std::move(member), true, 5}; }
Spot data_of(std::string member, uint64_t skip = 0) { return {std::move(member), false, skip}; }
Spot end_blocks(uint64_t skip) { return {"", false, skip}; }
// The first byte after a member's data: its padding, which no digest covers.
Spot padding_of(std::string member) { return {std::move(member), false, UINT64_MAX}; }

uint64_t offset_of(const Spot& spot, const std::map<std::string, Placement>& layout, uint64_t size) {
  if (spot.member.empty()) return size - 1024 + spot.skip;
  const Placement& p = layout.at(spot.member);
  if (spot.skip == UINT64_MAX) return p.header + 512 + p.size;
  return spot.header ? p.header + spot.skip : p.header + 512 + std::min(spot.skip, p.size - 1);
}

// 8 bytes inverted at each spot, then the file cut at `cut`.
std::string damage(std::string bytes, const std::map<std::string, Placement>& layout,
                   const std::vector<Spot>& flips, const std::optional<Spot>& cut = {}) {
  const uint64_t size = bytes.size();
  for (const Spot& s : flips) {
    const uint64_t at = offset_of(s, layout, size);
    for (uint64_t i = at; i < at + 8 && i < size; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0xff);
  }
  if (cut) bytes.resize(offset_of(*cut, layout, size));
  return bytes;
}

enum Modes { kParity = 1, kDuplicate = 2, kBoth = 3 };

const char* const kManifest = ".zu/manifest.json";
const char* const kCopy = ".zu/manifest.json (copy)";

class RepairTest : public ::testing::Test {
 protected:
  // A small tree: small members share group 0, c.dat (a large member) has
  // group 1 to itself.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path src = *dir_ / "tree";
    write_file(src / "a.txt", "alpha\n");
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "line " + std::to_string(i * 7919 % 10007) + "\n";
    write_file(src / "sub/b.txt", lines);
    std::string big;
    for (uint32_t i = 0; big.size() < 300000; ++i) {
      big += "record " + std::to_string(i) + " " + std::to_string(i * 2654435761u) + "\n";
    }
    write_file(src / "c.dat", big);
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
  static fs::path clean(int mode) { return *dir_ / (mode == kParity ? "parity.zu" : "duplicate.zu"); }

  static TempDir* dir_;
};

TempDir* RepairTest::dir_ = nullptr;

TEST_F(RepairTest, HealsDamageInEachRegionIntoTheArchiveAsWritten) {
  struct Case {
    const char* what;
    int modes;
    std::vector<Spot> flips;
    std::optional<Spot> cut;
  };
  const Case cases[] = {
      {"manifest header", kBoth, {header_of(kManifest)}, {}},
      {"manifest data", kBoth, {data_of(kManifest, 40)}, {}},
      {"manifest padding", kBoth, {padding_of(kManifest)}, {}},
      {"manifest copy header", kBoth, {header_of(kCopy)}, {}},
      {"manifest copy data", kBoth, {data_of(kCopy, 40)}, {}},
      {"payload member header", kBoth, {header_of("tree/a.txt")}, {}},
      {"payload data", kBoth, {data_of("tree/c.dat", 1000)}, {}},
      {"shard header", kParity, {header_of(".zu/groups/1/shard.001.bin")}, {}},
      {"shard data", kParity, {data_of(".zu/groups/0/shard.002.bin", 9)}, {}},
      // Fewer intact shards than data shards: compressed again from the payload.
      {"three shards of one group", kParity,
       {data_of(".zu/groups/1/shard.000.bin"), data_of(".zu/groups/1/shard.002.bin"),
        data_of(".zu/groups/1/shard.004.bin")},
       {}},
      {"shard data and payload data", kParity,
       {data_of(".zu/groups/1/shard.003.bin"), data_of("tree/c.dat", 5000)}, {}},
      {"backup header", kDuplicate, {header_of(".zu/backup.tar.zst")}, {}},
      // Compressed again from the stream.
      {"backup data", kDuplicate, {data_of(".zu/backup.tar.zst", 100)}, {}},
      {"end block", kBoth, {end_blocks(600)}, {}},
      {"cut inside the last member", kBoth, {}, data_of(kCopy, 100)},
      {"cut before the end blocks", kBoth, {}, end_blocks(0)},
  };
  for (int mode : {kParity, kDuplicate}) {
    const std::string original = read_text(clean(mode));
    const auto layout = layout_of(clean(mode));
    for (const Case& c : cases) {
      if ((c.modes & mode) == 0) continue;
      SCOPED_TRACE(std::string(mode == kParity ? "parity: " : "duplicate: ") + c.what);
      const std::string damaged = damage(original, layout, c.flips, c.cut);
      ASSERT_NE(damaged, original);
      const fs::path archive = *dir_ / "case.zu";
      write_file(archive, damaged);
      const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
      fs::permissions(archive, mode);
      RunResult r = run_zu({"repair", archive.string()});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(fs::status(archive).permissions(), mode);
      EXPECT_THAT(r.out, StartsWith("repaired: "));
      EXPECT_THAT(r.out, HasSubstr("Repaired " + archive.string() + " ("));
      EXPECT_TRUE(read_text(archive) == original) << r.out;
      fs::remove(archive);
    }
  }
}

TEST_F(RepairTest, LeavesAnIntactArchiveUntouched) {
  for (int mode : {kParity, kDuplicate}) {
    const fs::path archive = *dir_ / "intact.zu";
    fs::copy_file(clean(mode), archive, fs::copy_options::overwrite_existing);
    struct stat before {}, after {};
    ASSERT_EQ(::stat(archive.c_str(), &before), 0);
    RunResult r = run_zu({"repair", archive.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, archive.string() + ": intact, nothing to repair\n");
    ASSERT_EQ(::stat(archive.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_TRUE(read_text(archive) == read_text(clean(mode)));
    fs::remove(archive);
  }
}

// An archive written before the manifest's copy existed is healed into its
// own layout, not into the current one.
TEST_F(RepairTest, KeepsTheLayoutOfAnArchiveWithoutAManifestCopy) {
  const std::string current = read_text(clean(kParity));
  const auto layout = layout_of(clean(kParity));
  const std::string old = current.substr(0, layout.at(kCopy).header) + std::string(1024, '\0');
  const fs::path archive = *dir_ / "old.zu";
  write_file(archive, old);
  RunResult intact = run_zu({"repair", archive.string()});
  EXPECT_EQ(intact.exit_code, 0) << intact.err;
  EXPECT_EQ(intact.out, archive.string() + ": intact, nothing to repair\n");

  for (const Spot& spot : {data_of("tree/c.dat", 1000), header_of(".zu/groups/1/shard.005.bin")}) {
    SCOPED_TRACE(spot.member);
    write_file(archive, damage(old, layout, {spot}));
    RunResult r = run_zu({"repair", archive.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_text(archive) == old) << r.out;
  }
  fs::remove(archive);
}

// Damage beyond repair and inputs that are no zu tar: status 1, an error
// report, and the file exactly as it was given.
TEST_F(RepairTest, RefusesWhatItCannotHealAndLeavesTheFileAsItWas) {
  const auto parity = layout_of(clean(kParity));
  const auto duplicate = layout_of(clean(kDuplicate));
  const std::string parity_bytes = read_text(clean(kParity));
  const std::string duplicate_bytes = read_text(clean(kDuplicate));
  // A duplicate archive whose manifest (unsigned, so still verifying) says
  // the stream was longer than it was: compressing the stream again cannot
  // give the backup's digest.
  const std::string dup_text = duplicate_bytes.substr(512, duplicate.at(kManifest).size);
  const std::string sizes_key = "\"uncompressed_sizes\": [\n    ";
  const size_t at = dup_text.find(sizes_key);
  ASSERT_NE(at, std::string::npos);
  const size_t digits = dup_text.find_first_not_of("0123456789", at + sizes_key.size());
  const uint64_t stream = std::stoull(dup_text.substr(at + sizes_key.size(), digits - at - sizes_key.size()));
  // That archive with its backup damaged.
  const auto relabelled = [&](uint64_t more) {
    std::string lying = dup_text;
    lying.replace(at + sizes_key.size(), digits - at - sizes_key.size(), std::to_string(stream + more));
    const std::string bytes = with_manifest_text(duplicate_bytes, lying);
    write_file(*dir_ / "relabelled.zu", bytes);
    const auto layout = layout_of(*dir_ / "relabelled.zu");
    fs::remove(*dir_ / "relabelled.zu");
    return damage(bytes, layout, {data_of(".zu/backup.tar.zst", 100)});
  };

  // The flat shard layout: parity without groups.
  std::string flat_text = parity_bytes.substr(512, parity.at(kManifest).size);
  const size_t groups = flat_text.find(",\n  \"groups\": [");
  ASSERT_NE(groups, std::string::npos);
  flat_text.erase(groups, flat_text.find("\n  ]", groups) + 4 - groups);

  fs::create_directories(*dir_ / "plain");
  write_file(*dir_ / "plain/f.txt", "plain\n");
  ASSERT_EQ(run_shell("tar -cf plain.tar plain", "", dir_->path()).exit_code, 0);

  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"three shards of a group and its payload range",
       damage(parity_bytes, parity,
              {data_of(".zu/groups/1/shard.000.bin"), data_of(".zu/groups/1/shard.002.bin"),
               data_of(".zu/groups/1/shard.004.bin"), data_of("tree/c.dat", 1000)}),
       "parity reconstruct: "},
      {"backup that does not compress again to its digest", relabelled(512),
       "the backup cannot be rebuilt: compressing the stream again does not reproduce its signed "
       "digest"},
      // Not gigabytes of zeros compressed to find that out.
      {"backup said to hold 60 GiB of zeros after the stream", relabelled(uint64_t{60} << 30),
       "the backup cannot be rebuilt"},
      {"flat shard layout", with_manifest_text(parity_bytes, flat_text), "flat shard layout"},
      {"binary container", zuar_bytes(ZuarParts{}),
       "repair is not supported for binary ZUAR containers"},
      {"plain tar", read_text(*dir_ / "plain.tar"), "not a zu tar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = *dir_ / "bad.zu";
    write_file(archive, c.bytes);
    const auto entries = [&] { return std::distance(fs::directory_iterator(dir_->path()), fs::directory_iterator()); };
    const auto before = entries();
    // Refusing takes moments; a repair still at work after a minute is hung.
    RunResult r = run_shell("timeout -s KILL 60 " + zu_binary() + " repair " + archive.string(), "", dir_->path());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.err, StartsWith("Error: cannot repair " + archive.string() + "\n\nCaused by:\n    "));
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_text(archive) == c.bytes);
    EXPECT_EQ(entries(), before) << "a file was left beside the archive";
    fs::remove(archive);
  }
  RunResult from_stdin = run_zu({"repair", "-"});
  EXPECT_EQ(from_stdin.exit_code, 1);
  EXPECT_THAT(from_stdin.err, HasSubstr("standard input"));
}

// A signed archive keeps its manifest text, so the healed file is the
// signed archive itself and verifies under a store holding its key.
TEST_F(RepairTest, SignedArchiveStaysSignedAndTrusted) {
  const fs::path key = *dir_ / "key";
  const fs::path store = *dir_ / "store.json";
  const fs::path archive = *dir_ / "signed.zu";
  const std::vector<std::string> env = {"-ZU_TRUST_STORE", "-ZU_SIGN_KEY", "-SSH_AUTH_SOCK"};
  ASSERT_EQ(run_zu({"gen-key", "--out", key.string()}, "", env).exit_code, 0);
  std::string pub = read_text(key.string() + ".pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  ASSERT_EQ(run_zu({"trust", "--store", store.string(), "--add", pub}, "", env)
                .exit_code,
            0);
  ASSERT_EQ(run_zu({"pack", (*dir_ / "tree").string(), archive.string(), "--sign-key", key.string()}, "", env)
                .exit_code,
            0);
  const std::string original = read_text(archive);
  const auto layout = layout_of(archive);
  write_file(archive, damage(original, layout, {data_of(kManifest, 60), data_of(".zu/groups/0/shard.004.bin")}));

  RunResult r = run_zu({"repair", archive.string(), "--trust-store", store.string()}, "", env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(read_text(archive) == original);
  RunResult v = run_zu({"verify", archive.string()}, "", {"ZU_TRUST_STORE=" + store.string(), "-ZU_SIGN_KEY"});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_THAT(v.out, HasSubstr("trusted"));
  EXPECT_EQ(v.err, "");
}

// Sectors lost inside the shards of one group, where no whole set of
// shards is intact and the payload cannot stand in either: corrected stripe
// by stripe inside the shards, with one bad shard per stripe found by
// trying, and two per stripe where the stripe checksums tell which. The
// checksum member itself is healed like any other.
TEST(StripeRepairTest, SectorsLostInsideShards) {
  TempDir dir;
  std::string noise(200000, '\0');
  uint32_t seed = 5;
  for (char& c : noise) {
    seed = seed * 1664525 + 1013904223;
    c = static_cast<char>(seed >> 24);
  }
  write_file(dir / "tree/noise.bin", noise);
  const fs::path clean = dir / "clean.zu";
  ASSERT_EQ(run_zu({"pack", (dir / "tree").string(), clean.string()}).exit_code, 0);
  const std::string original = read_text(clean);
  const auto layout = layout_of(clean);
  // Group 0 holds the directory, group 1 the file.
  ASSERT_FALSE(layout.contains(".zu/groups/2/shard.000.bin"));
  const std::string sums = ".zu/stripe_sums.bin";
  ASSERT_TRUE(layout.contains(sums));

  // 4 KiB overwritten at `at` bytes into a member's data; `sector` rounds
  // `at` up to the file's next 4 KiB sector, as a disk loses them.
  struct Hit {
    std::string member;
    uint64_t at;
    bool sector = false;
  };
  const auto shard = [](int i) { return ".zu/groups/1/shard.00" + std::to_string(i) + ".bin"; };
  struct Case {
    const char* what;
    std::vector<Hit> hits;
    uint64_t regions;  // in the repair's report
  };
  const Case cases[] = {
      // Shard sectors start at stripes 1, 4 and 7 of their shards, so each
      // touches two stripes no other one does.
      {"three shards at different offsets and the payload",
       {{shard(0), 4096, true}, {shard(2), 4 * 4096, true}, {shard(4), 7 * 4096, true},
        {"tree/noise.bin", 50000, true}},
       4},
      {"two shards at the same offset",
       {{shard(1), 8192}, {shard(3), 8192}, {shard(5), 3 * 4096}, {"tree/noise.bin", 9000}}, 4},
      {"three shards at different offsets and the checksum member",
       {{shard(0), 4096, true}, {shard(2), 4 * 4096, true}, {shard(4), 7 * 4096, true}, {sums, 0}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = original;
    for (const Hit& h : c.hits) {
      const Placement& p = layout.at(h.member);
      uint64_t at = p.header + 512 + h.at;
      if (h.sector) at = (at + 4095) / 4096 * 4096;
      ASSERT_LE(at + std::min<uint64_t>(4096, p.size), damaged.size());
      for (uint64_t i = at; i < at + std::min<uint64_t>(4096, p.size); ++i) damaged[i] = static_cast<char>(0xee);
    }
    const fs::path archive = dir / "a.zu";
    write_file(archive, damaged);

    RunResult verified = run_zu({"verify", archive.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    if (c.hits.back().member == sums) {
      EXPECT_THAT(verified.err, HasSubstr(sums));
    }
    const fs::path dest = dir / "out";
    fs::remove_all(dest);
    RunResult unpacked = run_zu({"unpack", archive.string(), dest.string()});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    EXPECT_EQ(tree_of(dest / "tree"), tree_of(dir / "tree"));

    RunResult r = run_zu({"repair", archive.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Repaired " + archive.string() + " (" + std::to_string(c.regions) +
                                 " damaged regions healed)"));
    EXPECT_TRUE(read_text(archive) == original);
  }

  // Without the checksums, two shards bad in the same stripe are more than
  // the code can place: nothing is written and the failure is told.
  std::string damaged = original;
  for (const std::string& member : {shard(1), shard(3), shard(5), sums}) {
    const Placement& p = layout.at(member);
    for (uint64_t i = 0; i < std::min<uint64_t>(p.size, 4096 * 3); ++i) {
      damaged[p.header + 512 + i] = static_cast<char>(damaged[p.header + 512 + i] ^ 0x5a);
    }
  }
  for (uint64_t i = 0; i < 4096; ++i) {
    damaged[layout.at("tree/noise.bin").header + 512 + i] ^= 0x5a;
  }
  const fs::path archive = dir / "b.zu";
  write_file(archive, damaged);
  const fs::path dest = dir / "refused";
  RunResult unpacked = run_zu({"unpack", archive.string(), dest.string()});
  EXPECT_EQ(unpacked.exit_code, 1);
  EXPECT_THAT(unpacked.err, HasSubstr("parity reconstruct"));
  EXPECT_FALSE(fs::exists(dest / "tree/noise.bin"));
}

// A duplicate archive whose payload and backup are both damaged in many
// places: each bad payload stripe is taken from its backup frame, decoded
// as far as the frame's own damage allows, where the stripe checksums
// vouch for it. Sixteen regions, more than trying every combination of the
// two copies could take on.
TEST(StripeRepairTest, DuplicatePayloadAndBackupBothDamaged) {
  TempDir dir;
  std::string log;
  for (uint32_t i = 0; log.size() < 2200000; ++i) {
    log += "2026-12-13 12:" + std::to_string(i % 60) + " GET /item/" + std::to_string(i * 2654435761u % 100003) +
           " status=" + std::to_string(200 + i % 7) + "\n";
  }
  write_file(dir / "tree/app.log", log);
  const fs::path clean = dir / "clean.zu";
  ASSERT_EQ(run_zu({"pack", (dir / "tree").string(), clean.string(), "--duplicate"}).exit_code, 0);
  const std::string original = read_text(clean);
  const auto layout = layout_of(clean);
  const Placement& manifest = layout.at(kManifest);
  const uint64_t payload = manifest.header + 512 + (manifest.size + 511) / 512 * 512;
  const Placement& backup = layout.at(".zu/backup.tar.zst");

  // The backup's frames start at their offset records.
  const std::string record = std::string("\x5e\x2a\x4d\x18\x0c\0\0\0zuBF", 12);
  std::vector<uint64_t> records;
  for (uint64_t at = backup.header + 512; at < backup.header + 512 + backup.size;) {
    const size_t found = original.find(record, at);
    if (found == std::string::npos || found >= backup.header + 512 + backup.size) break;
    records.push_back(found);
    at = found + 1;
  }
  ASSERT_GE(records.size(), 8u);
  records.push_back(backup.header + 512 + backup.size);

  std::string damaged = original;
  const auto spoil = [&](uint64_t at, uint64_t len) {
    for (uint64_t i = at; i < at + len; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x33);
  };
  for (uint64_t k = 0; k < 8; ++k) {
    // Two payload stripes early in frame k's range, and frame k's last
    // compressed bytes.
    spoil(payload + k * 262144 + 20000, 4096);
    spoil(payload + k * 262144 + 120000, 4096);
    spoil(records[k + 1] - 64, 16);
  }
  const fs::path archive = dir / "a.zu";
  write_file(archive, damaged);

  RunResult verified = run_zu({"verify", archive.string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  const fs::path dest = dir / "out";
  RunResult unpacked = run_zu({"unpack", archive.string(), dest.string()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_EQ(tree_of(dest / "tree"), tree_of(dir / "tree"));
  RunResult r = run_zu({"repair", archive.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(read_text(archive) == original);
}

}  // namespace
}  // namespace zu::test
