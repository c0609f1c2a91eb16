/*
 * Checks the index that build_sidecar_index reads from a tar's file descriptor. The index has one
 * IndexEntry per member, giving the header and data offsets, span, size, mode, mtime, type and
 * link name. It also checks the index's JSON text and the default index file name. Archives come
 * either from GNU tar or from blocks built by the fixture's raw, append_raw, put_field and
 * fix_checksum helpers. index_of writes the bytes to a temporary file and indexes them through an
 * opened descriptor. Broken input must throw CoreError.
 */
#include "zu/sidecar_index.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "tar_fixture.h"
#include "zu/error.h"
#include "zu/json.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

SidecarIndex index_of(const Bytes& tar) {
  // The temporary directory goes away when index_of returns, but the index has already been built
  // by then.
  TempDir tmp;
  write_file(tmp / "t.tar", to_string(tar));
  UniqueFd fd = open_or_throw(tmp / "t.tar", O_RDONLY);
  return build_sidecar_index(fd.get());
}

const IndexEntry* find(const SidecarIndex& index, const std::string& path) {
  for (const auto& e : index.entries)
    if (e.path == path) return &e;
  return nullptr;
}

// Every offset is checked against the bytes of tars made by GNU tar: the
// header block sits at header_offset (its name field holds the path when it
// fits), the data at data_offset is the file's content, and for a long name
// the extension record lies before header_offset.
TEST(SidecarIndexTest, OffsetsMatchTarsMadeByGnuTar) {
  // The tree gives eight members: src/, one, block, the long directory, its inner.txt, link, hard
  // and fifo.
  TempDir tmp;
  const std::string long_dir(120, 'd');
  write_file(tmp / "src/one", "1");
  write_file(tmp / "src/block", std::string(1024, 'b'));
  write_file(tmp / "src" / long_dir / "inner.txt", "deep content");
  sh("ln -s one src/link && ln src/one src/hard && mkfifo src/fifo", tmp.path());

  for (const char* format : {"gnu", "posix"}) {
    SCOPED_TRACE(format);
    Bytes tar = gnu_tar(tmp.path(), std::string("--format=") + format, "src");
    SidecarIndex index = index_of(tar);
    ASSERT_EQ(index.entries.size(), 8u);
    for (const auto& e : index.entries) {
      SCOPED_TRACE(e.path);
      ASSERT_LE(e.header_offset + e.span, tar.size());
      // Extension records lie before the header, never between header and data, so the data always
      // starts one block after the header.
      EXPECT_EQ(e.data_offset, e.header_offset + 512);
      // The span is the data rounded up to whole 512-byte blocks plus the header block: 1024 bytes
      // of data give 1536, and 12 bytes give 1024.
      EXPECT_EQ(e.span, (e.size + 511) / 512 * 512 + 512);
      std::string name(reinterpret_cast<const char*>(&tar[e.header_offset]));
      if (e.path.size() < 100) {
        EXPECT_EQ(name.substr(0, 100), e.path);
      }
      // Directory paths end in '/', which is removed before lstat.
      std::string stripped = e.path.back() == '/' ? e.path.substr(0, e.path.size() - 1) : e.path;
      struct stat st {};
      ASSERT_EQ(::lstat((tmp / stripped).c_str(), &st), 0);
      // Only the permission bits 07777 are compared; lstat's file-type bits are masked off.
      EXPECT_EQ(e.mode, st.st_mode & 07777);
      EXPECT_EQ(e.mtime, static_cast<uint64_t>(st.st_mtime));
      if (e.entry_type == IndexEntryType::File) {
        EXPECT_EQ(std::string(tar.begin() + e.data_offset, tar.begin() + e.data_offset + e.size),
                  read_text(tmp / stripped));
      }
    }
    const IndexEntry* deep = find(index, "src/" + long_dir + "/inner.txt");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->size, 12u);
    // The record before the member's own header: a GNU long name ('L') or a
    // PAX header ('x') holding the long path.
    uint64_t ext_header = deep->header_offset - 1024;
    // Byte 156 of a tar header is the type flag.
    EXPECT_EQ(tar[ext_header + 156], std::string(format) == "gnu" ? 'L' : 'x');
    std::string ext_data(tar.begin() + ext_header + 512, tar.begin() + ext_header + 1024);
    EXPECT_NE(ext_data.find(long_dir + "/inner.txt"), std::string::npos);

    EXPECT_EQ(find(index, "src/link")->link_name, "one");
    EXPECT_EQ(find(index, "src/link")->entry_type, IndexEntryType::Symlink);
    EXPECT_EQ(find(index, "src/fifo")->entry_type, IndexEntryType::Other);
    EXPECT_EQ(find(index, "src/fifo")->link_name, std::nullopt);
    EXPECT_EQ(find(index, "src/")->entry_type, IndexEntryType::Directory);
    EXPECT_EQ(find(index, "src/block")->span, 1536u);
    // One of the two names of src/one is stored as a hard link to the other.
    const IndexEntry* hard = find(index, "src/hard");
    const IndexEntry* one = find(index, "src/one");
    // GNU tar chooses which name is stored as the link. Either choice is accepted, and the link
    // member is header-only, with a span of 512.
    const IndexEntry* link = hard->entry_type == IndexEntryType::Hardlink ? hard : one;
    EXPECT_EQ(link->entry_type, IndexEntryType::Hardlink);
    EXPECT_EQ(link->link_name, link == hard ? "src/one" : "src/hard");
    EXPECT_EQ(link->span, 512u);
  }
}

TEST(SidecarIndexTest, FieldsOfCraftedMembers) {
  Bytes tar;
  // The one-byte file takes header plus one block, so the next member, d, starts at 1024.
  append_raw(tar, raw("a", '0', "x"));  // a 1-byte file at the start of the file
  RawMember dir = raw("d", '5');
  dir.mode = 040755;
  dir.mtime = 1700000000;
  append_raw(tar, dir);
  // The old-style type '\0' counts as File. Exactly 512 bytes of data need one block, so the span
  // is 1024.
  append_raw(tar, raw("old", '\0', std::string(512, 'o')));
  append_raw(tar, raw("contig", '7'));
  append_raw(tar, raw("hard-no-target", '1'));
  append_raw(tar, raw("file-with-link-field", '0', "", "ignored"));
  append_raw(tar, raw("chr", '3'));
  append_raw(tar, raw("blk", '4'));
  append_raw(tar, raw("unknown", 'Z'));
  // bad is the member's header start, so mode at offset 100 and mtime at 136 can be overwritten.
  // The checksum is then recomputed so that only the unreadable fields differ, and those are
  // recorded as 0.
  size_t bad = tar.size();
  append_raw(tar, raw("bad-fields", '0'));
  put_field(tar, bad, 100, 8, "9x");     // mode: not octal
  put_field(tar, bad, 136, 12, "junk");  // mtime: not octal
  fix_checksum(tar, bad);
  size_t negative = tar.size();
  append_raw(tar, raw("negative-mtime", '0'));
  // Twelve 0xff bytes are base-256 -1; the negative time is recorded as 0.
  std::memset(&tar[negative + 136], 0xff, 12);  // base-256 -1
  fix_checksum(tar, negative);
  size_t pax_at = tar.size();
  // The PAX header and its one data block take 1024 bytes, so the member header sits at pax_at +
  // 1024. The PAX mtime of 12.5 is not used.
  append_pax(tar, {{"path", "pax/name"}, {"mtime", "12.5"}});
  append_raw(tar, raw("short", '0', "abc"));
  end_archive(tar);

  SidecarIndex index = index_of(tar);
  ASSERT_EQ(index.entries.size(), 12u);
  const IndexEntry& a = index.entries[0];
  // The brace order is path, header_offset, data_offset, span, size, mode, mtime, type and
  // link_name.
  EXPECT_EQ(a, (IndexEntry{"a", 0, 512, 1024, 1, 0644, 0, IndexEntryType::File, std::nullopt}));
  EXPECT_EQ(index.entries[1],
            (IndexEntry{"d", 1024, 1536, 512, 0, 040755, 1700000000, IndexEntryType::Directory,
                        std::nullopt}));
  const IndexEntryType expected_types[] = {
      IndexEntryType::File,     IndexEntryType::Directory, IndexEntryType::File,
      IndexEntryType::File,     IndexEntryType::Hardlink,  IndexEntryType::File,
      IndexEntryType::Other,    IndexEntryType::Other,     IndexEntryType::Other,
      IndexEntryType::File,     IndexEntryType::File,      IndexEntryType::File};
  for (size_t i = 0; i < index.entries.size(); ++i) {
    EXPECT_EQ(index.entries[i].entry_type, expected_types[i]) << index.entries[i].path;
    EXPECT_EQ(index.entries[i].link_name, std::nullopt) << index.entries[i].path;
  }
  EXPECT_EQ(index.entries[2].span, 1024u);  // 512 bytes of data exactly
  EXPECT_EQ(index.entries[9].mode, 0u);
  EXPECT_EQ(index.entries[9].mtime, 0u);
  EXPECT_EQ(index.entries[10].mtime, 0u);
  // The PAX header is skipped: the entry starts at the member's own header,
  // and its fields are the header's (not the PAX mtime).
  const IndexEntry& pax = index.entries[11];
  EXPECT_EQ(pax.path, "pax/name");
  EXPECT_EQ(pax.header_offset, pax_at + 1024);
  EXPECT_EQ(pax.size, 3u);
  EXPECT_EQ(pax.mtime, 0u);
}

TEST(SidecarIndexTest, EmptyAndBrokenTars) {
  Bytes empty;
  end_archive(empty);
  SidecarIndex index = index_of(empty);
  EXPECT_TRUE(index.entries.empty());
  EXPECT_EQ(sidecar_index_json(index), "{\n  \"version\": 1,\n  \"entries\": []\n}");

  Bytes truncated;
  append_raw(truncated, raw("a", '0', std::string(2000, 'a')));
  // 2000 bytes of data need four blocks after the header; cutting to 1024 leaves the header and a
  // single block.
  truncated.resize(1024);
  Bytes corrupt;
  append_raw(corrupt, raw("a", '0', "x"));
  corrupt[0] = 'b';  // checksum no longer matches
  // A compressed stream's leading bytes, followed by zeros, are not a tar header and must be
  // refused.
  Bytes compressed = to_bytes(std::string("\x1f\x8b\x08\x00", 4) + std::string(600, '\0'));
  for (const Bytes* tar : {&truncated, &corrupt, &compressed})
    EXPECT_THROW(index_of(*tar), CoreError);
}

TEST(SidecarIndexTest, JsonTextKeepsKeyOrderAndLinkNameOnlyWhenPresent) {
  SidecarIndex index;
  index.entries.push_back({"dir/l\xc3\xa9", 0, 512, 512, 0, 0120777, 7, IndexEntryType::Symlink,
                           "target"});
  index.entries.push_back({"f", 512, 1024, 1024, 5, 0100644, 0, IndexEntryType::File,
                           std::nullopt});
  // Modes are printed in decimal (0120777 is 41471 and 0100644 is 33188), and the link_name key is
  // written only when it is set.
  EXPECT_EQ(sidecar_index_json(index),
            "{\n"
            "  \"version\": 1,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"path\": \"dir/l\xc3\xa9\",\n"
            "      \"header_offset\": 0,\n"
            "      \"data_offset\": 512,\n"
            "      \"span\": 512,\n"
            "      \"size\": 0,\n"
            "      \"mode\": 41471,\n"
            "      \"mtime\": 7,\n"
            "      \"entry_type\": \"Symlink\",\n"
            "      \"link_name\": \"target\"\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"f\",\n"
            "      \"header_offset\": 512,\n"
            "      \"data_offset\": 1024,\n"
            "      \"span\": 1024,\n"
            "      \"size\": 5,\n"
            "      \"mode\": 33188,\n"
            "      \"mtime\": 0,\n"
            "      \"entry_type\": \"File\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// ".idx" is always appended to the whole name, never substituted for an extension, including for
// dot-files and non-UTF-8 bytes.
TEST(SidecarIndexTest, DefaultIndexPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.tar", "a.tar.idx"},         {"a", "a.idx"},
      {"dir/backup.tar", "dir/backup.tar.idx"}, {"x.tar.gz", "x.tar.gz.idx"},
      {".hidden", ".hidden.idx"},     {"odd.\xff", "odd.\xff.idx"},
  };
  for (const auto& [tar, idx] : cases) EXPECT_EQ(default_index_path(tar).native(), idx) << tar;
}

}  // namespace
}  // namespace zu::test
