/*
 * Exercises each restore path against archives built in memory or on disk: parity groups through
 * restore_tar_from_groups, the flat shard layout, the Seals table, and the duplicate-mode backup
 * and primary-payload readers. make_parity_archive and DuplicateArchive lay out valid archives
 * with their manifests. Each test then drops, damages, repeats or rewrites parts of one and checks
 * that restore returns the original bytes or fails. On failure, failure_of captures the exact
 * ErrorKind and message, which the tests compare word for word.
 */
#include "container/restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"
#include "container/backup_frames.h"
#include "container/blocks.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"
#include "container/parity.h"

namespace zu {
namespace {

using Bytes = std::vector<uint8_t>;

// A linear congruential sequence fills every third 3000-byte run (i / 3000 % 3 == 0) with random
// bytes; other bytes take the low byte of their 512-byte block index. For example, byte 3000 is 5
// and byte 0 is random. The stream therefore mixes parts zstd can and cannot shrink.
Bytes sample(size_t n, uint32_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525 + 1013904223;
    v[i] = (i / 3000) % 3 == 0 ? static_cast<uint8_t>(seed >> 24) : static_cast<uint8_t>(i / 512);
  }
  return v;
}

struct Failure {
  ErrorKind kind;
  std::string message;
};

// Returns the kind and message of a thrown CoreError. If `f` returns normally, the result is Io
// with "no error", which the success checks compare against. Any other exception type passes
// through to the test.
Failure failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CoreError& e) {
    return {e.kind(), e.message()};
  }
  return {ErrorKind::Io, "no error"};
}

// A parity-mode manifest and its shard members, built as the pack writer
// lays them out: each range compressed, cut into 4 + 2 shards, digested.
struct ParityArchive {
  Bytes stream;
  ZuManifest manifest;
  std::vector<CollectedShard> shards;
};

// Each range is compressed on its own, and the shard size is the compressed length divided by
// four, rounded up and at least 1: a 1001-byte range gives 251. The group entry records the
// current hash count as the index of its first digest, and the loop then appends exactly that
// group's six digests and sizes.
ParityArchive make_parity_archive(const std::vector<uint64_t>& range_lengths, uint32_t seed) {
  ParityArchive a;
  uint64_t total = 0;
  for (uint64_t n : range_lengths) total += n;
  a.stream = sample(total, seed);
  a.manifest.version = "1.0";
  a.manifest.block_size = 1048576;
  a.manifest.compressed = true;
  a.manifest.primary_size = total;
  // An empty but present group list is what marks the manifest as parity mode, before any group is
  // added.
  a.manifest.groups.emplace();
  uint64_t offset = 0;
  for (size_t g = 0; g < range_lengths.size(); ++g) {
    std::span<const uint8_t> range(a.stream.data() + offset, range_lengths[g]);
    Bytes compressed = compress_block(range);
    const uint64_t s = std::max<uint64_t>(1, (compressed.size() + 3) / 4);
    auto shards = encode_group_shards(compressed, 4, 2, s);
    a.manifest.groups->push_back({offset, range.size(), compressed.size(), 4, 2, s,
                                  a.manifest.hashes.size(), shards.size()});
    for (size_t i = 0; i < shards.size(); ++i) {
      a.manifest.hashes.push_back(sha512_hex(shards[i]));
      a.manifest.block_sizes.push_back(shards[i].size());
      a.shards.push_back({g, i, std::move(shards[i])});
    }
    a.manifest.num_data += 4;
    a.manifest.num_parity += 2;
    a.manifest.compressed_bytes += compressed.size();
    offset += range.size();
  }
  // Allows 1024 bytes beyond the payload, matching the zero end blocks DuplicateArchive appends to
  // its stream.
  a.manifest.uncompressed_sizes = {total + 1024};
  return a;
}

// Removes every matching entry, so a repeated member disappears with its twin.
void drop(std::vector<CollectedShard>& shards, uint64_t group, uint64_t shard) {
  std::erase_if(shards, [&](const CollectedShard& s) { return s.group == group && s.shard == shard; });
}

// Returns the first match by reference; the reference is only good until the vector next grows or
// shrinks.
CollectedShard& find(std::vector<CollectedShard>& shards, uint64_t group, uint64_t shard) {
  for (auto& s : shards) {
    if (s.group == group && s.shard == shard) return s;
  }
  throw std::logic_error("no such shard");
}

// Three groups, one spanning a full 1 MiB range. Each group loses or spoils exactly two of its six
// shards below, the most two parity shards can cover. A damaged shard counts as missing because
// its digest fails.
TEST(RestoreGroupsTest, RebuildsStreamWithUpToTwoShardsLostOrDamagedPerGroup) {
  auto a = make_parity_archive({300000, 1048576, 5000}, 1);
  EXPECT_EQ(restore_tar_from_groups(a.manifest, a.shards), a.stream);

  auto damaged = a.shards;
  drop(damaged, 0, 0);
  drop(damaged, 0, 5);
  find(damaged, 1, 1).bytes[7] ^= 1;  // right length, wrong digest
  drop(damaged, 1, 4);
  drop(damaged, 2, 2);
  find(damaged, 2, 3).bytes.pop_back();  // shorter, wrong digest
  EXPECT_EQ(restore_tar_from_groups(a.manifest, damaged), a.stream);

  // Group 1 now has three bad shards: 1 is damaged, and 3 and 4 are gone. The expected message is
  // the erasure library's text behind a "parity reconstruct: " prefix.
  drop(damaged, 1, 3);
  auto f = failure_of([&] { restore_tar_from_groups(a.manifest, damaged); });
  EXPECT_EQ(f.kind, ErrorKind::InvalidData);
  EXPECT_EQ(f.message,
            "parity reconstruct: The number of shards present is smaller than number of parity "
            "shards, cannot reconstruct missing shards");
}

TEST(RestoreGroupsTest, DamageInsideShardsIsCorrectedStripeByStripe) {
  auto a = make_parity_archive({400000, 200000}, 7);
  // Stripes are 4096 bytes, so the shard must hold at least seven of them for stripes 0 through 6
  // used below.
  const uint64_t s = (*a.manifest.groups)[0].shard_size;
  ASSERT_GE(s, 7u * 4096);
  // A codeword difference nonzero in shards 0, 1 and 2 of one stripe: its
  // parts in shards 1 and 2 make the stripe look like one bad shard 0.
  ErasureCode code(4, 2);
  // Shard 0 differs by 0x33 and shards 3 to 5 do not; shards 1 and 2 are left empty for
  // reconstruct to fill, which makes all six a valid codeword.
  ShardSlots delta(6);
  delta[0] = Bytes(4096, 0x33);
  for (size_t i = 3; i < 6; ++i) delta[i] = Bytes(4096, 0);
  code.reconstruct(delta, /*data_only=*/false);
  struct Hit {
    uint64_t shard;
    uint64_t stripe;
    bool crafted = false;
  };
  struct Case {
    const char* name;
    std::vector<Hit> hits;  // in group 0
    bool restores;
  };
  // In the first case each stripe has one bad shard, which two parity shards can locate and
  // correct. In the second, one stripe has three. In the third, shards 1 and 2 receive the crafted
  // difference in stripe 2, so "correcting" shard 0 there leaves shards 0, 1 and 2 with wrong
  // digests.
  const Case cases[] = {
      {"every shard, each in another stripe", {{0, 5}, {1, 0}, {2, 3}, {3, 1}, {4, 6}, {5, 2}}, true},
      {"three shards, the same stripe", {{0, 4}, {2, 4}, {5, 4}}, false},
      {"a miscorrection the digests refuse",
       {{0, 6}, {3, 3}, {4, 4}, {1, 2, true}, {2, 2, true}}, false},
  };
  for (const Case& tc : cases) {
    auto shards = a.shards;
    for (const Hit& h : tc.hits) {
      Bytes& bytes = find(shards, 0, h.shard).bytes;
      for (size_t b = 0; b < 4096; ++b) {
        // For ordinary hits the XOR value b | 1 is never zero, so every byte of the stripe
        // changes.
        bytes[h.stripe * 4096 + b] ^= h.crafted ? (*delta[h.shard])[b] : static_cast<uint8_t>(b | 1);
      }
    }
    // Group 1 loses one shard outright, which only erasure recovery needs.
    drop(shards, 1, 0);  // the other group's loss stays ordinary
    if (tc.restores) {
      EXPECT_EQ(restore_tar_from_groups(a.manifest, shards), a.stream) << tc.name;
    } else {
      EXPECT_EQ(failure_of([&] { restore_tar_from_groups(a.manifest, shards); }).message,
                "parity reconstruct: The number of shards present is smaller than number of parity "
                "shards, cannot reconstruct missing shards")
          << tc.name;
    }
  }
}

TEST(RestoreGroupsTest, StrayAndRepeatedMembers) {
  auto a = make_parity_archive({200000}, 2);
  auto shards = a.shards;
  // Shard 1 is lost first. The copies below are taken before the vector grows, because find
  // returns a reference.
  drop(shards, 0, 1);
  // A damaged copy met before an intact one, an intact one before a damaged
  // one, a shard number past the group and a group the manifest lacks.
  CollectedShard bad0 = find(shards, 0, 0);
  bad0.bytes[0] ^= 0xff;
  shards.insert(shards.begin(), bad0);
  CollectedShard bad2 = find(shards, 0, 2);
  bad2.bytes[1] ^= 0xff;
  shards.push_back(bad2);
  // Shard number 7 is past the group's six, even though its bytes are shard 3's.
  shards.push_back({0, 7, find(shards, 0, 3).bytes});
  shards.push_back({5, 0, Bytes(10, 1)});
  // With shards 1 and 4 gone the group sits at its limit. The restore matches only if the damaged
  // copies lose to the intact ones, and neither stray member takes an empty slot.
  drop(shards, 0, 4);  // two lost: 1 and 4; the strays must not fill them
  EXPECT_EQ(restore_tar_from_groups(a.manifest, shards), a.stream);
}

// Digests cover the stored bytes; padding to the shard size comes after.
TEST(RestoreGroupsTest, ShortShardWithMatchingDigestIsPaddedLongOneRejected) {
  // A group whose last data shard ends in zero padding.
  ParityArchive a;
  // Tries lengths until the compressed group is one past a multiple of four. At 401 bytes the
  // shard size is 101, shards 0 to 2 carry 303 bytes, and shard 3 carries 98, followed by zero
  // padding.
  for (uint32_t n = 100000;; ++n) {
    a = make_parity_archive({n}, 6);
    if ((*a.manifest.groups)[0].compressed_len % 4 == 1) break;
  }
  ParityArchive short_member = a;
  // Shard 3 loses one trailing padding byte and gets a digest of the shorter bytes. With shard 0
  // dropped, shard 3 is needed for reconstruction and must be padded back to size.
  find(short_member.shards, 0, 3).bytes.pop_back();
  short_member.manifest.hashes[3] = sha512_hex(find(short_member.shards, 0, 3).bytes);
  drop(short_member.shards, 0, 0);
  EXPECT_EQ(restore_tar_from_groups(short_member.manifest, short_member.shards), a.stream);

  ParityArchive long_member = a;
  // One extra byte with a matching digest is still refused, because the shard is longer than the
  // group's shard size.
  find(long_member.shards, 0, 3).bytes.push_back(0);
  long_member.manifest.hashes[3] = sha512_hex(find(long_member.shards, 0, 3).bytes);
  EXPECT_EQ(failure_of([&] { restore_tar_from_groups(long_member.manifest, long_member.shards); })
                .message,
            "parity reconstruct: At least one of the provided shards is not of the correct size");
}

// No groups and no shards gives an empty stream rather than an error.
TEST(RestoreGroupsTest, EmptyManifestGivesEmptyStream) {
  ZuManifest m;
  m.groups.emplace();
  EXPECT_TRUE(restore_tar_from_groups(m, {}).empty());
}

// Manifests that claim far more than the archive holds must fail cleanly
// and quickly, without committing the memory they claim.
TEST(RestoreGroupsTest, HostileManifestsFailCleanly) {
  auto a = make_parity_archive({100000, 100000}, 3);
  // 60 GiB.
  const uint64_t huge = 60ULL << 30;
  // The layout must follow from the digest list and tile the stream it
  // declares; most lies are caught there, before anything is read.
  const std::string tile = "group layout does not tile the tar stream";
  const std::string list = "group layout does not match the hash list";
  struct Case {
    const char* name;
    std::function<void(ZuManifest&)> edit;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"size past ceiling", [](ZuManifest& m) { m.primary_size = 68719476737ULL; },
       ErrorKind::InvalidData, tile},
      {"huge declared size", [&](ZuManifest& m) { m.primary_size = huge; }, ErrorKind::InvalidData,
       tile},
      {"offset far past the data",
       [&](ZuManifest& m) {
         // With no declared size, only the layout check can catch the distant offset.
         m.primary_size.reset();
         (*m.groups)[1].offset = huge;
       },
       ErrorKind::InvalidData, tile},
      {"group past declared size", [](ZuManifest& m) { (*m.groups)[1].offset = 150000; },
       ErrorKind::InvalidData, tile},
      {"huge shard size", [](ZuManifest& m) { (*m.groups)[0].shard_size = 1ULL << 40; },
       ErrorKind::InvalidData, "group sizes do not match its shards"},
      {"huge shard size and compressed length",
       [](ZuManifest& m) {
         (*m.groups)[0].shard_size = 1ULL << 40;
         (*m.groups)[0].compressed_len = (*m.groups)[0].data_shards << 40;
       },
       ErrorKind::InvalidData, "shard size exceeds stored shards"},
      {"a group that holds nothing",
       [](ZuManifest& m) {
         (*m.groups)[0].compressed_len = 0;
         (*m.groups)[0].uncompressed_len = 0;
         (*m.groups)[1].offset = 0;
         m.primary_size = (*m.groups)[1].uncompressed_len;
       },
       ErrorKind::InvalidData, "group sizes do not match its shards"},
      {"huge shard count", [](ZuManifest& m) { (*m.groups)[0].shard_count = 1ULL << 60; },
       ErrorKind::InvalidData, list},
      {"wrong shard count and huge shard size",
       [](ZuManifest& m) {
         (*m.groups)[0].shard_count = 7;
         (*m.groups)[0].shard_size = 1ULL << 40;
       },
       ErrorKind::InvalidData, list},
      {"huge shard offset", [](ZuManifest& m) { (*m.groups)[1].shard_offset = UINT64_MAX - 2; },
       ErrorKind::InvalidData, list},
      {"shard offset reusing another group's digests",
       [](ZuManifest& m) { (*m.groups)[1].shard_offset = 0; }, ErrorKind::InvalidData, list},
      {"digests left over", [](ZuManifest& m) { m.hashes.push_back(m.hashes[0]); },
       ErrorKind::InvalidData, list},
      {"huge uncompressed length", [](ZuManifest& m) { (*m.groups)[0].uncompressed_len = 1ULL << 40; },
       ErrorKind::InvalidData, tile},
      {"millions of groups",
       [](ZuManifest& m) { m.groups->resize(1000000, (*m.groups)[1]); }, ErrorKind::InvalidData,
       tile},
  };
  for (const auto& c : cases) {
    ZuManifest m = a.manifest;
    c.edit(m);
    // The five-second limit checks that a lie is rejected without working through the size it
    // claims.
    const auto start = std::chrono::steady_clock::now();
    auto f = failure_of([&] { restore_tar_from_groups(m, a.shards); });
    EXPECT_EQ(f.kind, c.kind) << c.name;
    EXPECT_EQ(f.message, c.message) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
}

// Keeps each shard's index but drops its group number, the shape the flat restore takes.
std::vector<FlatShard> flat_of(const ParityArchive& a) {
  std::vector<FlatShard> flat;
  for (const auto& s : a.shards) flat.push_back({s.shard, s.bytes});
  return flat;
}

// The flat layout: one group over the whole stream, sized by block_size.
ZuManifest flat_manifest(const ParityArchive& a) {
  ZuManifest m = a.manifest;
  const GroupMeta g = (*m.groups)[0];
  m.groups.reset();
  m.num_data = 4;
  m.num_parity = 2;
  m.block_size = g.shard_size;
  m.compressed_bytes = g.compressed_len;
  m.uncompressed_sizes = {g.uncompressed_len};
  return m;
}

// A seal holds only for the bytes sealed under that number.
TEST(SealsTest, HoldOnlyForTheSealedBytesOfTheirNumber) {
  // A table of three covers numbers 0 to 2. Number 3 is outside it.
  Seals seals(3);
  const Bytes bytes = sample(5000, 3);
  seals.seal(1, bytes);
  Bytes changed = bytes;
  changed[4321] ^= 0x40;
  // A prefix one byte short is refused just as a changed byte is.
  Bytes shorter(bytes.begin(), bytes.end() - 1);
  EXPECT_TRUE(seals.holds(1, bytes));
  EXPECT_FALSE(seals.holds(1, changed));
  EXPECT_FALSE(seals.holds(1, shorter));
  seals.seal(2, changed);
  EXPECT_FALSE(seals.holds(2, bytes));  // sealed, but other bytes
  EXPECT_TRUE(seals.holds(2, changed));
  EXPECT_FALSE(seals.holds(0, bytes));  // never sealed
  seals.seal(3, bytes);                 // past the table: nothing is sealed
  EXPECT_FALSE(seals.holds(3, bytes));
}

TEST(RestoreFlatTest, SortsMembersAndToleratesDamageButNotLoss) {
  auto a = make_parity_archive({250000}, 4);
  ZuManifest m = flat_manifest(a);
  auto flat = flat_of(a);
  // After reversing, flat[0] is shard 5 and flat[5] is shard 0, so two shards are damaged and out
  // of order.
  std::reverse(flat.begin(), flat.end());
  flat[0].bytes[3] ^= 1;
  flat[5].bytes[9] ^= 1;
  EXPECT_EQ(restore_tar_from_flat_shards(m, flat), a.stream);

  // This drops shard 0, leaving one lost and one damaged, which is within two parity shards, yet
  // the flat path refuses any lost member.
  flat.pop_back();
  EXPECT_EQ(failure_of([&] { restore_tar_from_flat_shards(m, flat); }).message, "missing shards");
  flat = flat_of(a);
  // A repeated member is also refused with the same message.
  flat.push_back(flat[0]);
  EXPECT_EQ(failure_of([&] { restore_tar_from_flat_shards(m, flat); }).message, "missing shards");
  // A shard count no archive can supply fails the same way.
  m.num_data = UINT64_MAX;
  EXPECT_EQ(failure_of([&] { restore_tar_from_flat_shards(m, flat_of(a)); }).message,
            "missing shards");
}

// A duplicate-mode archive on disk: manifest member, primary payload, backup
// member and end blocks, at the offsets the reader computes.
struct DuplicateArchive {
  // A 512-byte header, then the 1000-byte manifest rounded up to 1024.
  static constexpr size_t kPayloadAt = 512 + 1024;  // manifest_len 1000

  test::TempDir dir;
  Bytes stream;   // the whole tar stream, end blocks included
  Bytes primary;  // without the end blocks
  Bytes backup;
  Bytes file;
  size_t backup_at = 0;  // offset of the backup's data in `file`
  ZuManifest manifest;
  uint64_t manifest_len = 1000;
  UniqueFd fd;
  uint64_t size = 0;

  // `payload` must be whole tar blocks.
  explicit DuplicateArchive(const Bytes& payload = sample(70144, 5)) : primary(payload) {
    stream = primary;
    stream.resize(primary.size() + 1024, 0);
    backup = compress_block(stream);
    manifest.version = "1.0";
    manifest.num_data = 1;
    manifest.compressed = true;
    manifest.hashes = {sha512_hex(backup)};
    manifest.backup_hash = manifest.hashes[0];
    manifest.backup_size = backup.size();
    manifest.primary_hash = sha512_hex(primary);
    manifest.primary_size = primary.size();
    manifest.uncompressed_sizes = {stream.size()};
    file.assign(kPayloadAt, 'm');
    file.insert(file.end(), primary.begin(), primary.end());
    file.resize(file.size() + 512, 'h');
    backup_at = file.size();
    file.insert(file.end(), backup.begin(), backup.end());
    // For example, a size of 72193 rounds up to 72704 and then grows to 73728.
    file.resize((file.size() + 511) / 512 * 512 + 1024, 0);
    write();
  }

  // Puts `file` on disk as the archive.
  void write() {
    const auto path = dir / "a.zu";
    test::write_file(path, std::string(file.begin(), file.end()));
    fd = open_or_throw(path, O_RDONLY);
    size = file.size();
  }

  // Passes the current manifest_len, so a test that edits it changes where the payload is read
  // from.
  Bytes restore(const std::optional<Bytes>& blob, const PayloadUse& use = {}) {
    return restore_tar_from_backup(manifest, blob, manifest_len, fd.get(), size, use);
  }
};

TEST(RestoreBackupTest, BackupFirstThenPrimary) {
  DuplicateArchive a;
  EXPECT_EQ(a.restore(a.backup), a.stream);

  Bytes damaged = a.backup;
  damaged[damaged.size() / 2] ^= 0x55;
  // A failed backup digest falls back to the payload, which comes back without the end blocks.
  EXPECT_EQ(a.restore(damaged), a.primary);

  a.manifest.backup_hash.reset();  // no digest: the blob is used untested
  EXPECT_EQ(a.restore(a.backup), a.stream);
  // With no digest, an all-zero blob gets past the missing digest but fails to decompress.
  EXPECT_EQ(a.restore(Bytes(a.backup.size(), 0)), a.primary);  // does not decompress

  a.manifest.backup_hash = a.manifest.hashes[0];
  // A limit one byte under the decoded size makes the backup unusable.
  a.manifest.uncompressed_sizes = {a.stream.size() - 1};  // too small a limit
  EXPECT_EQ(a.restore(a.backup), a.primary);
}

TEST(RestoreBackupTest, Failures) {
  DuplicateArchive a;
  Bytes damaged = a.backup;
  damaged[5] ^= 1;
  struct Case {
    const char* name;
    std::function<void(DuplicateArchive&)> edit;
    std::optional<Bytes> blob;
    std::string message;
  };
  const Case cases[] = {
      {"huge primary size", [](DuplicateArchive& x) { x.manifest.primary_size = 1ULL << 62; },
       a.backup, "archive truncated"},
      {"no primary size", [](DuplicateArchive& x) { x.manifest.primary_size.reset(); }, damaged,
       "backup unavailable and no primary size"},
      {"no primary hash", [](DuplicateArchive& x) { x.manifest.primary_hash.reset(); }, damaged,
       "backup unavailable and no primary hash"},
      {"both damaged", [](DuplicateArchive& x) { x.manifest.primary_hash = std::string(128, 'a'); },
       damaged, "primary hash mismatch"},
  };
  for (const auto& c : cases) {
    // A fresh archive per case, so one case's edit does not carry into the next.
    DuplicateArchive x;
    c.edit(x);
    auto f = failure_of([&] { x.restore(c.blob); });
    EXPECT_EQ(f.kind, ErrorKind::InvalidData) << c.name;
    EXPECT_EQ(f.message, c.message) << c.name;
  }
}

// Bytes zstd stores as they are: damage to the backup stays in place in its
// decoded stream, and decoding goes on past it.
Bytes noise(size_t n, uint32_t seed) {
  Bytes v(n);
  for (auto& b : v) {
    seed = seed * 1664525 + 1013904223;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

// Text that compresses well: damage to the backup garbles or ends its
// decoded stream from there on.
Bytes text(size_t n) {
  std::string t;
  for (uint32_t i = 0; t.size() < n; ++i) t += "entry " + std::to_string(i * 2654435761u % 100003) + "\n";
  return Bytes(t.begin(), t.begin() + static_cast<ptrdiff_t>(n));
}

// Flips eight bytes from `at`, stopping at the end of the buffer.
void garble(Bytes& b, size_t at) {
  for (size_t i = at; i < at + 8 && i < b.size(); ++i) b[i] ^= 0xa5;
}

// Every way the two copies of a duplicate archive can fail together that a
// combination of them survives, and the ways it cannot. The payload is
// damaged in the file; the backup both in the file and in the blob handed
// over, as the reader would find it.
TEST(RestoreBackupTest, DamagedCopiesAreCombined) {
  constexpr size_t kSize = 600 * 512;
  struct Case {
    const char* name;
    bool compressible;
    // Damages the archive and the blob; sets `use` where it matters.
    std::function<void(DuplicateArchive&, std::optional<Bytes>&, PayloadUse&)> damage;
    std::string error;  // empty: the payload is restored
  };
  const auto payload_at = [](DuplicateArchive& x, size_t at) {
    garble(x.file, DuplicateArchive::kPayloadAt + at);
  };
  // Damages the blob and the backup's bytes in the file at the same offset, so both copies of the
  // backup agree.
  const auto backup_at = [](DuplicateArchive& x, std::optional<Bytes>& blob, size_t at) {
    garble(*blob, at);
    garble(x.file, x.backup_at + at);
  };
  const Case cases[] = {
      {"backup missing, payload whole", false,
       [](DuplicateArchive&, std::optional<Bytes>& blob, PayloadUse&) { blob.reset(); }, ""},
      {"file cut before its end blocks, backup whole", false,
       [](DuplicateArchive& x, std::optional<Bytes>&, PayloadUse&) { x.file.resize(x.file.size() - 1); },
       ""},
      {"payload out of reach, backup whole", false,
       [](DuplicateArchive& x, std::optional<Bytes>&, PayloadUse&) { x.manifest_len = UINT64_MAX - 3; },
       ""},
      {"backup damaged early, payload damaged late", false,
       [&](DuplicateArchive& x, std::optional<Bytes>& blob, PayloadUse&) {
         backup_at(x, blob, 2000);
         payload_at(x, kSize - 5000);
       },
       ""},
      {"payload damaged early, backup damaged late", true,
       [&](DuplicateArchive& x, std::optional<Bytes>& blob, PayloadUse&) {
         payload_at(x, 3000);
         backup_at(x, blob, blob->size() * 3 / 4);
       },
       ""},
      {"payload damaged early, backup decoding to garbage from its damage on", true,
       [&](DuplicateArchive& x, std::optional<Bytes>& blob, PayloadUse&) {
         payload_at(x, 3000);
         // The first 200000 decoded bytes stay right and cover the payload damage at 3000. The
         // rest is noise.
         Bytes garbled = x.stream;
         const Bytes tail = noise(garbled.size() - 200000, 3);
         std::copy(tail.begin(), tail.end(), garbled.begin() + 200000);
         blob = compress_block(garbled);  // decodes without error
       },
       ""},
      {"payload damaged in several places, backup late", true,
       [&](DuplicateArchive& x, std::optional<Bytes>& blob, PayloadUse&) {
         for (size_t at : {1000, 20000, 40000, 60000}) payload_at(x, at);
         backup_at(x, blob, blob->size() - 100);
       },
       ""},
      {"backup cut short with the file, payload damaged", true,
       [&](DuplicateArchive& x, std::optional<Bytes>& blob, PayloadUse&) {
         payload_at(x, 2000);
         blob->resize(blob->size() * 6 / 10);
         // The file ends right where the shortened backup does.
         x.file.resize(x.backup_at + blob->size());
       },
       ""},
      {"both damaged at the same place", false,
       [&](DuplicateArchive& x, std::optional<Bytes>& blob, PayloadUse&) {
         const size_t at = 150000;
         payload_at(x, at);
         // Stored as is, the same bytes are found in the backup.
         auto it = std::search(blob->begin(), blob->end(), x.primary.begin() + at,
                               x.primary.begin() + at + 64);
         ASSERT_NE(it, blob->end());
         backup_at(x, blob, static_cast<size_t>(it - blob->begin()));
       },
       "primary hash mismatch"},
      {"backup damaged at its start, payload damaged", true,
       [&](DuplicateArchive& x, std::optional<Bytes>& blob, PayloadUse&) {
         // The compressible backup is damaged at byte 0, so nothing decoded from it is usable.
         backup_at(x, blob, 0);
         payload_at(x, kSize / 2);
       },
       "primary hash mismatch"},
      {"file cut in the payload, backup missing", false,
       [](DuplicateArchive& x, std::optional<Bytes>& blob, PayloadUse&) {
         blob.reset();
         x.file.resize(DuplicateArchive::kPayloadAt + kSize / 2);
       },
       "archive truncated"},
      {"payload refused, backup missing", false,
       [](DuplicateArchive&, std::optional<Bytes>& blob, PayloadUse& use) {
         blob.reset();
         // This refusal is returned as the error, even when the copies could be combined. The next
         // case is the same damage as "payload damaged early, backup damaged late", which restores
         // without it.
         use.refused = "payload not covered";
       },
       "payload not covered"},
      {"payload refused, both damaged", true,
       [&](DuplicateArchive& x, std::optional<Bytes>& blob, PayloadUse& use) {
         payload_at(x, 3000);
         backup_at(x, blob, blob->size() * 3 / 4);
         use.refused = "payload not covered";
       },
       "payload not covered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DuplicateArchive x(c.compressible ? text(kSize) : noise(kSize, 7));
    std::optional<Bytes> blob = x.backup;
    int used = 0;
    // The tests expect this callback to run exactly once on each success and never on failure.
    PayloadUse use{std::nullopt, [&] { ++used; }};
    c.damage(x, blob, use);
    // Writes after the damage so that file edits reach the descriptor restore reads.
    x.write();
    Bytes restored;
    const Failure f = failure_of([&] { restored = x.restore(blob, use); });
    if (c.error.empty()) {
      EXPECT_EQ(f.message, "no error");
      EXPECT_TRUE(restored == x.primary);
      EXPECT_EQ(used, 1);
    } else {
      EXPECT_EQ(f.kind, ErrorKind::InvalidData);
      EXPECT_EQ(f.message, c.error);
      EXPECT_EQ(used, 0);
    }
  }
}

// Every candidate of a combination hashes the whole stream, so on a long
// stream fewer disagreeing regions are tried: copies that disagree in twelve
// places, none of them right, fail at once instead of hashing the stream
// 4096 times.
TEST(RestoreBackupTest, CombiningLongCopiesIsBounded) {
  constexpr size_t kSize = 8 << 20;
  DuplicateArchive x(text(kSize));
  Bytes other = x.stream;
  for (size_t r = 0; r < 12; ++r) {
    // Spots fall 645277 bytes apart: for r = 1, the spot is at 646277. The payload and the other
    // copy are changed differently at each, so no choice of copies is right at any of the 12.
    const size_t at = 1000 + r * (kSize / 13);
    x.file[DuplicateArchive::kPayloadAt + at] ^= 0x55;
    other[at] ^= 0xaa;
  }
  x.write();
  const auto start = std::chrono::steady_clock::now();
  const Failure f = failure_of([&] { x.restore(compress_backup(other)); });
  EXPECT_EQ(f.message, "primary hash mismatch");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RestoreBackupTest, PrimaryPayloadOffsetsAndBounds) {
  DuplicateArchive a;
  // A manifest length of 1000 or 1024 both round to 1024, so the payload is found at 1536.
  EXPECT_EQ(read_primary_payload(a.fd.get(), a.size, 1000, a.manifest), a.primary);
  EXPECT_EQ(read_primary_payload(a.fd.get(), a.size, 1024, a.manifest), a.primary);
  // Rounding 1025 up gives 1536, which moves the read 512 bytes later.
  EXPECT_EQ(failure_of([&] { read_primary_payload(a.fd.get(), a.size, 1025, a.manifest); }).message,
            "primary hash mismatch");
  ZuManifest m = a.manifest;
  m.primary_size = 1ULL << 62;
  EXPECT_EQ(failure_of([&] { read_primary_payload(a.fd.get(), a.size, 1000, m); }).message,
            "primary size exceeds archive");
  // One byte more than everything from the payload's start to the end of the file.
  m.primary_size = a.size - 1536 + 1;
  EXPECT_EQ(failure_of([&] { read_primary_payload(a.fd.get(), a.size, 1000, m); }).message,
            "primary size exceeds archive");
}

}  // namespace
}  // namespace zu
