// Re-signing over hand-built tar streams: the record layouts pack never
// writes (a manifest with its own extension records, PAX global records, GNU
// long names) keep every other byte; a repeated manifest member is refused.

#include "zu/resign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "signing/base64.h"
#include "container/blocks.h"
#include "zu/byte_sink.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"
#include "zu/manifest.h"
#include "zu/signature.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"

namespace zu {
namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A PAX record member of `type` ("x" or "g") holding `records`.
void append_pax(VectorSink& sink, char type,
                const std::vector<std::pair<std::string, std::string>>& records) {
  std::vector<uint8_t> data;
  for (const auto& [key, value] : records) append_pax_record(data, key, bytes_of(value));
  TarBlock h = pax_header(data.size());
  set_type(h, type);
  set_checksum(h);
  write_bytes(sink, h);
  write_bytes(sink, data);
  write_padding(sink, data.size());
}

// The backup blob every manifest below describes: a small stream of its
// own, so that the archive verifies before it is signed.
const std::string& backup_blob() {
  static const std::string blob = [] {
    std::vector<uint8_t> stream;
    VectorSink sink(stream);
    append_data_member(sink, "restored", bytes_of("restored"), 0644);
    write_end_of_archive(sink);
    const std::vector<uint8_t> compressed = compress_block(stream);
    return std::string(compressed.begin(), compressed.end());
  }();
  return blob;
}

// A duplicate-mode manifest of backup_blob(), told apart by `marker`.
std::string unsigned_manifest(const std::string& marker) {
  ZuManifest m;
  m.version = "1.0";
  m.num_data = 1;
  m.hashes = {sha512_hex(bytes_of(backup_blob()))};
  m.merkle_root = *compute_merkle_root(m.hashes);
  m.compressed = true;
  m.uncompressed_sizes = {4 * 512};
  m.storage_target = marker;
  return manifest_to_json(m);
}

struct Member {
  std::string path;
  uint64_t start, end;  // byte range, extension records included
  std::vector<std::pair<std::string, std::string>> xattrs;
  std::string data;
};

std::vector<Member> members_of(const std::vector<uint8_t>& stream) {
  std::vector<Member> out;
  TarReader reader(stream);
  while (auto m = reader.next()) {
    auto data = reader.data_view();
    out.push_back({m->path, m->start_offset, m->end_offset, m->xattrs, {data.begin(), data.end()}});
  }
  return out;
}

TEST(ResignTest, OnlyTheManifestMemberChanges) {
  test::TempDir tmp;
  const std::vector<uint8_t> seed(32, 3);
  const LocalKey key{std::span<const uint8_t, 32>(seed.data(), 32)};
  const std::string long_name = "src/" + std::string(150, 'l');

  struct Case {
    std::string name;
    bool own_records;  // the manifest carries a global, a local and a long-name record
  };
  for (const Case& c : {Case{"plain header", false}, Case{"own records", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> archive;
    VectorSink sink(archive);
    if (c.own_records) {
      append_pax(sink, 'g', {{"SCHILY.xattr.user.g", "global"}});
      append_pax(sink, 'x', {{"path", ".zu/manifest.json"}, {"mtime", "9"}});
      append_data_member(sink, "placeholder-name", bytes_of(unsigned_manifest("only")), 0644);
    } else {
      append_data_member(sink, ".zu/manifest.json", bytes_of(unsigned_manifest("only")), 0644);
    }
    append_pax(sink, 'x', {{"SCHILY.xattr.user.a", "1"}, {"mtime", "7"}});
    append_data_member(sink, "src/a", bytes_of("alpha"), 0644);
    append_data_member(sink, long_name, bytes_of("long"), 0644);
    append_data_member(sink, ".zu/backup.tar.zst", bytes_of(backup_blob()), 0600);
    write_end_of_archive(sink);
    const fs::path path = tmp / (c.own_records ? "own.zu" : "plain.zu");
    test::write_file(path, std::string(archive.begin(), archive.end()));

    EXPECT_EQ(resign_tar_container(path, Signer{key}), 1u);
    const std::vector<uint8_t> after = read_file(path);
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".zu-tmp-"), std::string::npos) << entry.path();
    }

    const std::vector<Member> old_members = members_of(archive);
    const std::vector<Member> new_members = members_of(after);
    ASSERT_EQ(new_members.size(), old_members.size());
    ASSERT_EQ(new_members.size(), 4u);
    ZuManifest signed_manifest = manifest_from_json(new_members[0].data);
    EXPECT_EQ(new_members[0].path, ".zu/manifest.json");
    EXPECT_EQ(signed_manifest.storage_target, "only");
    verify_manifest(signed_manifest, manifest_to_json(signed_manifest),
                    TrustStore{base64_encode(key.public_key())});

    // Everything after the manifest keeps its bytes, and the global record
    // still applies to the members that follow.
    EXPECT_EQ(new_members[2].path, long_name);
    EXPECT_TRUE(std::equal(archive.begin() + old_members[1].start, archive.end(),
                           after.begin() + new_members[1].start, after.end()));
    EXPECT_EQ(new_members[3].xattrs, old_members[3].xattrs);
    EXPECT_EQ(new_members[3].xattrs.empty(), !c.own_records);
  }

  // Two manifest members: what plain tar tools and a listing show is not what
  // the signature would cover, so nothing is signed.
  std::vector<uint8_t> twice;
  VectorSink sink(twice);
  append_data_member(sink, ".zu/manifest.json", bytes_of(unsigned_manifest("first")), 0644);
  append_data_member(sink, "src/a", bytes_of("alpha"), 0644);
  append_data_member(sink, ".zu/manifest.json", bytes_of(unsigned_manifest("last")), 0644);
  append_data_member(sink, ".zu/backup.tar.zst", bytes_of(backup_blob()), 0600);
  write_end_of_archive(sink);
  test::write_file(tmp / "twice.zu", std::string(twice.begin(), twice.end()));
  try {
    resign_tar_container(tmp / "twice.zu", Signer{key});
    ADD_FAILURE() << "signed an archive with two manifests";
  } catch (const CoreError& e) {
    EXPECT_NE(std::string(e.what()).find("nothing was signed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(tmp / "twice.zu"), twice);
}

}  // namespace
}  // namespace zu
