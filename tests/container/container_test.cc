// The tar container: pack a small tree, restore it, damage the archive bytes
// and restore again.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"
#include "zu/container.h"
#include "zu/error.h"
#include "zu/extract.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"
#include "container/blocks.h"
#include "container/parity.h"
#include "container/stripe_sums.h"
#include "zu/tar_header.h"

namespace zu {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// A small tree with the member kinds a restore must reproduce.
void make_tree(const fs::path& root) {
  write_file(root / "a.txt", "alpha\n");
  write_file(root / "sub/b.bin", random_bytes(60000, 1));
  write_file(root / "sub/deeper/c.txt", std::string(3000, 'c'));
  write_file(root / "empty", "");
  fs::create_directories(root / "emptydir");
  fs::create_symlink("a.txt", root / "link");
}


std::vector<uint8_t> read_bytes(const fs::path& p) { return read_file(p); }

// The manifest text as the archive's first member stores it.
std::string stored_manifest(const std::vector<uint8_t>& bytes) {
  const std::string size_field(reinterpret_cast<const char*>(bytes.data() + 124), 11);
  const uint64_t size = std::stoull(size_field, nullptr, 8);
  return std::string(reinterpret_cast<const char*>(bytes.data() + 512), size);
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

PackOptions mode_options(bool parity) {
  PackOptions o;
  o.parity = parity;
  return o;
}

// Runs `f` expecting a CoreError and returns it.
template <typename F>
CoreError core_error(F&& f) {
  try {
    f();
  } catch (const CoreError& e) {
    return e;
  }
  ADD_FAILURE() << "no CoreError thrown";
  return CoreError::io("none");
}

// Restores `archive` into `dest` through an Extract sink.
RestoreResult restore_into(const fs::path& archive, const fs::path& dest) {
  TarSink sink = TarSink::extract(dest, UnpackOptions{});
  return restore_tar_container(archive, sink);
}

// Where one member of the archive lies: header offset and data size.
struct MemberSpan {
  std::string name;
  uint64_t header = 0;
  uint64_t size = 0;
  uint64_t end() const { return header + 512 + up512(size); }
};

// The archive's last member at `at`: the manifest member as it is at offset
// 0, followed by exactly the two end blocks.
void expect_manifest_copy_at(const std::vector<uint8_t>& bytes, uint64_t at, const std::string& json) {
  const uint64_t member = 512 + up512(json.size());
  ASSERT_EQ(bytes.size(), at + member + 1024);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(member),
                         bytes.begin() + static_cast<ptrdiff_t>(at)));
  EXPECT_TRUE(std::all_of(bytes.end() - 1024, bytes.end(), [](uint8_t b) { return b == 0; }));
}

// The writer's own members after the payload, computed from the layout:
// the payload starts after the manifest member and the protection members
// follow it back to back.
std::vector<MemberSpan> protection_members(const ZuManifest& m, const std::string& json) {
  std::vector<MemberSpan> out;
  uint64_t at = 512 + up512(json.size()) + *m.primary_size;
  if (m.groups) {
    for (size_t g = 0; g < m.groups->size(); ++g) {
      for (uint64_t i = 0; i < (*m.groups)[g].shard_count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, ".zu/groups/%zu/shard.%03llu.bin", g,
                      static_cast<unsigned long long>(i));
        uint64_t size = m.block_sizes[(*m.groups)[g].shard_offset + i];
        out.push_back({name, at, size});
        at = out.back().end();
      }
    }
  } else {
    out.push_back({".zu/backup.tar.zst", at, *m.backup_size});
    at = out.back().end();
  }
  if (m.stripe_sums) out.push_back({".zu/stripe_sums.bin", at, m.stripe_sums->size});
  return out;
}

// The stripe checksum member (the last of `members`): a little-endian
// CRC32C of every 4 KiB of the payload, then of every shard, as the
// manifest records it.
void expect_stripe_sums(const std::vector<uint8_t>& bytes, const ZuManifest& m, const std::string& json,
                        const std::vector<MemberSpan>& members) {
  ASSERT_TRUE(m.stripe_sums.has_value());
  EXPECT_EQ(m.stripe_sums->algorithm, "crc32c");
  EXPECT_EQ(m.stripe_sums->stripe, 4096u);
  const MemberSpan& sums = members.back();
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + sums.header)), ".zu/stripe_sums.bin");
  const auto data = std::span<const uint8_t>(bytes).subspan(sums.header + 512, sums.size);
  EXPECT_EQ(sha512_hex(data), m.stripe_sums->hash);
  std::vector<uint8_t> want;
  auto add = [&](uint64_t offset, uint64_t length) {
    for (uint64_t at = 0; at < length; at += 4096) {
      const uint32_t crc =
          crc32c(std::span<const uint8_t>(bytes).subspan(offset + at, std::min<uint64_t>(4096, length - at)));
      for (int b = 0; b < 4; ++b) want.push_back(static_cast<uint8_t>(crc >> (8 * b)));
    }
  };
  add(512 + up512(json.size()), *m.primary_size);
  if (m.groups) {
    for (size_t i = 0; i + 1 < members.size(); ++i) add(members[i].header + 512, members[i].size);
  }
  EXPECT_TRUE(std::equal(want.begin(), want.end(), data.begin(), data.end()));
}

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_ / "tree";
    make_tree(src_);
  }

  PackResult pack(bool parity, const fs::path& out) {
    return write_tar_container(src_, out, mode_options(parity));
  }

  TempDir tmp_;
  fs::path src_;
};

TEST_F(ContainerTest, RoundTripBothModes) {
  for (bool parity : {true, false}) {
    SCOPED_TRACE(parity ? "parity" : "duplicate");
    fs::path archive = tmp_ / (parity ? "p.zu" : "d.zu");
    PackResult packed = pack(parity, archive);
    fs::path dest = tmp_ / (parity ? "out-p" : "out-d");
    RestoreResult restored = restore_into(archive, dest);
    EXPECT_EQ(test::tree_of(dest / "tree"), test::tree_of(src_));
    EXPECT_EQ(restored.manifest, packed.manifest);
    EXPECT_EQ(restored.compressed_bytes, packed.manifest.compressed_bytes);
  }
}

TEST_F(ContainerTest, ParityLayout) {
  fs::path archive = tmp_ / "a.zu";
  PackResult packed = pack(true, archive);
  const ZuManifest& m = packed.manifest;
  std::vector<uint8_t> bytes = read_bytes(archive);
  const std::string json = stored_manifest(bytes);

  // Small members only: one group of four data and two parity shards.
  ASSERT_TRUE(m.groups.has_value());
  ASSERT_EQ(m.groups->size(), 1u);
  const GroupMeta& g = (*m.groups)[0];
  EXPECT_EQ(g.offset, 0u);
  EXPECT_EQ(g.data_shards, 4u);
  EXPECT_EQ(g.parity_shards, 2u);
  EXPECT_EQ(g.shard_count, 6u);
  EXPECT_EQ(g.shard_size, std::max<uint64_t>(1, (g.compressed_len + 3) / 4));
  EXPECT_EQ(m.num_data, 4u);
  EXPECT_EQ(m.num_parity, 2u);
  EXPECT_EQ(m.hashes.size(), 6u);
  EXPECT_EQ(m.block_sizes, std::vector<uint64_t>(6, g.shard_size));
  EXPECT_EQ(m.compressed_bytes, g.compressed_len);
  EXPECT_EQ(m.block_size, 1048576u);
  EXPECT_EQ(m.version, "1.0");
  EXPECT_TRUE(m.compressed);
  EXPECT_EQ(m.merkle_root, compute_merkle_root(m.hashes).value());
  EXPECT_FALSE(m.backup_hash.has_value());
  EXPECT_FALSE(m.backup_size.has_value());
  EXPECT_FALSE(m.incremental.has_value());
  EXPECT_TRUE(m.signatures.empty());
  // The stream is the payload plus its end blocks; the group covers the payload.
  ASSERT_TRUE(m.primary_size.has_value());
  EXPECT_EQ(m.uncompressed_sizes, std::vector<uint64_t>{*m.primary_size + 1024});
  EXPECT_EQ(packed.tar_bytes, *m.primary_size + 1024);
  EXPECT_EQ(g.uncompressed_len, *m.primary_size);

  // Manifest member first, its JSON padded with spaces so that the payload
  // after it starts on a 4096-byte boundary.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data())), ".zu/manifest.json");
  const std::string written = manifest_to_json(m);
  ASSERT_GE(json.size(), written.size());
  EXPECT_EQ(json.substr(0, written.size()), written);
  EXPECT_EQ(json.find_first_not_of(' ', written.size()), std::string::npos);
  const uint64_t payload = 512 + up512(json.size());
  EXPECT_EQ(payload % 4096, 0u);
  EXPECT_LT(payload - (512 + up512(written.size())), 4096u);
  EXPECT_EQ(sha512_hex(std::span<const uint8_t>(bytes.data() + payload, *m.primary_size)),
            *m.primary_hash);

  // Shard members back to back, each holding the block its digest names,
  // then exactly the two end blocks.
  auto members = protection_members(m, json);
  ASSERT_EQ(members.size(), 7u);
  for (size_t i = 0; i + 1 < members.size(); ++i) {
    const MemberSpan& s = members[i];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + s.header)), s.name);
    EXPECT_EQ(sha512_hex(std::span<const uint8_t>(bytes.data() + s.header + 512, s.size)),
              m.hashes[i]);
  }
  // Then the stripe checksums, the manifest member again, byte for byte,
  // and the two end blocks.
  expect_stripe_sums(bytes, m, json, members);
  expect_manifest_copy_at(bytes, members.back().end(), json);


  // GNU tar lists the same members in the same order.
  auto listed = test::run_shell("tar -tf " + archive.string());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_THAT(listed.out, ::testing::StartsWith(".zu/manifest.json\ntree\n"));
  EXPECT_THAT(listed.out, HasSubstr("tree/sub/deeper/c.txt\n"));
  EXPECT_THAT(listed.out, ::testing::EndsWith(".zu/groups/0/shard.004.bin\n"
                                              ".zu/groups/0/shard.005.bin\n"
                                              ".zu/stripe_sums.bin\n"
                                              ".zu/manifest.json\n"));
}

TEST_F(ContainerTest, DuplicateLayout) {
  fs::path archive = tmp_ / "a.zu";
  PackResult packed = pack(false, archive);
  const ZuManifest& m = packed.manifest;
  EXPECT_FALSE(m.groups.has_value());
  EXPECT_EQ(m.num_data, 1u);
  EXPECT_EQ(m.num_parity, 0u);
  ASSERT_EQ(m.hashes.size(), 1u);
  EXPECT_EQ(m.backup_hash, m.hashes[0]);
  EXPECT_EQ(m.backup_size, m.block_sizes.at(0));
  EXPECT_EQ(m.compressed_bytes, *m.backup_size);
  EXPECT_EQ(m.uncompressed_sizes, std::vector<uint64_t>{*m.primary_size + 1024});

  std::vector<uint8_t> bytes = read_bytes(archive);
  auto members = protection_members(m, stored_manifest(bytes));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + members[0].header)),
            ".zu/backup.tar.zst");
  EXPECT_EQ(sha512_hex(std::span<const uint8_t>(bytes.data() + members[0].header + 512,
                                                members[0].size)),
            m.hashes[0]);
  expect_stripe_sums(bytes, m, stored_manifest(bytes), members);
  expect_manifest_copy_at(bytes, members.back().end(), stored_manifest(bytes));
}

TEST_F(ContainerTest, LargeMemberGetsGroupsOfItsOwn) {
  write_file(src_ / "big", random_bytes(5 * 1048576, 7));
  PackResult packed = pack(true, tmp_ / "a.zu");
  const auto& groups = *packed.manifest.groups;
  // Five MiB of content plus its header: one 4 MiB piece and the rest.
  auto big = std::find_if(groups.begin(), groups.end(),
                          [](const GroupMeta& g) { return g.uncompressed_len == 4194304; });
  ASSERT_NE(big, groups.end());
  ASSERT_NE(big + 1, groups.end());
  EXPECT_EQ(big[1].offset, big->offset + 4194304);
  EXPECT_EQ(big[1].uncompressed_len, 5 * 1048576 + 512 - 4194304);
  for (size_t i = 0; i < groups.size(); ++i) EXPECT_EQ(groups[i].shard_offset, 6 * i);
  EXPECT_EQ(packed.manifest.num_data, 4 * groups.size());

  RestoreResult restored = restore_into(tmp_ / "a.zu", tmp_ / "out");
  EXPECT_EQ(test::tree_of(tmp_ / "out/tree"), test::tree_of(src_));
}

// Groups are encoded, and their shards copied into the archive, on several
// threads; the archive may not tell how many. The second tree compresses
// to shards of a few dozen bytes, so that the copies of several threads
// meet inside one block of the staged shards.
TEST_F(ContainerTest, SameTreeGivesIdenticalBytesWhateverTheThreads) {
  write_file(src_ / "big", random_bytes(9 * 1048576 + 123, 11));
  for (int i = 0; i < 40; ++i) write_file(src_ / ("small" + std::to_string(i)), random_bytes(30000, i));
  const fs::path patterned = tmp_ / "patterned";
  for (int i = 0; i < 3; ++i) {
    std::string bytes(5 << 20, '\0');
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * 7 + i * 131) % 251);
    write_file(patterned / ("big" + std::to_string(i)), bytes);
  }
  for (const fs::path& tree : {src_, patterned}) {
    for (bool parity : {true, false}) {
      SCOPED_TRACE(tree.filename().string() + (parity ? " parity" : " duplicate"));
      std::vector<uint8_t> first;
      for (size_t threads : {1, 2, 3, 0, 2, 3}) {
        PackOptions options = mode_options(parity);
        options.worker_threads = threads;
        write_tar_container(tree, tmp_ / "a.zu", options);
        if (threads == 1) {
          first = read_bytes(tmp_ / "a.zu");
        } else {
          EXPECT_EQ(read_bytes(tmp_ / "a.zu"), first) << threads << " threads";
        }
      }
    }
  }
}

// The stream is written straight into the archive and the front of the
// file moved once the manifest is known: by the file system's block moves
// where it has them (a small manifest and one larger than the room first
// left for it), by copying where it has not (tmpfs), and not at all for an
// output that is a pipe. The archive is the same in every case, and
// nothing of the stream passes through the temporary directory.
TEST_F(ContainerTest, ArchivesAreTheSameWhereverTheyAreWritten) {
  const fs::path many = tmp_ / "many";
  // Each copy of a repeated file is listed in the manifest: 2000 of them
  // make it far larger than 64 KiB.
  for (int i = 0; i < 2000; ++i) {
    write_file(many / ("a-rather-long-directory-name-" + std::to_string(i % 7)) / ("copy-" + std::to_string(i)),
               "the same content in every file\n");
  }
  write_file(many / "random", random_bytes(3 * 1048576, 5));
  const bool have_tmpfs = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0;
  for (const fs::path& tree : {src_, many}) {
    for (const char* mode : {"parity", "duplicate", "compact"}) {
      SCOPED_TRACE(tree.filename().string() + " " + mode);
      PackOptions options = mode_options(std::string(mode) != "duplicate");
      options.compact = std::string(mode) == "compact";
      std::vector<uint8_t> first;
      {
        // A compact archive holds no stream to write in place; its stream
        // still goes through the temporary directory.
        std::optional<test::ScopedEnv> no_temp;
        if (!options.compact) no_temp.emplace("TMPDIR", "/nonexistent/zu-test");
        write_tar_container(tree, tmp_ / "a.zu", options);
        first = read_bytes(tmp_ / "a.zu");
        if (tree == many) {
          EXPECT_GT(stored_manifest(first).size(), 65536u);
        }
      }
      restore_into(tmp_ / "a.zu", tmp_ / "out");
      EXPECT_EQ(test::tree_of(tmp_ / "out" / tree.filename()), test::tree_of(tree));
      fs::remove_all(tmp_ / "out");

      // Through a pipe.
      const fs::path fifo = tmp_ / "fifo";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      std::vector<uint8_t> piped;
      std::thread reader([&] { piped = read_bytes(fifo); });
      write_tar_container(tree, fifo, options);
      reader.join();
      fs::remove(fifo);
      EXPECT_EQ(piped, first);

      if (have_tmpfs) {
        const fs::path shm = "/dev/shm/zu-container-test-" + std::to_string(::getpid());
        fs::create_directory(shm);
        write_tar_container(tree, shm / "a.zu", options);
        EXPECT_EQ(read_bytes(shm / "a.zu"), first);
        fs::remove_all(shm);
      }
    }
  }
}

TEST_F(ContainerTest, StreamInMemoryGivesTheSameArchive) {
  std::vector<uint8_t> stream;
  VectorSink sink(stream);
  TarStreamOptions stream_options;
  stream_options.dedupe = true;
  stream_options.collect_inventory = true;
  TarStreamResult written = write_tar_stream({TarRoot{src_, "tree"}}, sink, stream_options);
  for (bool parity : {true, false}) {
    pack(parity, tmp_ / "file.zu");
    PackResult from_memory = write_tar_container_from_stream(stream, written.inventory,
                                                             tmp_ / "memory.zu", mode_options(parity));
    EXPECT_EQ(read_bytes(tmp_ / "memory.zu"), read_bytes(tmp_ / "file.zu"));
    EXPECT_EQ(from_memory.tar_bytes, stream.size());
  }
  EXPECT_EQ(core_error([&] {
              write_tar_container_from_stream(stream, std::nullopt, tmp_ / "x.zu", mode_options(true));
            }).message(),
            "missing tar inventory");
}

// Removes the given members from the archive bytes.
std::vector<uint8_t> without(std::vector<uint8_t> bytes, std::vector<MemberSpan> drop) {
  std::sort(drop.begin(), drop.end(),
            [](const MemberSpan& a, const MemberSpan& b) { return a.header > b.header; });
  for (const auto& s : drop) {
    bytes.erase(bytes.begin() + static_cast<long>(s.header), bytes.begin() + static_cast<long>(s.end()));
  }
  return bytes;
}

// Flips a byte in the middle of each member's data.
std::vector<uint8_t> corrupted(std::vector<uint8_t> bytes, const std::vector<MemberSpan>& hit) {
  for (const auto& s : hit) bytes[s.header + 512 + s.size / 2] ^= 0x5a;
  return bytes;
}

TEST_F(ContainerTest, AnyTwoShardsLostOrDamagedStillRestore) {
  fs::path archive = tmp_ / "a.zu";
  PackResult packed = pack(true, archive);
  const std::vector<uint8_t> bytes = read_bytes(archive);
  const auto members = protection_members(packed.manifest, stored_manifest(bytes));
  const auto expected = test::tree_of(src_);
  int run = 0;
  for (size_t a = 0; a < members.size(); ++a) {
    for (size_t b = a + 1; b < members.size(); ++b) {
      for (bool remove : {true, false}) {
        SCOPED_TRACE(members[a].name + " + " + members[b].name + (remove ? " removed" : " damaged"));
        fs::path damaged = tmp_ / ("d" + std::to_string(run) + ".zu");
        fs::path dest = tmp_ / ("out" + std::to_string(run++));
        write_bytes(damaged, remove ? without(bytes, {members[a], members[b]})
                                    : corrupted(bytes, {members[a], members[b]}));
        restore_into(damaged, dest);
        EXPECT_EQ(test::tree_of(dest / "tree"), expected);
      }
    }
  }
}

// A group that has lost three shards is taken from the inline payload,
// which the stream digest then vouches for; with the payload damaged too,
// nothing is written and the group's failure is reported.
TEST_F(ContainerTest, ThreeShardsLostFallBackToThePayloadOrWriteNothing) {
  fs::path archive = tmp_ / "a.zu";
  PackResult packed = pack(true, archive);
  const std::vector<uint8_t> bytes = read_bytes(archive);
  const std::string json = stored_manifest(bytes);
  auto members = protection_members(packed.manifest, json);
  std::vector<MemberSpan> hit = {members[0], members[2], members[5]};
  const auto expected = test::tree_of(src_);
  int run = 0;
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "removed" : "damaged");
    std::vector<uint8_t> damaged = remove ? without(bytes, hit) : corrupted(bytes, hit);
    write_bytes(archive, damaged);
    fs::path dest = tmp_ / ("out" + std::to_string(run++));
    restore_into(archive, dest);
    EXPECT_EQ(test::tree_of(dest / "tree"), expected);

    damaged[512 + up512(json.size()) + 700] ^= 0x20;  // inside the payload's first file
    write_bytes(archive, damaged);
    dest = tmp_ / ("out" + std::to_string(run++));
    CoreError e = core_error([&] { restore_into(archive, dest); });
    // The group's own failure is what is reported.
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_THAT(e.message(), HasSubstr("parity reconstruct: The number of shards present is "
                                       "smaller than number of parity shards"));
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST_F(ContainerTest, ShardNamesAreParsedLeniently) {
  // Group 0, shard 5 stored as ".zu/groups/+0/shard.5" (no padding, no
  // extension), with shards 0 and 1 gone: only the renamed member completes
  // the four needed.
  fs::path archive = tmp_ / "a.zu";
  PackResult packed = pack(true, archive);
  std::vector<uint8_t> bytes = read_bytes(archive);
  auto members = protection_members(packed.manifest, stored_manifest(bytes));
  const MemberSpan& last = members[5];
  std::vector<uint8_t> data(bytes.begin() + static_cast<long>(last.header + 512),
                            bytes.begin() + static_cast<long>(last.header + 512 + last.size));
  std::vector<uint8_t> renamed;
  VectorSink sink(renamed);
  append_data_member(sink, ".zu/groups/+0/shard.5", data, 0600);
  bytes.erase(bytes.begin() + static_cast<long>(last.header),
              bytes.begin() + static_cast<long>(last.end()));
  bytes.insert(bytes.begin() + static_cast<long>(last.header), renamed.begin(), renamed.end());
  write_bytes(archive, without(bytes, {members[1], members[0]}));
  restore_into(archive, tmp_ / "out");
  EXPECT_EQ(test::tree_of(tmp_ / "out/tree"), test::tree_of(src_));
}

TEST_F(ContainerTest, FlatShardLayoutIsRead) {
  // No writer here produces the flat layout: build one by hand from a
  // captured stream, with shard names in the accepted variants.
  pack(false, tmp_ / "a.zu");
  std::vector<uint8_t> stream;
  restore_tar_container(tmp_ / "a.zu", TarSink::capture(stream));
  std::vector<uint8_t> compressed = compress_block(stream);
  const uint64_t shard_size = (compressed.size() + 3) / 4;
  auto shards = encode_group_shards(compressed, 4, 2, shard_size);
  ZuManifest m;
  m.version = "1.0";
  m.block_size = shard_size;
  m.num_data = 4;
  m.num_parity = 2;
  for (const auto& s : shards) {
    m.hashes.push_back(sha512_hex(s));
    m.block_sizes.push_back(s.size());
  }
  m.merkle_root = *compute_merkle_root(m.hashes);
  m.compressed = true;
  m.compressed_bytes = compressed.size();
  m.uncompressed_sizes = {stream.size()};
  const std::vector<std::string> names = {".zu/shard.0",     ".zu/shard.+1.bin", ".zu/shard.002",
                                          ".zu/shard.3.bin", ".zu/shard.4.x",    ".zu/shard.5"};
  auto archive = [&](size_t skip) {
    std::vector<uint8_t> out;
    VectorSink sink(out);
    const std::string json = manifest_to_json(m);
    append_data_member(sink, ".zu/manifest.json",
                       std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()), 0644);
    // Stored in reverse: the reader orders them by number.
    for (size_t i = shards.size(); i-- > 0;) {
      if (i != skip) append_data_member(sink, names[i], shards[i], 0600);
    }
    write_end_of_archive(sink);
    return out;
  };
  write_bytes(tmp_ / "flat.zu", archive(99));
  restore_into(tmp_ / "flat.zu", tmp_ / "out");
  EXPECT_EQ(test::tree_of(tmp_ / "out/tree"), test::tree_of(src_));

  // A lost member cannot be tolerated in this layout, though parity could.
  write_bytes(tmp_ / "flat.zu", archive(2));
  EXPECT_EQ(core_error([&] { restore_into(tmp_ / "flat.zu", tmp_ / "out2"); }).message(),
            "missing shards");
}

TEST_F(ContainerTest, DuplicateFallsBackToPrimaryPayload) {
  fs::path archive = tmp_ / "a.zu";
  PackResult packed = pack(false, archive);
  const ZuManifest& m = packed.manifest;
  const std::vector<uint8_t> bytes = read_bytes(archive);
  const MemberSpan backup = protection_members(m, stored_manifest(bytes))[0];

  write_bytes(archive, corrupted(bytes, {backup}));
  restore_into(archive, tmp_ / "out");
  EXPECT_EQ(test::tree_of(tmp_ / "out/tree"), test::tree_of(src_));

  // Both copies damaged, the backup from its first byte on, so no part of
  // it can stand in for the payload's: nothing is extracted.
  std::vector<uint8_t> both = bytes;
  both[backup.header + 512] ^= 0x5a;
  const std::string text(both.begin(), both.end());
  const size_t alpha = text.find("alpha\n");  // a.txt's data in the payload
  ASSERT_NE(alpha, std::string::npos);
  both[alpha] ^= 1;
  write_bytes(archive, both);
  CoreError e = core_error([&] { restore_into(archive, tmp_ / "out2"); });
  EXPECT_EQ(e.message(), "primary hash mismatch");
  EXPECT_FALSE(fs::exists(tmp_ / "out2"));

  // The backup member gone: the intact payload serves.
  write_bytes(archive, without(bytes, {backup}));
  restore_into(archive, tmp_ / "out3");
  EXPECT_EQ(test::tree_of(tmp_ / "out3/tree"), test::tree_of(src_));
}

// The hook of an extraction runs once, with the verified manifest, before
// the destination sees anything, on the streamed restores and on the one
// that holds the stream (a damaged backup); its error stops the restore
// before anything is extracted.
TEST_F(ContainerTest, BeforeExtractionRunsOnceAheadOfTheFirstMember) {
  struct Case {
    const char* name;
    bool parity;
    bool damage_backup;
  };
  for (const Case& c : {Case{"parity", true, false}, Case{"duplicate", false, false},
                        Case{"damaged backup", false, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path archive = tmp_ / (std::string(c.name) + ".zu");
    const PackResult packed = pack(c.parity, archive);
    if (c.damage_backup) {
      const MemberSpan backup = protection_members(packed.manifest, manifest_to_json(packed.manifest))[0];
      write_bytes(archive, corrupted(read_bytes(archive), {backup}));
    }
    const fs::path dest = tmp_ / (std::string("out-") + c.name);
    int calls = 0;
    const BeforeExtraction before = [&](const ZuManifest& m, SignedScope scope) {
      ++calls;
      EXPECT_EQ(m, packed.manifest);
      EXPECT_EQ(scope, SignedScope::None);
      EXPECT_FALSE(fs::exists(dest));
    };
    restore_archive(archive, TarSink::extract(dest, {}), {}, PlainTarInput::Refused, before);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(test::tree_of(dest / "tree"), test::tree_of(src_));

    const fs::path refused = tmp_ / (std::string("refused-") + c.name);
    const CoreError e = core_error([&] {
      restore_archive(archive, TarSink::extract(refused, {}), {}, PlainTarInput::Refused,
                      [](const ZuManifest&, SignedScope) { throw CoreError::plain("not now"); });
    });
    EXPECT_EQ(e.message(), "not now");
    EXPECT_FALSE(fs::exists(refused));
  }
}

TEST_F(ContainerTest, RebuiltStreamMustMatchPrimaryHash) {
  // The group layout and primary fields are outside the Merkle root, so a
  // manifest edit that keeps its length can still steer the rebuild; the
  // rebuilt stream is checked against the recorded payload digest.
  fs::path archive = tmp_ / "a.zu";
  PackResult packed = pack(true, archive);
  std::vector<uint8_t> bytes = read_bytes(archive);
  std::string text(bytes.begin(), bytes.end());
  // Both copies of the manifest, alike.
  size_t edits = 0;
  for (size_t at = text.find(*packed.manifest.primary_hash); at != std::string::npos;
       at = text.find(*packed.manifest.primary_hash, at + 1), ++edits) {
    bytes[at] = bytes[at] == '0' ? '1' : '0';
  }
  ASSERT_EQ(edits, 2u);
  write_bytes(archive, bytes);
  CoreError e = core_error([&] { restore_into(archive, tmp_ / "out"); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
  EXPECT_EQ(e.message(), "rebuilt stream does not match primary hash");
  EXPECT_FALSE(fs::exists(tmp_ / "out"));
}

TEST_F(ContainerTest, ForeignFilesAreTold) {
  // A plain tar: not an archive of this system. With a ".zu/" member it is
  // a damaged one. A file that is no tar at all (a compressed tar) is not an
  // archive of this system either.
  ASSERT_EQ(test::run_shell("tar -cf plain.tar tree", "", tmp_.path()).exit_code, 0);
  CoreError e = core_error([&] { restore_into(tmp_ / "plain.tar", tmp_ / "o1"); });
  EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
  EXPECT_EQ(e.message(), "not a zu tar");

  write_file(tmp_ / ".zu/notes", "x");
  ASSERT_EQ(test::run_shell("tar -cf own.tar tree .zu/notes", "", tmp_.path()).exit_code, 0);
  e = core_error([&] { restore_into(tmp_ / "own.tar", tmp_ / "o2"); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
  EXPECT_EQ(e.message(), "missing manifest");

  ASSERT_EQ(test::run_shell("gzip -k plain.tar", "", tmp_.path()).exit_code, 0);
  e = core_error([&] { restore_into(tmp_ / "plain.tar.gz", tmp_ / "o3"); });
  EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
  EXPECT_EQ(e.message(), "not a zu tar");

  // A container with damaged headers is a damaged archive, however badly:
  // the reader skips to the next header and reports what it could not get
  // around.
  PackResult packed = pack(true, tmp_ / "a.zu");
  std::vector<uint8_t> bytes = read_bytes(tmp_ / "a.zu");
  const std::string json = stored_manifest(bytes);
  auto members = protection_members(packed.manifest, json);
  bytes[members[0].header + 148] ^= 0x01;  // the first shard header's checksum
  bytes[0] ^= 0x01;                          // the first manifest header
  write_bytes(tmp_ / "a.zu", bytes);
  RestoreResult restored = restore_into(tmp_ / "a.zu", tmp_ / "o4");
  EXPECT_EQ(test::tree_of(tmp_ / "o4/tree"), test::tree_of(src_));
  ASSERT_GE(restored.damage.size(), 2u);
  EXPECT_EQ(restored.damage.front().offset, 0u);
  for (uint64_t shard : {2u, 3u, 4u}) {
    for (uint64_t i = 0; i < 512; ++i) bytes[members[shard].header + 512 + i] ^= 0xff;
  }
  bytes[512 + up512(json.size()) + 700] ^= 0x20;
  write_bytes(tmp_ / "a.zu", bytes);
  e = core_error([&] { restore_into(tmp_ / "a.zu", tmp_ / "o5"); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
  EXPECT_FALSE(fs::exists(tmp_ / "o5"));
}

TEST_F(ContainerTest, LoadManifestKinds) {
  // One subdirectory and three files below the root: three inline files.
  TempDir t;
  write_file(t / "d/x", "1");
  write_file(t / "d/sub/y", "2");
  write_file(t / "d/z", "3");
  PackResult packed = write_tar_container(t / "d", t / "d.zu", mode_options(true));
  LoadedManifest loaded = load_manifest(t / "d.zu");
  EXPECT_EQ(loaded.kind, ContainerKind::Tar);
  EXPECT_EQ(loaded.inline_files, 3u);
  EXPECT_EQ(loaded.manifest, packed.manifest);

  // The binary container header: magic, version 1, length, block count, text.
  const std::string json = manifest_to_json(packed.manifest);
  auto binary = [&](uint8_t version) {
    std::string b = "ZUAR";
    b += static_cast<char>(version);
    for (int shift : {24, 16, 8, 0}) b += static_cast<char>((json.size() >> shift) & 0xff);
    b += std::string(4, '\0');
    return b + json;
  };
  write_file(t / "b.bin", binary(1));
  loaded = load_manifest(t / "b.bin");
  EXPECT_EQ(loaded.kind, ContainerKind::Binary);
  EXPECT_EQ(loaded.manifest, packed.manifest);

  // Version 2 falls back to the tar scan, which cannot read it.
  write_file(t / "b2.bin", binary(2));
  EXPECT_THROW(load_manifest(t / "b2.bin"), CoreError);

  ASSERT_EQ(test::run_shell("tar -cf plain.tar d", "", t.path()).exit_code, 0);
  CoreError e = core_error([&] { load_manifest(t / "plain.tar"); });
  EXPECT_EQ(e.message(), "archive has no manifest");
}

TEST_F(ContainerTest, FailedPackKeepsExistingOutput) {
  fs::path out = tmp_ / "keep.zu";
  write_file(out, "precious");
  // Temporary files go to TMPDIR and are gone afterwards, failure or not.
  TempDir scratch;
  {
    test::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
    EXPECT_THROW(write_tar_container(tmp_ / "missing", out, mode_options(true)), CoreError);
    EXPECT_NO_THROW(write_tar_container(src_, tmp_ / "other.zu", mode_options(true)));
  }
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  fs::remove(tmp_ / "other.zu");
  EXPECT_EQ(test::read_text(out), "precious");

  // A successful pack replaces it and leaves no temporary file beside it.
  pack(true, out);
  EXPECT_NO_THROW(load_manifest(out));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp_.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep.zu", "tree"}));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Through a symbolic link, even a dangling one, the link's target is written.
  fs::create_symlink("target.zu", tmp_ / "link.zu");
  pack(false, tmp_ / "link.zu");
  EXPECT_TRUE(fs::is_symlink(tmp_ / "link.zu"));
  EXPECT_NO_THROW(load_manifest(tmp_ / "target.zu"));
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

}  // namespace
}  // namespace zu
