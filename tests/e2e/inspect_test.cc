// zu list, zu stats and zu verify on the built binary, over tar files made
// by GNU tar, archives made by zu pack and binary containers made by the
// test-only writer.
#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "test_util.h"
#include "zu/container.h"
#include "zu/file_util.h"
#include "zu/json.h"
#include "zuar_writer.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kNoStore = {"-ZU_TRUST_STORE"};

class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp_ / "d/a.txt", "alpha\n");
    write_file(tmp_ / "d/sub/b.txt", std::string(5000, 'b'));
  }

  void sh(const std::string& command) {
    RunResult r = run_shell(command, "", tmp_.path());
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.err;
  }

  std::string path(const std::string& rel) const { return (tmp_ / rel).string(); }

  // Packs d into `name` with extra pack arguments.
  std::string pack(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"pack", path("d"), path(name)};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run_zu(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path(name);
  }

  // A binary container holding the tar stream of d.
  std::string binary_container(const std::string& name) {
    sh("tar --sort=name -cf d.tar d");
    write_file(tmp_ / name, zuar_bytes(zuar_of(read_file(tmp_ / "d.tar"))));
    return path(name);
  }

  TempDir tmp_;
};

TEST_F(InspectTest, ListsPlainAndCompressedTarsWithoutOwnMetadata) {
  write_file(tmp_ / ".zu/manifest.json", "{}");
  write_file(tmp_ / ".zux", "shown: only .zu itself and what lies below it are hidden");
  const std::string expected = "d/\nd/a.txt\nd/sub/\nd/sub/b.txt\n.zux\n";
  const char* compressors[] = {"", "-z", "-j", "-J", "--zstd"};
  for (const char* option : compressors) {
    sh(std::string("tar --sort=name ") + option + " -cf t.tar .zu d .zux");
    RunResult r = run_zu({"list", path("t.tar")});
    EXPECT_EQ(r.exit_code, 0) << option << r.err;
    EXPECT_EQ(r.out, expected) << option;
    EXPECT_EQ(r.err, "");
  }
  // Standard input works the same.
  RunResult r = run_zu({"list", "-"}, test::read_text(tmp_ / "t.tar"));
  EXPECT_EQ(r.out, expected);
}

TEST_F(InspectTest, LongListingLines) {
  fs::create_symlink("b", tmp_ / "a");
  sh("tar --owner=1000 --group=1000 --mtime=@0 -cf l.tar a");
  RunResult r = run_zu({"list", "-l", path("l.tar")});
  EXPECT_EQ(r.out, "lrwxrwxrwx  1000/1000           0 1970-01-01 00:00 a -> b\n") << r.err;

  // Wide owner ids push the rest of the line to the right; the date is that
  // of a leap day; set-id bits are not shown.
  write_file(tmp_ / "f", "12345");
  sh("chmod 4751 f && tar --owner=1234567 --group=7654321 --mtime=@1709210096 -cf w.tar f");
  r = run_zu({"list", "--long", path("w.tar")});
  EXPECT_EQ(r.out, "-rwxr-x--x 1234567/7654321          5 2024-02-29 12:34 f\n") << r.err;
}

TEST_F(InspectTest, ListOfAnArchiveShowsThePayloadOnly) {
  const std::string archive = pack("x.zu");
  sh("tar -tf x.zu | grep -v '^\\.zu/' > expected.txt");
  RunResult r = run_zu({"list", archive});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, read_text(tmp_ / "expected.txt"));
  EXPECT_EQ(r.out.find(".zu/"), std::string::npos);
}

// list takes the visible members when both manifest copies hold the same
// text, byte for byte whatever the bytes (names beyond ASCII among them);
// copies that differ anywhere are not taken: the archive is then read as
// unpack reads it, which refuses two manifests that both verify.
TEST_F(InspectTest, ListComparesTheManifestCopiesByteForByte) {
  write_file(tmp_ / "d/\xc3\xa9" "1.txt", "same content\n");
  write_file(tmp_ / "d/\xc3\xa9" "2.txt", "same content\n");
  const std::string archive = pack("x.zu");
  RunResult r = run_zu({"list", archive});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("d/\xc3\xa9" "2.txt"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  std::vector<uint8_t> bytes = read_file(archive);
  const Placement copy = layout_of(archive).at(".zu/manifest.json (copy)");
  uint8_t& last = bytes.at(copy.header + 512 + copy.size - 1);
  ASSERT_EQ(last, ' ');  // the padding after the JSON
  last = '\t';
  write_file(tmp_ / "x.zu", std::string(bytes.begin(), bytes.end()));
  r = run_zu({"list", archive});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("two different manifests"), std::string::npos) << r.err;
}

TEST_F(InspectTest, ListFailures) {
  sh("tar -cf t.tar d && head -c 1500 t.tar > cut.tar && printf 'not a tar at all' > junk");
  struct Case {
    std::string archive;
    std::string error;  // empty: any error report
  };
  const Case cases[] = {
      {binary_container("b.zuar"),
       "Error: list is not supported for binary ZUAR containers; use unpack\n"},
      {path("missing.tar"), "Error: " + path("missing.tar") + ": No such file or directory (os error 2)\n"},
      {path("cut.tar"), ""},  // members before the damage are not printed either
      {path("junk"), ""},
  };
  for (const Case& c : cases) {
    RunResult r = run_zu({"list", "-l", c.archive});
    EXPECT_EQ(r.exit_code, 1) << c.archive;
    EXPECT_EQ(r.out, "") << c.archive;
    if (c.error.empty()) {
      EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.error);
    }
  }
}

// Compressed tar input is decoded while it is listed or extracted, yet
// damage to it is reported as the decoder's error wherever it lies: before
// the tar's own end (not as the truncated tar it leads to), and after it,
// past more decoded padding than the pipe to the tar reader holds.
TEST_F(InspectTest, CompressedTarDamageIsReportedWhereverItLies) {
  sh("head -c 200000 /dev/urandom > d/random && tar -cf t.tar d && "
     "gzip -c t.tar > t.tar.gz && head -c 60000 t.tar.gz > cut.tar.gz && "
     "(cat t.tar; head -c 16M /dev/zero) | gzip -c > padded.tar.gz && "
     "(cat padded.tar.gz; printf junk) > junk.tar.gz && "
     "(cat padded.tar.gz; head -c 1000 /dev/zero) > zeros.tar.gz && "
     "(cat t.tar; head -c 16M /dev/zero) | zstd -q -c > padded.tar.zst && "
     "(cat padded.tar.zst; printf junk) > junk.tar.zst");
  struct Case {
    const char* archive;
    std::string error;  // empty: no error
  };
  const Case cases[] = {
      {"cut.tar.gz", "Error: io error: unexpected end of file\n"},
      {"junk.tar.gz", "Error: io error: invalid gzip header\n"},
      {"junk.tar.zst", "Error: io error: Src size is incorrect\n"},
      {"zeros.tar.gz", ""},
      {"padded.tar.zst", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    RunResult r = run_zu({"unpack", path(c.archive), path(std::string("out-") + c.archive)});
    EXPECT_EQ(r.exit_code, c.error.empty() ? 0 : 1);
    EXPECT_EQ(r.err, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(read_file(tmp_ / (std::string("out-") + c.archive) / "d/random"), read_file(tmp_ / "d/random"));
    }
    r = run_zu({"list", path(c.archive)});
    EXPECT_EQ(r.exit_code, c.error.empty() ? 0 : 1);
    EXPECT_EQ(r.err, c.error);
  }
}

TEST_F(InspectTest, StatsText) {
  const std::string archive = pack("x.zu");
  const ZuManifest m = load_manifest(archive).manifest;
  ASSERT_TRUE(m.groups);
  RunResult r = run_zu({"stats", archive});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Archive  " + archive + "\n" +
                       "  version         : 1.0\n"
                       "  data / parity   : 4 / 2\n"
                       "  parity groups   : 1\n"
                       "  compressed      : " +
                       std::to_string(m.compressed_bytes) + " bytes\n" + "  uncompressed    : " +
                       std::to_string(m.uncompressed_sizes.at(0)) + " bytes\n" +
                       "  inline files    : 2\n"
                       "  signed          : no\n");

  // A binary container has no inline count; it has no groups either.
  r = run_zu({"stats", binary_container("b.zuar")});
  EXPECT_EQ(r.out, "Archive  " + path("b.zuar") + "\n" +
                       "  version         : 1.0\n"
                       "  data / parity   : 1 / 0\n" +
                       "  compressed      : " +
                       std::to_string(load_manifest(path("b.zuar")).manifest.compressed_bytes) +
                       " bytes\n" +
                       "  uncompressed    : " + std::to_string(fs::file_size(tmp_ / "d.tar")) +
                       " bytes\n" + "  signed          : no\n");

  sh("tar -cf t.tar d");
  r = run_zu({"stats", path("t.tar")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: invalid data: archive has no manifest\n");
}

TEST_F(InspectTest, StatsJson) {
  sh("ssh-keygen -q -t ed25519 -N '' -C t -f key </dev/null");
  struct Case {
    std::string archive;
    std::string groups, inline_files, signature_count, is_signed;  // literal JSON values
  };
  const Case cases[] = {
      {pack("dup.zu", {"--duplicate"}), "null", "2", "0", "false"},
      {pack("signed.zu", {"--sign-key", path("key")}), "1", "2", "1", "true"},
      {binary_container("b.zuar"), "null", "null", "0", "false"},
  };
  for (const Case& c : cases) {
    RunResult r = run_zu({"stats", "--json", c.archive});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    const ZuManifest m = load_manifest(c.archive).manifest;
    // Where the bytes go, from the members' places: payload members and
    // the archive's own members other than the manifest.
    const uint64_t size = fs::file_size(c.archive);
    std::string payload = "null", protection = "null";
    if (c.inline_files != "null") {
      uint64_t in_payload = 0, in_protection = 0;
      for (const auto& [name, p] : layout_of(c.archive)) {
        const uint64_t span = 512 + (p.size + 511) / 512 * 512;
        if (name.rfind(".zu/", 0) != 0) {
          in_payload += span;
        } else if (name.rfind(".zu/manifest.json", 0) != 0) {
          in_protection += span;
        }
      }
      payload = std::to_string(in_payload);
      protection = std::to_string(in_protection);
    }
    const double input = static_cast<double>(m.uncompressed_sizes.at(0));
    const long overhead = std::lround((static_cast<double>(size) - input) * 100 / input);
    const std::string expected =
        "{\n  \"archive_bytes\": " + std::to_string(size) +
        ",\n  \"compressed_bytes\": " + std::to_string(m.compressed_bytes) +
        ",\n  \"groups\": " + c.groups + ",\n  \"inline_files\": " + c.inline_files +
        ",\n  \"merkle_root\": \"" + m.merkle_root +
        "\",\n  \"num_data\": " + std::to_string(m.num_data) +
        ",\n  \"num_parity\": " + std::to_string(m.num_parity) +
        ",\n  \"overhead_percent\": " + std::to_string(overhead) + ",\n  \"payload_bytes\": " + payload +
        ",\n  \"protection_bytes\": " + protection +
        ",\n  \"signature_count\": " + c.signature_count + ",\n  \"signed\": " + c.is_signed +
        ",\n  \"uncompressed_bytes\": " + std::to_string(m.uncompressed_sizes.at(0)) +
        ",\n  \"version\": \"1.0\"\n}\n";
    EXPECT_EQ(r.out, expected) << c.archive;
  }
}

TEST_F(InspectTest, VerifyReport) {
  const std::string archive = pack("x.zu");
  const ZuManifest m = load_manifest(archive).manifest;
  RunResult r = run_zu({"verify", archive}, "", kNoStore);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // d and d/sub are directories; a.txt and sub/b.txt hold 6 + 5000 bytes.
  EXPECT_EQ(r.out, "OK  " + archive + "\n" +
                       "  manifest version : 1.0\n"
                       "  data / parity    : 4 / 2\n"
                       "  parity groups    : 1\n"
                       "  files restored   : 2\n"
                       "  dirs restored    : 2\n"
                       "  uncompressed     : 5006 bytes\n"
                       "  merkle root      : " +
                       m.merkle_root.substr(0, 16) + "\u2026\n" + "  signatures       : none\n");

  // The binary container is read first.
  const std::string binary = binary_container("b.zuar");
  r = run_zu({"verify", "-"}, read_text(binary), kNoStore);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("OK  " + temp_directory().string(), 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  data / parity    : 1 / 0\n  files restored   : 2\n"
                       "  dirs restored    : 2\n  uncompressed     : 5006 bytes\n"),
            std::string::npos)
      << r.out;
}

TEST_F(InspectTest, VerifySignaturesAndTrust) {
  sh("ssh-keygen -q -t ed25519 -N '' -C t -f key </dev/null");
  const std::string archive = pack("s.zu", {"--sign-key", path("key")});
  const std::string key = load_manifest(archive).manifest.signatures.at(0).public_key;
  write_file(tmp_ / "store.json", "[\n  \"" + key + "\"\n]");
  write_file(tmp_ / "other.json", "[\n  \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"\n]");
  // The signer as ssh-keygen names it.
  RunResult keygen = run_shell("ssh-keygen -lf key.pub | cut -d' ' -f2 | tr -d '\\n'", "", tmp_.path());
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  const std::string fingerprint = keygen.out;

  RunResult r = run_zu({"verify", "--verbose", archive}, "", kNoStore);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string tail =
      "  signatures       : 1 verified (trust not enforced)\n    - ed25519 " + key + "\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);

  // The store named by ZU_TRUST_STORE wins over --trust-store.
  struct Trusted {
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Trusted trusted[] = {
      {{"verify", archive, "--trust-store", path("store.json")}, kNoStore},
      {{"verify", archive, "--trust-store", path("other.json")},
       {"ZU_TRUST_STORE=" + path("store.json")}},
  };
  for (const Trusted& t : trusted) {
    r = run_zu(t.args, "", t.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string line = "  signatures       : 1 verified, trusted\n";
    ASSERT_GE(r.out.size(), line.size());
    EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line);
  }

  struct Failure {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string context = "Error: verification failed for " + archive + "\n\nCaused by:\n    ";
  const std::string unsigned_archive = pack("u.zu");
  const Failure failures[] = {
      {{"verify", archive, "--trust-store", path("other.json")},
       context + "manifest signatures not trusted (signed by " + fingerprint + ", not in the trust store)\n"},
      {{"verify", unsigned_archive, "--trust-store", path("store.json")},
       "Error: verification failed for " + unsigned_archive +
           "\n\nCaused by:\n    trust store configured but archive is unsigned\n"},
      // An unreadable store is reported as it is, without the verify context.
      {{"verify", archive, "--trust-store", path("missing.json")},
       "Error: " + path("missing.json") + ": No such file or directory (os error 2)\n"},
  };
  for (const Failure& f : failures) {
    r = run_zu(f.args, "", kNoStore);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, f.err);
  }
}

TEST_F(InspectTest, VerifyFailuresReportTheRecognisedReadersError) {
  sh("tar -cf t.tar d");
  // A plain tar is no archive to verify; a binary container with both
  // copies damaged reports its own reader's error.
  ZuarParts parts = zuar_of(read_file(tmp_ / "t.tar"));
  for (std::string& block : parts.blocks) block[block.size() / 2] ^= 1;
  write_file(tmp_ / "bad.zuar", zuar_bytes(parts));
  const std::pair<std::string, std::string> cases[] = {
      {"t.tar", "unsupported operation: not a zu tar"},
      {"bad.zuar", "invalid data: backup hash mismatch"},
  };
  for (const auto& [name, cause] : cases) {
    RunResult r = run_zu({"verify", path(name)}, "", kNoStore);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: verification failed for " + path(name) + "\n\nCaused by:\n    " +
                         cause + "\n");
  }

  // A parity archive with three shards of its only group damaged, and the
  // payload that could stand in for the group too.
  const std::string archive = pack("x.zu");
  std::vector<uint8_t> bytes = read_file(archive);
  const ZuManifest m = load_manifest(archive).manifest;
  const size_t payload_end = layout_of(archive).at(".zu/groups/0/shard.000.bin").header;
  for (size_t shard = 0; shard < 3; ++shard) {
    size_t at = payload_end;
    for (size_t i = 0; i < shard; ++i) at += 512 + (m.block_sizes[i] + 511) / 512 * 512;
    bytes.at(at + 512) ^= 0xff;
  }
  bytes.at(payload_end - *m.primary_size + 600) ^= 0xff;
  write_file(tmp_ / "x.zu", std::string(bytes.begin(), bytes.end()));
  RunResult r = run_zu({"verify", archive}, "", kNoStore);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: verification failed for " + archive + "\n\nCaused by:\n", 0), 0u)
      << r.err;
}

}  // namespace
}  // namespace zu::test
