// Hostile archive files through the built zu: payload members that try to
// escape the destination, manifests that claim far more than the file holds,
// decompression bombs, and JSON nested beyond reason. Each must end in a
// clean outcome (restored inside the destination, or exit status 1 with an
// error report), quickly and in bounded memory, never writing outside the
// destination.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "escape_attacks.h"
#include "tar_fixture.h"
#include "test_util.h"
#include "container/blocks.h"
#include "zu/container.h"
#include "hashing/hashing.h"
#include "zu/manifest.h"
#include "container/parity.h"
#include "zu/tar_header.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // address-space limits do not mix with the sanitizer
#else
constexpr bool kSanitized = false;
#endif

// Runs zu with a time limit and, outside sanitizer builds, an address-space
// limit of `memory_mib`.
RunResult run_limited(const std::string& args, int memory_mib = 1024, const fs::path& cwd = {}) {
  std::string limit = kSanitized ? "" : "ulimit -v " + std::to_string(memory_mib * 1024) + "; ";
  return run_shell("bash -c '" + limit + "exec timeout -s KILL 60 " + zu_binary() + " " + args + "'",
                   "", cwd);
}

// An archive of `tar` (a complete stream with its end blocks) written by the
// library's container writer, as pack would write it.
void write_archive(const Bytes& tar, const fs::path& out, bool parity) {
  PackOptions options;
  options.parity = parity;
  std::vector<InventoryEntry> inventory = {{"all", 0, 0, 0, 0, tar.size() - 1024}};
  write_tar_container_from_stream(tar, inventory, out, options);
}

TEST(HostileArchiveTest, PayloadMembersNeverLandOutsideTheDestination) {
  TempDir work, outside_dir;
  const fs::path outside = outside_dir.path();
  write_file(outside / "secret", "secret");
  const auto attacks = escape_attacks(outside, 3);  // from work/x/dN
  const std::string before = state_of(outside);
  int n = 0;
  for (bool parity : {true, false}) {
    for (const EscapeAttack& c : attacks) {
      SCOPED_TRACE(std::string(parity ? "parity: " : "duplicate: ") + c.what);
      Bytes tar;
      append_raw(tar, raw("ok.txt", '0', "fine"));
      c.members(tar);
      end_archive(tar);
      const fs::path archive = work / ("a" + std::to_string(n) + ".zu");
      const fs::path dest = work / "x" / ("d" + std::to_string(n++));
      write_archive(tar, archive, parity);

      RunResult r = run_limited("unpack " + archive.string() + " " + dest.string() +
                                (c.xattrs ? " --xattrs" : ""));
      if (c.error.empty()) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_text(dest / "ok.txt"), "fine");
        if (!c.inside.empty()) {
          EXPECT_TRUE(fs::exists(fs::symlink_status(dest / c.inside))) << c.inside;
        }
      } else {
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_THAT(r.err, StartsWith("Error: "));
        EXPECT_THAT(r.err, HasSubstr(c.error));
      }
      EXPECT_EQ(state_of(outside), before);
      for (const fs::path& p : {work / "evil", work / "x" / "evil", work / "harmless",
                                outside.parent_path() / "evil"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
      }
      EXPECT_FALSE(fs::exists(dest / "harmless"));
    }
  }
}

// The manifest text of a tar container, read through its member header.
std::string manifest_text(const std::string& archive_bytes) {
  const size_t len = std::stoull(archive_bytes.substr(124, 12), nullptr, 8);
  return archive_bytes.substr(512, len);
}

ZuManifest manifest_of(const fs::path& archive) {
  return manifest_from_json(manifest_text(read_text(archive)));
}

// The tar container `archive` with its manifest member replaced by `text`;
// the rest of the file follows the new member unchanged, so the payload
// still starts right after it.
void replace_manifest(const fs::path& archive, const std::string& text) {
  write_file(archive, with_manifest_text(read_text(archive), text));
}

TEST(HostileArchiveTest, ManifestsClaimingHugeSizesFailFastInBoundedMemory) {
  TempDir work;
  Bytes tar;
  append_raw(tar, raw("docs/a.txt", '0', std::string(3000, 'a')));
  append_raw(tar, raw("docs/b.txt", '0', "bee"));
  end_archive(tar);
  const uint64_t huge = 60ULL << 30;  // under the restore ceiling, far beyond the memory limit
  struct Case {
    const char* what;
    bool parity;
    std::function<void(ZuManifest&)> edit;
    const char* error;  // nullptr: restores
  };
  const Case cases[] = {
      // The layout must follow from the signed digest list and tile the
      // stream it declares, so none of these reaches the restore.
      {"declared stream size", true, [&](ZuManifest& m) { m.primary_size = huge; },
       "group layout does not tile the tar stream"},
      {"group length", true, [&](ZuManifest& m) { (*m.groups)[0].uncompressed_len = huge; },
       "group layout does not tile the tar stream"},
      {"group offset", true, [&](ZuManifest& m) { (*m.groups)[0].offset = huge; },
       "group layout does not tile the tar stream"},
      // A group whose sizes do not match its shards cannot be rebuilt; the
      // inline payload stands in, checked against the stream digest.
      {"shard size", true, [&](ZuManifest& m) { (*m.groups)[0].shard_size = huge; }, nullptr},
      {"compressed length", true, [&](ZuManifest& m) { (*m.groups)[0].compressed_len = huge; },
       nullptr},
      {"group count", true, [&](ZuManifest& m) { m.groups->resize(200000, (*m.groups)[0]); },
       "group layout does not tile the tar stream"},
      {"flat layout with a huge shard count", true,
       [&](ZuManifest& m) {
         m.groups.reset();
         m.num_data = huge;
       },
       "missing shards"},
      {"stream size of the backup", false, [&](ZuManifest& m) { m.uncompressed_sizes = {huge}; },
       nullptr},
      {"stream size past the ceiling", false,
       [&](ZuManifest& m) { m.uncompressed_sizes = {1ULL << 62}; }, nullptr},  // primary copy serves
      {"primary size", false, [&](ZuManifest& m) { m.primary_size = huge; },
       "invalid data: archive truncated"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = work / ("h" + std::to_string(n) + ".zu");
    const fs::path dest = work / ("d" + std::to_string(n++));
    write_archive(tar, archive, c.parity);
    ZuManifest m = manifest_of(archive);
    c.edit(m);
    replace_manifest(archive, manifest_to_json(m));

    const auto start = std::chrono::steady_clock::now();
    RunResult r = run_limited("unpack " + archive.string() + " " + dest.string(), 512);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    if (c.error == nullptr) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(read_text(dest / "docs/b.txt"), "bee");
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_THAT(r.err, StartsWith("Error: "));
      EXPECT_THAT(r.err, HasSubstr(c.error));
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

// A zstd frame that decodes to `prefix` followed by `zeros` zero bytes,
// built from raw and run-length blocks without compressing anything, and
// without a content size in its header.
Bytes zstd_bomb(const Bytes& prefix, uint64_t zeros) {
  Bytes f = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x38};  // magic; no size; 128 KiB window
  auto block_header = [&](uint32_t type, uint64_t size, bool last) {
    const uint32_t h = (last ? 1u : 0u) | (type << 1) | static_cast<uint32_t>(size << 3);
    for (int i = 0; i < 3; ++i) f.push_back(static_cast<uint8_t>(h >> (8 * i)));
  };
  block_header(0, prefix.size(), zeros == 0);
  f.insert(f.end(), prefix.begin(), prefix.end());
  while (zeros > 0) {
    const uint64_t n = std::min<uint64_t>(zeros, 131072);
    zeros -= n;
    block_header(1, n, zeros == 0);
    f.push_back(0);
  }
  return f;
}

// A parity archive of `tar` whose single group, covering the stream without
// its end blocks, holds `frame` as its compressed bytes: the digests, Merkle
// root and sizes all match the frame, so for a bomb nothing but the decoder
// can tell.
Bytes parity_archive_holding(const Bytes& tar, const Bytes& frame) {
  const uint64_t s = std::max<uint64_t>(1, (frame.size() + 3) / 4);
  const auto shards = encode_group_shards(frame, 4, 2, s);
  ZuManifest m;
  m.version = "1.0";
  m.block_size = 1048576;
  m.num_data = 4;
  m.num_parity = 2;
  for (const auto& shard : shards) {
    m.hashes.push_back(sha512_hex(shard));
    m.block_sizes.push_back(shard.size());
  }
  m.merkle_root = compute_merkle_root(m.hashes).value_or("");
  m.compressed = true;
  m.compressed_bytes = frame.size();
  m.uncompressed_sizes = {tar.size()};
  const Bytes payload(tar.begin(), tar.end() - 1024);
  m.primary_hash = sha512_hex(payload);
  m.primary_size = payload.size();
  m.groups = std::vector<GroupMeta>{{0, payload.size(), frame.size(), 4, 2, s, 0, 6}};
  Bytes out;
  append_raw(out, raw(".zu/manifest.json", '0', manifest_to_json(m)));
  out.insert(out.end(), payload.begin(), payload.end());
  for (size_t i = 0; i < shards.size(); ++i) {
    append_raw(out, raw(".zu/groups/0/shard.00" + std::to_string(i) + ".bin", '0', to_string(shards[i])));
  }
  end_archive(out);
  return out;
}

TEST(HostileArchiveTest, DecompressionBombsStopAtTheDeclaredLength) {
  TempDir work;
  Bytes tar;
  append_raw(tar, raw("docs/a.txt", '0', "alpha"));
  end_archive(tar);
  const Bytes payload(tar.begin(), tar.end() - 1024);
  const uint64_t two_gib = 2ULL << 30;

  // A group whose frame expands to 2 GiB against a declared few kilobytes.
  write_file(work / "group.zu", to_string(parity_archive_holding(tar, zstd_bomb(payload, two_gib))));
  // The honest frame in the same hand-made layout restores.
  write_file(work / "honest.zu", to_string(parity_archive_holding(tar, compress_block(payload))));
  // A duplicate archive whose backup is a bomb: the primary copy serves.
  write_archive(tar, work / "dup.zu", false);
  {
    ZuManifest m = manifest_of(work / "dup.zu");
    const Bytes bomb = zstd_bomb(tar, two_gib);
    m.hashes = {sha512_hex(bomb)};
    m.merkle_root = compute_merkle_root(m.hashes).value_or("");
    m.backup_hash = m.hashes[0];
    m.backup_size = m.block_sizes[0] = m.compressed_bytes = bomb.size();
    Bytes out;
    append_raw(out, raw(".zu/manifest.json", '0', manifest_to_json(m)));
    out.insert(out.end(), tar.begin(), tar.end() - 1024);
    append_raw(out, raw(".zu/backup.tar.zst", '0', to_string(bomb)));
    end_archive(out);
    write_file(work / "dup.zu", to_string(out));
  }
  struct Case {
    const char* archive;
    const char* error;  // nullptr: restores docs/a.txt
  };
  // The bomb again, with the payload that could stand in for it damaged.
  {
    Bytes bad = parity_archive_holding(tar, zstd_bomb(payload, two_gib));
    bad[512 + up512(manifest_text(to_string(bad)).size()) + 600] ^= 0x01;
    write_file(work / "group-bad-payload.zu", to_string(bad));
  }
  const Case cases[] = {
      {"group.zu", nullptr},  // the inline payload stands in
      {"group-bad-payload.zu", "compression error: Destination buffer is too small"},
      {"honest.zu", nullptr},
      {"dup.zu", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path dest = work / ("d" + std::to_string(n++));
    const auto start = std::chrono::steady_clock::now();
    RunResult r = run_limited("unpack " + (work / c.archive).string() + " " + dest.string(), 512);
    RunResult v = run_limited("verify " + (work / c.archive).string(), 512);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    if (c.error == nullptr) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(read_text(dest / "docs/a.txt"), "alpha");
      EXPECT_EQ(v.exit_code, 0) << v.err;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_THAT(r.err, StartsWith("Error: "));
      EXPECT_THAT(r.err, HasSubstr(c.error));
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_EQ(v.exit_code, 1) << v.err;
    }
  }
}

// An archive pack wrote, unsigned, with the first parity shard of a group
// before the last changed and its digest and root made to match: every digest holds,
// so verify passes it, but that shard does not follow from the data. An
// append carries the groups it does not change as they stand, unread, so the
// result holds the same shard. What must never follow is a wrong restore:
// with a data shard of that group damaged too, the restore has to find the
// parity that decodes to the recorded digests (the other parity shard
// here), never write bytes the manifest did not record.
TEST(HostileArchiveTest, ParityThatDoesNotFollowFromTheDataNeverRestoresWrongBytes) {
  TempDir work;
  std::string data(9 << 20, '\0');
  uint32_t x = 7;
  for (char& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  write_file(work / "in/docs/big", data);
  RunResult r = run_zu({"pack", (work / "in").string(), (work / "a.zu").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string bytes = read_text(work / "a.zu");
  size_t header = bytes.find(".zu/groups/1/shard.004.bin");
  ASSERT_NE(header, std::string::npos);
  ZuManifest m = manifest_of(work / "a.zu");
  const GroupMeta g = (*m.groups)[1];
  bytes[header + 512] ^= 1;
  const std::string hostile = sha512_hex(std::string_view(bytes).substr(header + 512, g.shard_size));
  m.hashes[g.shard_offset + 4] = hostile;
  m.merkle_root = compute_merkle_root(m.hashes).value_or("");
  write_file(work / "a.zu", bytes);
  replace_manifest(work / "a.zu", manifest_to_json(m));
  ASSERT_EQ(run_zu({"verify", (work / "a.zu").string()}).exit_code, 0);

  write_file(work / "more/new.txt", "new\n");
  r = run_zu({"append", (work / "a.zu").string(), (work / "more").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const ZuManifest now = manifest_of(work / "a.zu");
  ASSERT_EQ(std::count(now.hashes.begin(), now.hashes.end(), hostile), 1);

  bytes = read_text(work / "a.zu");
  header = bytes.find(".zu/groups/1/shard.000.bin");
  ASSERT_NE(header, std::string::npos);
  bytes[header + 512 + 100] ^= 1;
  write_file(work / "a.zu", bytes);
  r = run_zu({"unpack", (work / "a.zu").string(), (work / "out").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_text(work / "out/in/docs/big"), data);
  EXPECT_EQ(read_text(work / "out/more/new.txt"), "new\n");
}

// Plain compressed tar input is decoded as it is extracted, so input that
// decodes to far more than the memory a command may take is no threat under
// an address-space limit: 2 GiB of zeros (an empty tar) unpacks to nothing,
// and a member that claims more than the stream holds ends in a clean error
// once the stream runs out.
TEST(HostileArchiveTest, PlainCompressedBombsStreamUnderAMemoryLimit) {
  if (kSanitized) GTEST_SKIP() << "needs an address-space limit";
  TempDir work;
  Bytes huge_file;
  append_raw(huge_file, raw("huge.bin", '0'));
  put_octal(huge_file, 0, 124, 12, 3ULL << 30);
  fix_checksum(huge_file, 0);
  write_file(work / "zeros.tar.zst", to_string(zstd_bomb({}, 2ULL << 30)));
  write_file(work / "short.tar.zst", to_string(zstd_bomb(huge_file, 64ULL << 20)));
  // Concatenated xz streams, each 64 MiB of zeros.
  sh("head -c 64M /dev/zero | xz -0 -T1 > one.xz", work.path());
  const std::string one = read_text(work / "one.xz");
  std::string xz;
  for (int i = 0; i < 32; ++i) xz += one;
  write_file(work / "zeros.tar.xz", xz);

  struct Case {
    const char* name;
    int exit_code;
  };
  for (const Case& c : {Case{"zeros.tar.zst", 0}, Case{"zeros.tar.xz", 0}, Case{"short.tar.zst", 1}}) {
    SCOPED_TRACE(c.name);
    const fs::path dest = work / (std::string(c.name) + ".out");
    RunResult r = run_limited("unpack " + (work / c.name).string() + " " + dest.string(), 512);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == 0) {
      EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest));
    } else {
      EXPECT_THAT(r.err, StartsWith("Error: "));
    }
  }
}

// JSON nested 100000 levels deep wherever a command reads JSON: the
// manifest of an archive, a trust store, a snapshot. The reader's depth
// limit must turn each into an error report rather than a stack overflow.
// A damaged archive is scanned for headers block by block. Extension
// records and sparse map blocks run on from a header into the blocks after
// it, so a file made of nothing else would be read again from each of its
// blocks; 16 MiB of them must fail as quickly as any other damage.
TEST(HostileArchiveTest, RunOnRecordsAreNotReadAgainFromEveryBlock) {
  TempDir work;
  // One block, repeated: a long name of no bytes, whose member is the next
  // block; a sparse member whose map goes on in the next block.
  Bytes long_name;
  append_raw(long_name, raw("././@LongLink", 'L'));
  Bytes sparse;
  append_raw(sparse, raw("", 'S'));
  sparse[482] = 1;  // the map continues
  sparse[504] = 1;  // and so does every continuation block's
  fix_checksum(sparse, 0);
  for (const auto& [name, block] : {std::pair{"long-names.zu", long_name}, std::pair{"sparse.zu", sparse}}) {
    SCOPED_TRACE(name);
    Bytes file;
    for (int i = 0; i < 32768; ++i) file.insert(file.end(), block.begin(), block.end());
    write_file(work / name, to_string(file));
    const auto start = std::chrono::steady_clock::now();
    RunResult r = run_limited(std::string("verify ") + name, 1024, work.path());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, StartsWith("Error: "));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// Where the headers that a tar stream's members begin with are, in order.
std::vector<std::pair<size_t, std::string>> member_headers(const Bytes& tar) {
  std::vector<std::pair<size_t, std::string>> out;
  for (size_t at = 0; at + 512 <= tar.size();) {
    if (std::all_of(tar.begin() + at, tar.begin() + at + 512, [](uint8_t b) { return b == 0; })) break;
    const std::string name(reinterpret_cast<const char*>(tar.data() + at));
    const uint64_t size = std::stoull(std::string(reinterpret_cast<const char*>(tar.data() + at + 124), 12), nullptr, 8);
    out.emplace_back(at, name.substr(0, std::min<size_t>(name.size(), 100)));
    at += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

// A file may hold what looks like a tar header. When the header of the
// member holding it is lost, the scan past the damage meets that one, and
// its size may carry the scan over every protection member; they are still
// found where the writer puts them, after the payload, and heal the damage.
TEST(HostileArchiveTest, HeaderInsideAFileCannotHideTheProtectionMembers) {
  TempDir work;
  std::string noise(300000, '\0');
  uint32_t seed = 7;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1664525 + 1013904223) >> 24);
  write_file(work / "src/a.bin", noise);
  // A header whose size reaches from where it lands to the manifest's copy.
  auto pack_with_decoy = [&](uint64_t size) {
    Bytes decoy;
    append_raw(decoy, raw("decoy", '0'));
    put_octal(decoy, 0, 124, 12, size);
    fix_checksum(decoy, 0);
    decoy.resize(4096, 0);
    write_file(work / "src/b.bin", to_string(decoy));
    fs::remove(work / "a.zu");
    EXPECT_EQ(run_shell(zu_binary() + " pack src a.zu", "", work.path()).exit_code, 0);
    return to_bytes(read_text(work / "a.zu"));
  };
  Bytes archive = pack_with_decoy(0);
  auto headers = member_headers(archive);
  auto b = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return h.second == "src/b.bin"; });
  ASSERT_NE(b, headers.end());
  const size_t b_header = b->first;  // the same in the archive packed again
  const size_t decoy_at = b_header + 512;
  archive = pack_with_decoy(headers.back().first - (decoy_at + 512));
  headers = member_headers(archive);
  ASSERT_EQ(headers.back().second, ".zu/manifest.json");
  ASSERT_GT(headers.back().first, decoy_at);
  archive[b_header + 10] ^= 0x20;  // the header of src/b.bin
  write_file(work / "a.zu", to_string(archive));

  RunResult r = run_shell(zu_binary() + " unpack a.zu out", "", work.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_text(work / "out/src/a.bin"), read_text(work / "src/a.bin"));
  EXPECT_EQ(read_text(work / "out/src/b.bin"), read_text(work / "src/b.bin"));
}

// A payload whose digest holds but whose last member reaches past its end:
// the bytes after it (the protection members) are no part of that member.
// list must not show what unpack refuses to extract.
TEST(HostileArchiveTest, ListStopsWhereThePayloadEnds) {
  TempDir work;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> tail;
    std::vector<bool> modes;  // parity, duplicate
  };
  const Case cases[] = {
      {"data past the payload's end",
       [](Bytes& tar) {
         const size_t at = tar.size();
         append_raw(tar, raw("ghost.txt", '0', std::string(512, 'g')));
         put_octal(tar, at, 124, 12, 4096);
         fix_checksum(tar, at);
       },
       // A duplicate-mode payload like this one fails its digest, and the
       // restored stream is listed instead, up to where it breaks.
       {true}},
      {"extension record whose header lies past the payload's end",
       [](Bytes& tar) { append_raw(tar, raw("././@LongLink", 'L', std::string("ghost.txt") + '\0')); },
       {true, false}},
  };
  for (const Case& c : cases) {
    for (bool parity : c.modes) {
      SCOPED_TRACE(std::string(parity ? "parity: " : "duplicate: ") + c.what);
      Bytes tar;
      append_raw(tar, raw("ok.txt", '0', "fine"));
      c.tail(tar);
      end_archive(tar);
      const fs::path archive = work / "a.zu";
      fs::remove(archive);
      PackOptions options;
      options.parity = parity;
      write_tar_container_from_stream(tar, std::vector<InventoryEntry>{{"all", 0, 0, 0, 0, tar.size()}},
                                      archive, options);
      RunResult unpacked = run_limited("unpack " + archive.string() + " " + (work / "out").string());
      RunResult listed = run_limited("list " + archive.string());
      EXPECT_EQ(unpacked.exit_code, 1) << unpacked.err;
      EXPECT_THAT(listed.out, Not(HasSubstr("ghost"))) << listed.out;
      EXPECT_EQ(listed.exit_code, 1) << listed.out;
      EXPECT_THAT(listed.err, StartsWith("Error: "));
      fs::remove_all(work / "out");
    }
  }
}

TEST(HostileArchiveTest, DeeplyNestedJsonIsAnError) {
  TempDir work;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Bytes tar;
  append_raw(tar, raw("docs/a.txt", '0', "alpha"));
  end_archive(tar);
  for (const char* name : {"parity.zu", "duplicate.zu"}) {
    write_archive(tar, work / name, std::string(name) == "parity.zu");
    // Under a key of its own, so that the reader has to get past it.
    replace_manifest(work / name, "{\"extra\": " + deep + "}");
  }
  write_file(work / "store.json", deep);
  write_file(work / "snap.json", deep);
  write_file(work / "in/a.txt", "a");
  sh("ssh-keygen -q -t ed25519 -N '' -f key", work.path());

  const std::vector<std::string> commands = {
      "unpack parity.zu out",
      "unpack duplicate.zu out",
      "verify parity.zu",
      "stats duplicate.zu",
      "sign parity.zu --sign-key key",
      "append duplicate.zu in",
      "trust --store store.json --list",
      "verify --trust-store store.json parity.zu",
      "pack in next.zu -g snap.json",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    RunResult r = run_limited(command, 1024, work.path());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, StartsWith("Error: "));
    EXPECT_THAT(r.err, HasSubstr("recursion limit exceeded"));
    EXPECT_FALSE(fs::exists(work / "out"));
    EXPECT_FALSE(fs::exists(work / "next.zu"));
  }
}

}  // namespace
}  // namespace zu::test
