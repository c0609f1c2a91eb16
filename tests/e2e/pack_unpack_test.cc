// zu pack and zu unpack as a user runs them: output naming, standard output
// mode, the summary lines, the reader chain and signed archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <sstream>

#include "test_util.h"
#include "signing/base64.h"
#include "zu/signer.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class PackUnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp_ / "photos/a.jpg", "not really a photo\n");
    write_file(tmp_ / "photos/trip/b.jpg", std::string(20000, 'b'));
  }
  std::string at(const std::string& rel) const { return (tmp_ / rel).string(); }

  TempDir tmp_;
};

TEST_F(PackUnpackTest, PackNamesTheOutputAndUnpackRestoresIt) {
  fs::copy(tmp_ / "photos", tmp_ / "photos.2024", fs::copy_options::recursive);
  for (std::string input : {"photos", "photos.2024"}) {
    for (bool duplicate : {false, true}) {
      SCOPED_TRACE(input + (duplicate ? " duplicate" : " parity"));
      std::vector<std::string> args = {"pack", at(input)};
      if (duplicate) args.push_back("--duplicate");
      RunResult packed = run_zu(args);
      ASSERT_EQ(packed.exit_code, 0) << packed.err;
      const std::string blocks = duplicate ? "1" : "4";
      EXPECT_THAT(packed.out, ::testing::MatchesRegex("Wrote ZU archive " + at("photos.zu") + " \\(" +
                                                      blocks + " blocks, [0-9]+ bytes compressed\\)\n"));

      fs::remove_all(tmp_ / "out");
      RunResult unpacked = run_zu({"unpack", at("photos.zu"), at("out")});
      ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
      EXPECT_THAT(unpacked.out, ::testing::MatchesRegex("Unpacked " + blocks + " blocks into " +
                                                        at("out") + " \\([0-9]+ bytes\\)\n"));
      EXPECT_EQ(files_below(tmp_ / "out" / input), files_below(tmp_ / "photos"));
    }
  }
}

TEST_F(PackUnpackTest, LongNamesAndLinkTargetsSurviveZuAndGnuTar) {
  // Deep photo-library paths are far past the 100-byte header field.
  const std::string deep = "photos/" + std::string(60, 'y') + "/" + std::string(70, 'z') + "/pic.jpg";
  write_file(tmp_ / deep, "deep photo");
  fs::create_symlink(std::string(120, 'x'), tmp_ / "photos" / "long-link");
  ASSERT_EQ(run_zu({"pack", at("photos")}).exit_code, 0);

  RunResult unpacked = run_zu({"unpack", at("photos.zu"), at("out")});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_EQ(files_below(tmp_ / "out" / "photos"), files_below(tmp_ / "photos"));
  EXPECT_EQ(fs::read_symlink(tmp_ / "out" / "photos" / "long-link"), std::string(120, 'x'));

  fs::create_directory(tmp_ / "gnu");
  RunResult gnu = run_shell("tar -xf " + at("photos.zu") + " -C " + at("gnu"));
  ASSERT_EQ(gnu.exit_code, 0) << gnu.err;
  EXPECT_EQ(read_text(tmp_ / "gnu" / deep), "deep photo");
  EXPECT_EQ(fs::read_symlink(tmp_ / "gnu" / "photos" / "long-link"), std::string(120, 'x'));
}

// Names under .zu/ belong to the archive's own members: a tree holding an
// extracted archive cannot smuggle them in as payload.
TEST_F(PackUnpackTest, PackRefusesMemberNamesReservedForTheArchive) {
  write_file(tmp_ / ".zu/manifest.json", "{}");
  write_file(tmp_ / "list", "photos/a.jpg\n.zu/manifest.json\n");
  RunResult r = run_shell(zu_binary() + " pack photos out.zu -T list", "", tmp_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("`.zu/manifest.json`"));
  EXPECT_THAT(r.err, HasSubstr("reserved for the archive's own members"));
  EXPECT_FALSE(fs::exists(tmp_ / "out.zu"));
}

TEST_F(PackUnpackTest, PackToStandardOutputCarriesOnlyTheArchive) {
  RunResult r = run_zu({"pack", at("photos"), "-", "-v"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("photos/trip/b.jpg\n"));
  EXPECT_THAT(r.err, ::testing::EndsWith("Wrote ZU archive to stdout (4 blocks)\n"));
  RunResult unpacked = run_zu({"unpack", "-", at("out")}, r.out);
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_EQ(files_below(tmp_ / "out/photos"), files_below(tmp_ / "photos"));
}

// A file read whole before its header (a small one) that turns out longer
// than its size said is stored at that size, with a warning; /proc files
// say 0 and hold more.
TEST_F(PackUnpackTest, AFileThatGrowsWhileReadIsStoredAtItsSizeWithAWarning) {
  write_file(tmp_ / "names.lst", "/proc/version\n");
  RunResult r = run_zu({"pack", "-T", at("names.lst"), at("proc.zu")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("warning: /proc/version grew while it was archived; only its first 0 bytes were stored"));
  RunResult listed = run_shell("tar -tvf proc.zu", "", tmp_.path());
  EXPECT_THAT(listed.out, ::testing::ContainsRegex(" 0 [0-9-]+ [0-9:]+ proc/version"));
}

// The cause under "read {list}" is the system's error as it is.
TEST_F(PackUnpackTest, AFilesFromListThatCannotBeReadIsNamedOverTheSystemError) {
  write_file(tmp_ / "latin1.lst", "caf\xe9\n");
  const std::pair<const char*, const char*> cases[] = {
      {"missing.lst", "No such file or directory (os error 2)"},
      {"photos", "Is a directory (os error 21)"},
      {"latin1.lst", "Invalid or incomplete multibyte or wide character (os error 84)"},
  };
  for (const auto& [list, cause] : cases) {
    RunResult r = run_zu({"pack", "-T", at(list), at("photos"), at("out.zu")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: read " + at(list) + "\n\nCaused by:\n    " + cause + "\n");
  }
  EXPECT_FALSE(fs::exists(tmp_ / "out.zu"));
}

// An archive written inside the tree it packs, with the temporary
// directory there too, holds the tree and none of the files zu writes on
// the way: the archive's own temporary file, staged shards or stream, and
// for append and update the spooled streams, the payload's copy and the
// archive being rebuilt.
TEST_F(PackUnpackTest, AnArchiveWrittenInsideItsTreeHoldsNoneOfItsTemporaryFiles) {
  const std::vector<std::string> env = {"TMPDIR=" + at("photos"), "-ZU_SIGN_KEY"};
  const std::set<std::string> tree = {"photos", "photos/a.jpg", "photos/trip", "photos/trip/b.jpg"};
  auto listed = [&](const std::string& archive) {
    RunResult r = run_zu({"list", archive});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> names;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) names.insert(line);
    return names;
  };
  for (const char* mode : {"", "--duplicate", "--compact"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"pack", at("photos"), at("photos/self.zu")};
    if (*mode) args.push_back(mode);
    RunResult r = run_zu(args, "", env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(listed(at("photos/self.zu")), tree);
    fs::remove(tmp_ / "photos/self.zu");
  }
  ASSERT_EQ(run_zu({"pack", at("photos"), at("base.zu")}, "", env).exit_code, 0);
  RunResult r = run_zu({"append", at("base.zu"), at("photos")}, "", env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listed(at("base.zu")), tree);
  EXPECT_EQ(files_below(tmp_ / "photos").size(), 2u);
  // The archive inside the tree: append, then update of a newer file (a
  // rewrite); the payload's copy lies beside the archive.
  ASSERT_EQ(run_zu({"pack", at("photos"), at("photos/self.zu")}, "", env).exit_code, 0);
  r = run_zu({"append", at("photos/self.zu"), at("photos")}, "", env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listed(at("photos/self.zu")), tree);
  ASSERT_EQ(run_shell("touch -d '2030-01-01 00:00:00' photos/a.jpg", "", tmp_.path()).exit_code, 0);
  r = run_zu({"update", at("photos/self.zu"), at("photos")}, "", env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listed(at("photos/self.zu")), tree);
  EXPECT_EQ(files_below(tmp_ / "photos").size(), 3u);  // the two photos and the archive
}

// An output that is a link to an object without a path of its own (a pipe
// behind /dev/stdout) is written directly.
TEST_F(PackUnpackTest, PackWritesThroughDevStdoutIntoAPipe) {
  RunResult r = run_shell(zu_binary() + " pack photos /dev/stdout | cat > piped.zu", "", tmp_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  RunResult listed = run_shell("tar -tf piped.zu", "", tmp_.path());
  EXPECT_THAT(listed.out, HasSubstr("photos/trip/b.jpg"));
}

TEST_F(PackUnpackTest, ReaderChainByKindAndName) {
  ASSERT_EQ(run_shell("tar -czf plain.tgz photos && tar -cf data.zu photos && cp photos/a.jpg x.ISO",
                      "", tmp_.path())
                .exit_code,
            0);
  // A compressed plain tar is restored without a manifest.
  RunResult r = run_zu({"unpack", at("plain.tgz"), at("out")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Unpacked 0 blocks into " + at("out") + " (0 bytes)\n");
  EXPECT_EQ(files_below(tmp_ / "out/photos"), files_below(tmp_ / "photos"));

  // A plain tar named .zu is refused by the container reader.
  r = run_zu({"unpack", at("data.zu"), at("out2")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("not a zu tar"));
  EXPECT_FALSE(fs::exists(tmp_ / "out2"));

  r = run_zu({"unpack", at("x.ISO"), at("out3")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err,
              HasSubstr("unpack for ISO not supported; mount the image directly with your OS"));
}

TEST_F(PackUnpackTest, IncrementalPacksCarryChangesAndDeletions) {
  const std::string snap = at("snap.json");
  RunResult r = run_zu({"pack", at("photos"), at("full.zu"), "-g", snap});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(snap));
  // Nothing changed: an archive without members.
  r = run_zu({"pack", at("photos"), at("none.zu"), "-g", snap});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("(0 blocks, 1024 bytes compressed)"));

  fs::remove(tmp_ / "photos/a.jpg");
  r = run_zu({"pack", at("photos"), at("inc.zu"), "-g", snap});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(read_text(tmp_ / "inc.zu"), HasSubstr("\"photos/a.jpg\""));

  for (std::string archive : {"full.zu", "none.zu", "inc.zu"}) {
    r = run_zu({"unpack", at(archive), at("out"), "--incremental"});
    ASSERT_EQ(r.exit_code, 0) << archive << ": " << r.err;
  }
  EXPECT_EQ(files_below(tmp_ / "out/photos"), files_below(tmp_ / "photos"));
}

TEST_F(PackUnpackTest, SignedArchivesAndTheTrustStore) {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string hex;
  for (uint8_t b : seed) {
    const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  write_file(tmp_ / "key.hex", hex);
  const std::string pub = base64_encode(LocalKey(seed).public_key());
  write_file(tmp_ / "trusted.json", "[\n  \"" + pub + "\"\n]");
  write_file(tmp_ / "other.json", "[\n  \"" + base64_encode(std::array<uint8_t, 32>{}) + "\"\n]");

  // Packing checks the signer against a configured store.
  RunResult r = run_zu({"pack", at("photos"), at("s.zu"), "--sign-key", at("key.hex")},
                       "", {"ZU_TRUST_STORE=" + at("other.json")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("not in trust store"));
  EXPECT_FALSE(fs::exists(tmp_ / "s.zu"));

  r = run_zu({"pack", at("photos"), at("s.zu"), "--sign-key", at("key.hex")}, "",
             {"-ZU_TRUST_STORE"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(read_text(tmp_ / "s.zu"), HasSubstr("\"public_key\": \"" + pub + "\""));

  r = run_zu({"unpack", at("s.zu"), at("ok"), "--trust-store", at("trusted.json")}, "",
             {"-ZU_TRUST_STORE"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run_zu({"unpack", at("s.zu"), at("no"), "--trust-store", at("other.json")}, "",
             {"-ZU_TRUST_STORE"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("manifest signatures not trusted"));
  EXPECT_FALSE(fs::exists(tmp_ / "no"));
}

// A signed archive written now still follows the published layout: the
// manifest first, the payload right after it and matching primary_hash, the
// published keys with their types and only unknown keys besides, and the
// root signature checkable by a peer's Ed25519 (OpenSSL) over
// "zu-manifest:{version}:{merkle_root}".
TEST_F(PackUnpackTest, SignedArchivesKeepThePublishedLayout) {
  ASSERT_EQ(run_zu({"gen-key", "--out", at("key")}).exit_code, 0);
  // A reader of the published record rules: required keys and their types,
  // optional ones null or typed, anything else skipped.
  write_file(tmp_ / "check.py", R"(import hashlib, json, sys
data = open(sys.argv[1], 'rb').read()
assert data[:17] == b'.zu/manifest.json', 'manifest is not the first member'
size = int(data[124:136].rstrip(b'\0 ').decode(), 8)
text = data[512:512 + size]
m = json.loads(text)
kinds = {'version': str, 'block_size': int, 'num_data': int, 'num_parity': int, 'hashes': list,
         'merkle_root': str, 'compressed': bool, 'compressed_bytes': int, 'block_sizes': list,
         'uncompressed_sizes': list}
for k, t in kinds.items():
    assert isinstance(m[k], t), k
optional = {'backup_hash', 'backup_size', 'primary_hash', 'primary_size', 'storage_target',
            'inventory', 'signature', 'signatures', 'shard_signatures', 'groups', 'incremental'}
print(' '.join(sorted(set(m) - set(kinds) - optional)))
offset = 512 + (size + 511) // 512 * 512
payload = data[offset:offset + m['primary_size']]
assert hashlib.sha512(payload).hexdigest() == m['primary_hash'], 'payload offset rule'
sig = m['signatures'][0]
open(sys.argv[2], 'wb').write(('zu-manifest:%s:%s' % (m['version'], m['merkle_root'])).encode())
import base64
open(sys.argv[3], 'wb').write(base64.b64decode(sig['signature']))
der = bytes.fromhex('302a300506032b6570032100') + base64.b64decode(sig['public_key'])
open(sys.argv[4], 'w').write('-----BEGIN PUBLIC KEY-----\n%s\n-----END PUBLIC KEY-----\n'
                             % base64.b64encode(der).decode())
)");
  for (const char* mode : {"parity", "duplicate"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"pack", at("photos"), at("a.zu"), "--sign-key", at("key")};
    if (std::string(mode) == "duplicate") args.push_back("--duplicate");
    ASSERT_EQ(run_zu(args).exit_code, 0);
    RunResult r = run_shell("python3 check.py a.zu msg sig pub.pem", "", tmp_.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(mode) == "parity" ? "manifest_signatures stream_midstate stripe_sums\n"
                                                   : "manifest_signatures stripe_sums\n");
    r = run_shell("openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in msg -sigfile sig", "",
                  tmp_.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    fs::remove_all(tmp_ / "gnu");
    fs::create_directories(tmp_ / "gnu");
    ASSERT_EQ(run_shell("tar -xf ../a.zu", "", tmp_ / "gnu").exit_code, 0);
    EXPECT_EQ(files_below(tmp_ / "gnu" / "photos"), files_below(tmp_ / "photos"));
  }
}

}  // namespace
}  // namespace zu::test
