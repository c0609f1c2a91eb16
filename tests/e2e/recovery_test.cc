// Archives with a recovery record (zu pack --recovery) through the built zu:
// scattered damaged sectors anywhere in the file, beyond what the shards or
// the duplicate can take, are rebuilt by verify, unpack and repair; sign,
// append and plain tar tools keep working with the record in place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "test_util.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(11);
    std::string noise(600000, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    write_file(src() / "noise.bin", noise);
    std::string log;
    for (uint32_t i = 0; log.size() < 900000; ++i) {
      log += "12:" + std::to_string(i % 60) + " GET /item/" + std::to_string(i * 2654435761u % 100003) + "\n";
    }
    write_file(src() / "logs/app.log", log);
    for (int i = 0; i < 40; ++i) write_file(src() / "small" / ("f" + std::to_string(i)), std::string(i * 37, 'x'));
  }

  fs::path src() const { return dir_ / "tree"; }

  fs::path pack(const std::string& name, std::vector<std::string> extra) {
    const fs::path archive = dir_ / name;
    std::vector<std::string> args = {"pack", src().string(), archive.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run_zu(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return archive;
  }

  // `count` distinct 4 KiB sectors of `bytes`, drawn with `seed`, overwritten
  // with random bytes.
  static std::string scatter(std::string bytes, size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    const size_t sectors = bytes.size() / 4096;
    std::set<size_t> hit;
    while (hit.size() < count) hit.insert(rng() % sectors);
    for (size_t s : hit) {
      for (size_t i = s * 4096; i < (s + 1) * 4096; ++i) bytes[i] = static_cast<char>(rng());
    }
    return bytes;
  }

  TempDir dir_;
};

// One sector in fourteen lost, scattered over the whole file: far beyond
// what a group of six shards or a second copy survives, within what a
// record of 10 per cent rebuilds.
TEST_F(RecoveryTest, ScatteredSectorsAreRebuiltAndRepaired) {
  for (const char* mode : {"parity", "duplicate"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> extra = {"--recovery", "10"};
    if (std::string(mode) == "duplicate") extra.push_back("--duplicate");
    const fs::path clean = pack(std::string(mode) + ".zu", extra);
    const std::string original = read_text(clean);
    const fs::path archive = dir_ / "damaged.zu";
    write_file(archive, scatter(original, original.size() / 4096 / 14, 7));

    RunResult verified = run_zu({"verify", archive.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_THAT(verified.err, HasSubstr("rebuilt from the recovery record"));
    const fs::path dest = dir_ / (std::string(mode) + "-out");
    RunResult unpacked = run_zu({"unpack", archive.string(), dest.string()});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    EXPECT_EQ(tree_of(dest / "tree"), tree_of(src()));
    RunResult repaired = run_zu({"repair", archive.string()});
    EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
    EXPECT_TRUE(read_text(archive) == original);
    EXPECT_THAT(run_zu({"repair", archive.string()}).out, HasSubstr("intact, nothing to repair"));
  }
}

// The record's own bytes lost entirely: the archive reads as it is, verify
// names the record, and repair writes it again.
TEST_F(RecoveryTest, LostRecordIsReportedAndWrittenAgain) {
  const fs::path clean = pack("a.zu", {"--recovery", "5"});
  const std::string original = read_text(clean);
  const auto layout = layout_of(clean);
  const Placement& record = layout.at(".zu/recovery.bin");
  std::string damaged = original;
  std::fill(damaged.begin() + static_cast<ptrdiff_t>(record.header + 512),
            damaged.begin() + static_cast<ptrdiff_t>(record.header + 512 + record.size), '\0');
  const fs::path archive = dir_ / "b.zu";
  write_file(archive, damaged);

  RunResult verified = run_zu({"verify", archive.string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_THAT(verified.err, HasSubstr(".zu/recovery.bin"));
  RunResult repaired = run_zu({"repair", archive.string()});
  EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_TRUE(read_text(archive) == original);
}

// Signing rewrites the manifest the record covers, so the record is taken
// again; append keeps the record; plain tar tools see one more member.
TEST_F(RecoveryTest, SignAppendAndTarKeepTheRecordWorking) {
  const fs::path archive = pack("a.zu", {"--recovery", "5"});
  ASSERT_EQ(run_zu({"gen-key", "--out", (dir_ / "key").string()}).exit_code, 0);
  RunResult signed_run = run_zu({"sign", archive.string(), "--sign-key", (dir_ / "key").string()});
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
  const std::string signed_bytes = read_text(archive);
  write_file(archive, scatter(signed_bytes, signed_bytes.size() / 4096 / 30, 3));
  RunResult repaired = run_zu({"repair", archive.string()});
  EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_TRUE(read_text(archive) == signed_bytes);

  RunResult listed = run_shell("tar -tf " + archive.string());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_THAT(listed.out, EndsWith(".zu/stripe_sums.bin\n.zu/recovery.bin\n.zu/manifest.json\n"));
  fs::create_directories(dir_ / "gnu");
  ASSERT_EQ(run_shell("tar -xf " + archive.string() + " -C " + (dir_ / "gnu").string()).exit_code, 0);
  EXPECT_EQ(tree_of(dir_ / "gnu/tree"), tree_of(src()));

  write_file(dir_ / "more/new.txt", "new\n");
  RunResult appended = run_zu({"append", archive.string(), (dir_ / "more").string()});
  ASSERT_EQ(appended.exit_code, 0) << appended.err;
  EXPECT_THAT(run_shell("tar -tf " + archive.string()).out, HasSubstr(".zu/recovery.bin\n"));
  const std::string grown = read_text(archive);
  write_file(archive, scatter(grown, grown.size() / 4096 / 30, 4));
  const fs::path dest = dir_ / "out";
  RunResult unpacked = run_zu({"unpack", archive.string(), dest.string()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_EQ(read_text(dest / "more/new.txt"), "new\n");
}

// Healing writes a copy as large as the archive into the temporary
// directory; when that cannot be done the error says so, and names it.
TEST_F(RecoveryTest, HealingThatCannotWriteItsCopyNamesTheTemporaryDirectory) {
  const std::string original = read_text(pack("a.zu", {"--recovery", "10"}));
  const fs::path archive = dir_ / "damaged.zu";
  write_file(archive, scatter(original, 20, 9));
  const fs::path missing = dir_ / "no-such-dir";
  for (const char* command : {"verify", "unpack", "repair"}) {
    SCOPED_TRACE(command);
    RunResult r = run_shell("TMPDIR=" + missing.string() + " " + zu_binary() + " " + command + " " +
                            archive.string() + (std::string(command) == "unpack" ? " " + (dir_ / "out").string() : ""));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("copy of the archive (" + std::to_string(original.size()) + " bytes) in " +
                                 missing.string()));
  }
  EXPECT_TRUE(read_text(archive) != original);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// Looking for a record reads the whole file, so it is done only for what
// may be a damaged archive: a well-formed tar with no member of ours and a
// compressed tar are refused after their first headers, as before records.
TEST_F(RecoveryTest, TarsThatAreNotArchivesAreNotReadThroughForARecord) {
  std::mt19937 rng(5);
  std::string noise(8 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  write_file(dir_ / "plain/noise.bin", noise);
  ASSERT_EQ(run_shell("tar -cf " + (dir_ / "plain.tar").string() + " -C " + dir_.path().string() + " plain").exit_code, 0);
  ASSERT_EQ(run_shell("tar -czf " + (dir_ / "plain.tgz").string() + " -C " + dir_.path().string() + " plain").exit_code, 0);
  ASSERT_EQ(run_zu({"gen-key", "--out", (dir_ / "key").string()}).exit_code, 0);
  for (const char* name : {"plain.tar", "plain.tgz"}) {
    const fs::path file = dir_ / name;
    const std::string sign = "sign --sign-key " + (dir_ / "key").string();
    for (const std::string& command : {std::string("verify"), sign, std::string("repair")}) {
      SCOPED_TRACE(std::string(name) + " " + command);
      // The shell's own count takes in what the zu it waited for read.
      RunResult r = run_shell("sh -c '" + zu_binary() + " " + command + " " + file.string() +
                              " >/dev/null 2>&1; echo $?; grep ^rchar: /proc/$$/io'");
      ASSERT_EQ(r.exit_code, 0) << r.err;
      std::istringstream out(r.out);
      int status = -1;
      std::string label;
      uint64_t read = 0;
      out >> status >> label >> read;
      EXPECT_EQ(status, 1);
      EXPECT_LT(read, fs::file_size(file) / 2);
    }
  }
}

// A record the manifest does not promise is not healed through while the
// archive reads as it is: repair keeps the manifest verify read (the record
// lies outside the layout it gives, so it goes) instead of rebuilding the
// one the record was taken over.
TEST_F(RecoveryTest, RepairKeepsTheManifestVerifyReads) {
  std::string bytes = read_text(pack("a.zu", {"--recovery", "10"}));
  const std::string key = ",\n  \"recovery\": {\n    \"percent\": 10\n  }";
  for (int copy = 0; copy < 2; ++copy) {
    const size_t at = bytes.find(key);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, key.size(), std::string(key.size(), ' '));
  }
  const fs::path archive = dir_ / "b.zu";
  write_file(archive, bytes);
  const uint64_t record = layout_of(archive).at(".zu/recovery.bin").header;
  RunResult verified = run_zu({"verify", archive.string()});
  ASSERT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_THAT(verified.err, ::testing::Not(HasSubstr("recovery")));

  RunResult repaired = run_zu({"repair", archive.string()});
  ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_THAT(repaired.out, ::testing::Not(HasSubstr("rebuilt from the recovery record")));
  EXPECT_EQ(read_text(archive).compare(0, record, bytes, 0, record), 0);
  EXPECT_EQ(run_zu({"verify", archive.string()}).exit_code, 0);
}

TEST_F(RecoveryTest, RecoveryAmountsOutsideOneToAHundredAreRefused) {
  for (const char* bad : {"0", "101", "x", "-5", "10%"}) {
    RunResult r = run_zu({"pack", src().string(), (dir_ / "x.zu").string(), "--recovery", bad});
    EXPECT_NE(r.exit_code, 0) << bad;
    EXPECT_THAT(r.err, HasSubstr("--recovery")) << bad;
    EXPECT_FALSE(fs::exists(dir_ / "x.zu")) << bad;
  }
  RunResult iso = run_zu({"pack", src().string(), (dir_ / "x.iso").string(), "--recovery", "5"});
  EXPECT_EQ(iso.exit_code, 1);
  EXPECT_THAT(iso.err, HasSubstr("--recovery cannot be used with an .iso output"));
  // Standard output is spooled, so the record can still be taken.
  RunResult piped = run_shell(zu_binary() + " pack " + src().string() + " - --recovery 5 > " +
                              (dir_ / "piped.zu").string());
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_THAT(run_shell("tar -tf " + (dir_ / "piped.zu").string()).out, HasSubstr(".zu/recovery.bin\n"));
  EXPECT_EQ(run_zu({"verify", (dir_ / "piped.zu").string()}).exit_code, 0);
}

}  // namespace
}  // namespace zu::test
