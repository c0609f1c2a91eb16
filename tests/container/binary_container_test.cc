// The binary container reader over files built by the test-only writer:
// restores, the selection between the two copies, and every header fault.

#include "container/binary_container.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"
#include "zu/error.h"
#include "zu/extract.h"
#include "zu/file_util.h"
#include "zu/manifest.h"
#include "zuar_writer.h"

namespace zu {
namespace {

namespace fs = std::filesystem;
using test::as_string;
using test::TempDir;
using test::write_file;
using test::zuar_bytes;
using test::zuar_of;
using test::ZuarParts;

class BinaryContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp_ / "src/d/a.txt", "alpha\n");
    write_file(tmp_ / "src/d/sub/b.txt", std::string(5000, 'b'));
    ASSERT_EQ(test::run_shell("tar -cf ../t.tar d", "", tmp_ / "src").exit_code, 0);
    tar_ = read_file(tmp_ / "t.tar");
  }

  // Writes the container and restores it into a capture buffer.
  RestoreResult restore(const ZuarParts& parts, const TrustSettings& trust = {}) {
    write_file(tmp_ / "a.zuar", zuar_bytes(parts));
    return restore_binary_container(tmp_ / "a.zuar", TarSink::capture(captured_), trust);
  }

  // The error of a restore that must fail; the sink must have got nothing.
  CoreError restore_error(const std::string& bytes) {
    write_file(tmp_ / "bad.zuar", bytes);
    std::vector<uint8_t> sink;
    try {
      restore_binary_container(tmp_ / "bad.zuar", TarSink::capture(sink));
    } catch (const CoreError& e) {
      EXPECT_TRUE(sink.empty());
      return e;
    }
    ADD_FAILURE() << "restore succeeded";
    return CoreError::io("none");
  }

  TempDir tmp_;
  std::vector<uint8_t> tar_;
  std::vector<uint8_t> captured_;
};

TEST_F(BinaryContainerTest, RestoresTheStreamAndReturnsTheManifest) {
  ZuarParts parts = zuar_of(tar_);
  parts.blocks.push_back("a third block is read and never used");
  RestoreResult r = restore(parts);
  EXPECT_EQ(captured_, tar_);
  EXPECT_EQ(r.manifest, manifest_from_json(parts.manifest));
  EXPECT_EQ(r.compressed_bytes, parts.blocks[0].size());

  // Trailing bytes after the last block are not read; extraction works too.
  write_file(tmp_ / "b.zuar", zuar_bytes(zuar_of(tar_)) + "trailing garbage");
  restore_binary_container(tmp_ / "b.zuar", TarSink::extract(tmp_ / "out", UnpackOptions{}));
  EXPECT_EQ(test::read_text(tmp_ / "out/d/sub/b.txt"), std::string(5000, 'b'));

  // Without uncompressed_sizes the block size is the limit.
  ZuManifest m = manifest_from_json(parts.manifest);
  m.uncompressed_sizes.clear();
  m.block_size = tar_.size() - 1;
  parts.manifest = manifest_to_json(m);
  write_file(tmp_ / "c.zuar", zuar_bytes(parts));
  EXPECT_THROW(restore_binary_container(tmp_ / "c.zuar", TarSink::capture(captured_)), CoreError);
  m.block_size = tar_.size();
  parts.manifest = manifest_to_json(m);
  captured_.clear();
  restore(parts);
  EXPECT_EQ(captured_, tar_);
}

TEST_F(BinaryContainerTest, DigestsSelectTheCopy) {
  const ZuarParts good = zuar_of(tar_);
  auto damaged = [](std::string block) {
    block[block.size() / 2] ^= 0x55;
    return block;
  };

  // Damaged primary: the backup restores.
  ZuarParts p = good;
  p.blocks[0] = damaged(p.blocks[0]);
  restore(p);
  EXPECT_EQ(captured_, tar_);

  // Both damaged: the backup digest refuses the backup.
  p.blocks[1] = damaged(p.blocks[1]);
  EXPECT_EQ(restore_error(zuar_bytes(p)).message(), "backup hash mismatch");

  // Without backup_hash the backup's entry in the digest list still guards it.
  ZuManifest m = manifest_from_json(good.manifest);
  m.backup_hash.reset();
  p.manifest = manifest_to_json(m);
  EXPECT_EQ(restore_error(zuar_bytes(p)).message(), "backup hash mismatch");

  // With no digest for the backup at all it is not used.
  m.hashes.resize(1);
  m.merkle_root = *compute_merkle_root(m.hashes);
  p.manifest = manifest_to_json(m);
  p.blocks[1] = "not a zstd frame";
  EXPECT_EQ(restore_error(zuar_bytes(p)).message(), "backup hash mismatch");

  // One damaged block and nothing else.
  p.blocks.resize(1);
  EXPECT_EQ(restore_error(zuar_bytes(p)).message(), "primary corrupted and no backup available");
  p.blocks.clear();
  EXPECT_EQ(restore_error(zuar_bytes(p)).message(), "no shards present");

  // A primary whose digest matches is final even when it does not decode.
  m = manifest_from_json(good.manifest);
  p = good;
  p.blocks[0] = "matching digest, no frame";
  m.hashes[0] = sha512_hex(p.blocks[0]);
  m.merkle_root = *compute_merkle_root(m.hashes);
  p.manifest = manifest_to_json(m);
  EXPECT_EQ(restore_error(zuar_bytes(p)).kind(), ErrorKind::Compression);
}

TEST_F(BinaryContainerTest, HeaderFaults) {
  const ZuarParts good = zuar_of(tar_);
  const std::string good_bytes = zuar_bytes(good);
  const auto file_size = static_cast<uint32_t>(good_bytes.size());
  struct Case {
    const char* what;
    std::function<void(ZuarParts&)> change;
    ErrorKind kind;
    std::string message;  // empty: only the kind is checked
  };
  const Case cases[] = {
      {"magic", [](ZuarParts& p) { p.magic = "ZUAX"; }, ErrorKind::InvalidData,
       "invalid ZUAR magic"},
      {"version", [](ZuarParts& p) { p.version = 2; }, ErrorKind::InvalidData,
       "unsupported ZUAR version 2"},
      {"manifest length F+1", [&](ZuarParts& p) { p.manifest_length = file_size + 1; },
       ErrorKind::InvalidData, "manifest length exceeds file size"},
      {"manifest length max", [](ZuarParts& p) { p.manifest_length = 0xffffffff; },
       ErrorKind::InvalidData, "manifest length exceeds file size"},
      {"manifest length F", [&](ZuarParts& p) { p.manifest_length = file_size; }, ErrorKind::Io,
       ""},
      {"block count", [&](ZuarParts& p) { p.block_count = file_size / 4 + 1; },
       ErrorKind::InvalidData, "block count exceeds file size"},
      {"block count max", [](ZuarParts& p) { p.block_count = 0xffffffff; }, ErrorKind::InvalidData,
       "block count exceeds file size"},
      // 4 x B equal to the file size passes the count test; the blocks then
      // run out.
      {"block count F/4", [&](ZuarParts& p) { p.block_count = file_size / 4; }, ErrorKind::Io, ""},
      {"manifest text", [](ZuarParts& p) { p.manifest.back() = ','; }, ErrorKind::Serialization,
       ""},
  };
  for (const Case& c : cases) {
    ZuarParts p = good;
    c.change(p);
    CoreError e = restore_error(zuar_bytes(p));
    EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message) << c.what;
    }
  }

  // Files cut short anywhere: in the magic, in a block length, in a block.
  for (size_t cut : {size_t{2}, size_t{7}, 13 + good.manifest.size() + 2, good_bytes.size() - 1}) {
    EXPECT_EQ(restore_error(good_bytes.substr(0, cut)).kind(), ErrorKind::Io) << cut;
  }

  // A block length beyond the file size.
  std::string bytes = good_bytes.substr(0, 13 + good.manifest.size());
  test::append_be32(bytes, file_size + 1000);
  EXPECT_EQ(restore_error(bytes).message(), "block length exceeds file size");

  // Thirteen bytes, empty manifest text, no blocks: the empty text is parsed.
  EXPECT_EQ(restore_error(zuar_bytes(ZuarParts{})).kind(), ErrorKind::Serialization);
}

TEST_F(BinaryContainerTest, ManifestIsVerifiedBeforeAnyDataIsUsed) {
  const std::array<uint8_t, 32> seed{7};
  const Signer signer = LocalKey(seed);
  const std::string key = *signer_public_key_base64(signer);
  ZuarParts p = zuar_of(tar_, signer);

  restore(p, TrustSettings{TrustStore{key}});
  EXPECT_EQ(captured_, tar_);
  captured_.clear();

  write_file(tmp_ / "s.zuar", zuar_bytes(p));
  try {
    restore_binary_container(tmp_ / "s.zuar", TarSink::capture(captured_),
                             TrustSettings{TrustStore{"someone else"}});
    ADD_FAILURE() << "untrusted archive restored";
  } catch (const CoreError& e) {
    EXPECT_EQ(std::string(e.what()), "manifest signatures not trusted (signed by " +
                                         *signer_fingerprint(signer) + ", not in the trust store)");
  }

  EXPECT_TRUE(captured_.empty());

  // A digest list that does not match the Merkle root.
  ZuManifest m = manifest_from_json(p.manifest);
  m.hashes[1] = sha512_hex(std::string_view("another block"));
  p.manifest = manifest_to_json(m);
  write_file(tmp_ / "s.zuar", zuar_bytes(p));
  try {
    restore_binary_container(tmp_ / "s.zuar", TarSink::capture(captured_));
    ADD_FAILURE() << "inconsistent manifest accepted";
  } catch (const CoreError& e) {
    EXPECT_STREQ(e.what(), "merkle root does not match hash list");
  }
  EXPECT_TRUE(captured_.empty());
}

TEST_F(BinaryContainerTest, ManifestLoadReadsOnlyTheHeaderAndText) {
  ZuarParts p = zuar_of(tar_);
  p.blocks = {"x"};
  p.block_count = 0x7fffffff;  // never looked at
  write_file(tmp_ / "h.zuar", zuar_bytes(p));
  UniqueFd fd = open_or_throw(tmp_ / "h.zuar", O_RDONLY);
  EXPECT_EQ(load_binary_manifest(fd.get(), fs::file_size(tmp_ / "h.zuar")),
            manifest_from_json(p.manifest));

  // A damaged header or text is reported as it is, never taken for a tar.
  const std::pair<void (*)(ZuarParts&), std::string> cases[] = {
      {+[](ZuarParts& q) { q.version = 2; }, "invalid data: unsupported ZUAR version 2"},
      {+[](ZuarParts& q) { q.manifest_length = 1u << 30; },
       "invalid data: manifest length exceeds file size"},
      {+[](ZuarParts& q) { q.manifest = "{"; }, "serialization error: "},
  };
  for (const auto& [change, error] : cases) {
    ZuarParts q = p;
    change(q);
    write_file(tmp_ / "h.zuar", zuar_bytes(q));
    UniqueFd f = open_or_throw(tmp_ / "h.zuar", O_RDONLY);
    try {
      load_binary_manifest(f.get(), fs::file_size(tmp_ / "h.zuar"));
      ADD_FAILURE() << "accepted " << error;
    } catch (const CoreError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, error.size()), error);
    }
  }
}

}  // namespace
}  // namespace zu
