/*
 * Tests `TarReader` on archives written by GNU tar and on blocks built by hand. Most archives are
 * read from memory, from a regular file descriptor and through a pipe, and the three results must
 * agree member for member. `read_memory` and `read_fd` pair each member from `next()` with its
 * expanded content, and `through_pipe` runs cat so the descriptor cannot seek. The cases cover
 * every header format, sparse expansion, partial reads, extended attributes, base-256 fields,
 * checksums, where a stream ends, how far extension records reach, and damaged input, which must
 * fail with an InvalidData `CoreError`.
 */
#include "zu/tar_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <map>

#include "tar_fixture.h"
#include "zu/error.h"
#include "zu/utf8.h"

namespace zu {
namespace {

using test::Bytes;
using test::TempDir;

// One member as read, with its content after holes in sparse members are filled with zeros.
struct Read {
  TarMember member;
  std::string content;  // expanded content
};

// Reads until `next()` returns no member, taking each member's whole content before moving on.
std::vector<Read> read_memory(std::span<const uint8_t> tar) {
  TarReader reader(tar);
  std::vector<Read> out;
  while (auto m = reader.next()) {
    auto content = reader.read_content();
    out.push_back({*m, std::string(content.begin(), content.end())});
  }
  return out;
}

std::vector<Read> read_fd(int fd) {
  TarReader reader(fd);
  std::vector<Read> out;
  while (auto m = reader.next()) {
    auto content = reader.read_content();
    out.push_back({*m, std::string(content.begin(), content.end())});
  }
  return out;
}

// Reads `tar` through a pipe fed by cat, so the reader cannot seek.
template <typename Fn>
auto through_pipe(const TempDir& dir, const Bytes& tar, Fn fn) {
  auto path = dir / "pipe-input.tar";
  test::write_file(path, test::to_string(tar));
  // cat turns the file into a pipe, so the reader must work forward without seeking.
  FILE* p = ::popen(("cat " + path.string()).c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  // `pclose` runs on every exit from this function, including when `fn` throws, so `fn` must
  // finish with the descriptor before returning.
  struct Closer {
    FILE* f;
    ~Closer() { ::pclose(f); }
  } closer{p};
  return fn(::fileno(p));
}

// The same members, read three ways: memory, a regular file, a pipe.
std::vector<std::vector<Read>> read_three_ways(const TempDir& dir, const Bytes& tar) {
  // Index 0 is memory, 1 a regular file and 2 the pipe; the tests compare the others against index
  // 0.
  std::vector<std::vector<Read>> all;
  all.push_back(read_memory(tar));
  auto path = dir / "file-input.tar";
  test::write_file(path, test::to_string(tar));
  UniqueFd fd = open_or_throw(path, O_RDONLY);
  all.push_back(read_fd(fd.get()));
  all.push_back(through_pipe(dir, tar, [](int f) { return read_fd(f); }));
  return all;
}

std::map<std::string, Read> by_path(const std::vector<Read>& v) {
  std::map<std::string, Read> out;
  // A later member with the same path replaces an earlier one.
  for (const auto& r : v) out[r.member.path] = r;
  return out;
}

// Compares paths, offsets, sparse maps and content; other member fields are checked separately by
// each test.
void expect_same(const std::vector<Read>& a, const std::vector<Read>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].member.path, b[i].member.path);
    EXPECT_EQ(a[i].member.start_offset, b[i].member.start_offset);
    EXPECT_EQ(a[i].member.header_offset, b[i].member.header_offset);
    EXPECT_EQ(a[i].member.data_offset, b[i].member.data_offset);
    EXPECT_EQ(a[i].member.sparse_map, b[i].member.sparse_map);
    EXPECT_EQ(a[i].content, b[i].content) << a[i].member.path;
  }
}

std::string file_bytes(const std::filesystem::path& p) { return test::read_text(p); }

TEST(TarReaderTest, ReadsMembersWrittenByGnuTarInEveryFormat) {
  TempDir dir;
  // "root/" plus 60 + 1 + 60 bytes is 126, too long for the 100-byte name field, so each format
  // must carry it its own way. The 150-byte link target exceeds the 100-byte link field.
  std::string long_dir(60, 'd'), long_file(60, 'f');
  std::string long_target(150, 't');
  test::write_file(dir / "root/file.txt", "hello world");
  test::write_file(dir / ("root/" + long_dir + "/" + long_file), "deep");
  test::sh(
      "chmod 640 root/file.txt && touch -d @1600000000 root/file.txt && "
      "ln -s file.txt root/link && ln root/file.txt root/hard && mkfifo root/fifo",
      dir.path());
  // Plain ustar cannot store a link target over 100 bytes, so the long symlink exists only for the
  // GNU and POSIX runs.
  for (std::string format : {"gnu", "posix", "ustar"}) {
    SCOPED_TRACE(format);
    std::string extra;
    if (format != "ustar") {
      test::sh("ln -sfn " + long_target + " root/longlink", dir.path());
    } else {
      test::sh("rm -f root/longlink", dir.path());
    }
    Bytes tar = test::gnu_tar(dir.path(), "--format=" + format, "root");
    auto ways = read_three_ways(dir, tar);
    expect_same(ways[0], ways[1]);
    expect_same(ways[0], ways[2]);
    auto m = by_path(ways[0]);

    // A directory may be listed with or without its trailing slash, depending on the format.
    ASSERT_TRUE(m.count("root/") || m.count("root"));
    const Read& root = m.count("root/") ? m["root/"] : m["root"];
    EXPECT_EQ(root.member.type, '5');

    const Read& file = m["root/file.txt"];
    EXPECT_EQ(file.member.type, '0');
    EXPECT_EQ(file.content, "hello world");
    EXPECT_EQ(file.member.size, 11u);
    EXPECT_EQ(file.member.real_size, 11u);
    EXPECT_EQ(*file.member.mode & 07777, 0640u);
    EXPECT_EQ(*file.member.mtime, 1600000000);
    EXPECT_EQ(*file.member.uid, 0u);
    // No extension records precede this short name, so the data begins in the block right after
    // the header.
    EXPECT_EQ(file.member.data_offset, file.member.header_offset + 512);
    EXPECT_EQ(std::string(tar.begin() + file.member.data_offset,
                          tar.begin() + file.member.data_offset + 11),
              "hello world");

    EXPECT_EQ(m["root/link"].member.type, '2');
    EXPECT_EQ(m["root/link"].member.link_name, "file.txt");
    EXPECT_EQ(m["root/hard"].member.type, '1');
    // A hard link stores its target's archive path and carries no data.
    EXPECT_EQ(m["root/hard"].member.link_name, "root/file.txt");
    EXPECT_EQ(m["root/hard"].member.size, 0u);
    EXPECT_EQ(m["root/fifo"].member.type, '6');

    const Read& deep = m["root/" + long_dir + "/" + long_file];
    EXPECT_EQ(deep.content, "deep");
    if (format != "ustar") {
      EXPECT_EQ(m["root/longlink"].member.link_name, long_target);
      // The extension records belong to the member they precede.
      EXPECT_GT(deep.member.header_offset, deep.member.start_offset);
    } else {
      EXPECT_EQ(deep.member.header_offset, deep.member.start_offset);
    }

    // Members tile the stream: each starts where the previous one ended.
    for (size_t i = 1; i < ways[0].size(); ++i)
      EXPECT_EQ(ways[0][i].member.start_offset, ways[0][i - 1].member.end_offset);
  }
}

TEST(TarReaderTest, ExpandsSparseMembersOfEveryGnuForm) {
  TempDir dir;
  // "two": data, a hole, data, a trailing hole. "many": 30 separate data
  // blocks, more than the four slots of a GNU header.
  test::sh(
      "truncate -s 300000 two && printf head | dd of=two conv=notrunc 2>/dev/null && "
      "printf middle | dd of=two bs=1 seek=100000 conv=notrunc 2>/dev/null && "
      "truncate -s 500000 many && for i in $(seq 0 29); do "
      "printf x$i | dd of=many bs=1 seek=$((i*16384+7)) conv=notrunc 2>/dev/null; done",
      dir.path());
  // `two` has data at offsets 0 and 100000 and ends in a hole; `many` has 30 short writes 16384
  // bytes apart. Thirty regions exceed a GNU header's four slots, so extension blocks or longer
  // maps are needed.
  const std::string two = file_bytes(dir / "two"), many = file_bytes(dir / "many");
  for (std::string args :
       {"--format=gnu", "--format=posix --sparse-version=0.0",
        "--format=posix --sparse-version=0.1", "--format=posix --sparse-version=1.0"}) {
    SCOPED_TRACE(args);
    Bytes tar = test::gnu_tar(dir.path(), "-S " + args, "two many");
    auto ways = read_three_ways(dir, tar);
    expect_same(ways[0], ways[1]);
    expect_same(ways[0], ways[2]);
    auto m = by_path(ways[0]);
    ASSERT_EQ(m.size(), 2u);
    for (auto& [name, expected] : {std::pair{"two", two}, std::pair{"many", many}}) {
      const TarMember& mem = m[name].member;
      EXPECT_TRUE(mem.sparse);
      EXPECT_EQ(mem.real_size, expected.size());
      EXPECT_EQ(m[name].content, expected);
      uint64_t stored = 0;
      for (const auto& r : mem.sparse_map) stored += r.length;
      // A member's stored size counts its data regions plus the bytes of any map kept in the data
      // area, as sparse version 1.0 does.
      EXPECT_EQ(stored + mem.sparse_map_size, mem.size);
      // The holes must not be stored, so the archived size stays well below the file's size.
      EXPECT_LT(mem.size, expected.size() / 4);
    }
    EXPECT_EQ(m["many"].member.sparse_map.size(), 30u);
    EXPECT_EQ(m["two"].member.sparse_map.front().offset, 0u);
  }
}

// Through a pipe, the reader must consume the 100000 bytes of `a`, which are never read, and the
// 690 unread bytes of `c` by reading past them, since it cannot seek.
TEST(TarReaderTest, DescriptorReaderSkipsUnwantedDataAndReadsTheRest) {
  TempDir dir;
  test::write_file(dir / "a", std::string(100000, 'a'));
  test::write_file(dir / "b", "bee");
  test::write_file(dir / "c", std::string(700, 'c'));
  Bytes tar = test::gnu_tar(dir.path(), "--format=gnu", "a b c");
  auto got = through_pipe(dir, tar, [](int fd) {
    TarReader reader(fd);
    std::vector<std::string> out;
    while (auto m = reader.next()) {
      if (m->path == "b") {
        out.push_back(test::to_string(reader.read_data()));
      } else if (m->path == "c") {
        char buf[10];
        EXPECT_EQ(reader.read_data(buf, sizeof buf), 10u);  // partly read, rest skipped
        out.push_back(std::string(buf, 10));
      } else {
        out.push_back(m->path);
      }
    }
    return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "bee", std::string(10, 'c')}));
}

TEST(TarReaderTest, KeepsExtendedAttributeRecordsRaw) {
  TempDir dir;
  test::write_file(dir / "f", "x");
  // The binary value includes a NUL byte, which must survive as raw bytes.
  test::sh("setfattr -n user.k -v v f && setfattr -n user.bin -v 0x00ff01 f", dir.path());
  Bytes tar = test::gnu_tar(dir.path(), "--format=posix --xattrs", "f");
  auto r = read_memory(tar);
  ASSERT_EQ(r.size(), 1u);
  auto x = r[0].member.xattrs;
  // Attribute order is not checked, so the pairs are sorted first.
  std::sort(x.begin(), x.end());
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0], (std::pair<std::string, std::string>{"user.bin", std::string("\0\xff\x01", 3)}));
  EXPECT_EQ(x[1], (std::pair<std::string, std::string>{"user.k", "v"}));
}

TEST(TarReaderTest, ReadsBase256AndNegativeFieldsFromGnuTar) {
  TempDir dir;
  test::write_file(dir / "old", "o");
  test::sh("touch -d @-315619200 old", dir.path());
  // A uid of 3000000 exceeds 2^21 - 1 and a negative mtime has no octal form, so GNU tar writes
  // both fields in base-256.
  Bytes tar = test::gnu_tar(dir.path(), "--format=gnu --owner=someone:3000000", "old");
  auto r = read_memory(tar);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*r[0].member.uid, 3000000u);
  EXPECT_EQ(*r[0].member.mtime, -315619200);
}

TEST(TarReaderTest, AcceptsSignedChecksumsAndRejectsCorruptHeaders) {
  Bytes tar;
  test::append_raw(tar, test::raw("caf\xe9", '0', "x"));
  test::end_archive(tar);
  // Rewrite the checksum as the signed sum, as some old writers did.
  std::memset(tar.data() + 148, ' ', 8);
  int sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<int8_t>(tar[i]);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  std::memcpy(tar.data() + 148, buf, 7);
  auto r = read_memory(tar);
  ASSERT_EQ(r.size(), 1u);
  // The path shown is lossy UTF-8, while `raw_path` keeps the original bytes.
  EXPECT_EQ(r[0].member.path, "caf\xEF\xBF\xBD");
  EXPECT_EQ(r[0].member.raw_path, "caf\xe9");

  // Byte 10 lies in the name's zero padding, so flipping it changes both the signed and the
  // unsigned sum.
  tar[10] ^= 1;
  try {
    read_memory(tar);
    FAIL() << "corrupt header accepted";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(e.message(), "archive header checksum mismatch");
  }
}

TEST(TarReaderTest, EndsAtAZeroBlockOrWhereTheLastMemberEnds) {
  TempDir dir;
  test::write_file(dir / "a", "aaa");
  test::write_file(dir / "b", std::string(512, 'b'));
  Bytes tar = test::gnu_tar(dir.path(), "--format=gnu", "a b");
  auto full = read_memory(tar);
  ASSERT_EQ(full.size(), 2u);
  // Without the end-of-archive blocks (a restored primary payload).
  Bytes bare(tar.begin(), tar.begin() + static_cast<long>(full[1].member.end_offset));
  auto ways = read_three_ways(dir, bare);
  for (const auto& w : ways) expect_same(full, w);
  // Members after a zero block are not read.
  Bytes early = tar;
  // `b` is exactly 512 bytes, so its header starts one data block after `a`'s; zeroing that header
  // makes it look like the end of the archive.
  std::fill(early.begin() + static_cast<long>(full[1].member.start_offset),
            early.begin() + static_cast<long>(full[1].member.start_offset) + 512, 0);
  EXPECT_EQ(read_memory(early).size(), 1u);
  // An empty stream has no members.
  EXPECT_TRUE(read_memory(Bytes{}).empty());
}

TEST(TarReaderTest, MalformedStreamsFailCleanly) {
  TempDir dir;
  test::write_file(dir / "f", std::string(1000, 'f'));
  test::sh(
      "truncate -s 200000 sp && printf data | dd of=sp bs=1 seek=150000 conv=notrunc "
      "2>/dev/null",
      dir.path());
  Bytes plain = test::gnu_tar(dir.path(), "--format=gnu", "f");
  Bytes gnu_sparse = test::gnu_tar(dir.path(), "--format=gnu -S", "sp");
  Bytes pax1 = test::gnu_tar(dir.path(), "--format=posix --sparse-version=1.0 -S", "sp");

  struct Case {
    const char* what;
    Bytes tar;
  };
  std::vector<Case> cases;
  // 300 bytes stop inside the header; 1000 bytes stop 24 bytes short of the 1000 data bytes.
  cases.push_back({"header cut short", Bytes(plain.begin(), plain.begin() + 300)});
  cases.push_back({"data cut short", Bytes(plain.begin(), plain.begin() + 1000)});
  {
    Bytes t = plain;
    // The size field is 8 GiB minus one while the whole stream is a few KiB.
    test::put_octal(t, 0, 124, 12, 077777777777);  // 8 GiB in a 10 KiB stream
    test::fix_checksum(t, 0);
    cases.push_back({"absurd size", t});
  }
  {
    Bytes t = plain;
    // The base-256 marker followed by all ones gives a size that would overflow the offsets
    // computed from it.
    std::memcpy(t.data() + 124, "\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12);
    test::fix_checksum(t, 0);
    cases.push_back({"size overflowing the offsets", t});
  }
  {
    Bytes t = plain;
    test::put_field(t, 0, 124, 12, "12x");
    test::fix_checksum(t, 0);
    cases.push_back({"unreadable size", t});
  }
  {
    Bytes t;
    test::append_raw(t, test::raw("././@LongLink", 'L', "name"));
    test::end_archive(t);
    cases.push_back({"long name without a member", t});
  }
  {
    Bytes t;
    test::append_pax(t, {{"size", "12x"}});
    test::append_raw(t, test::raw("f", '0', "x"));
    test::end_archive(t);
    cases.push_back({"unreadable pax size", t});
  }
  {
    Bytes t = gnu_sparse;
    // Offset 483 is the GNU real-size field. A real size of 1000 leaves the data region at 147456
    // lying past the file's end.
    test::put_octal(t, 0, 483, 12, 1000);  // the data region lies at 147456
    test::fix_checksum(t, 0);
    cases.push_back({"sparse region past the real size", t});
  }
  {
    Bytes t = gnu_sparse;
    // Sparse slots start at 386 and take 24 bytes each, 12 for offset and 12 for length, so this
    // is the second slot's length field.
    test::put_octal(t, 0, 386 + 24 + 12, 12, 999999);  // second slot longer than the data
    test::fix_checksum(t, 0);
    cases.push_back({"sparse map larger than the data", t});
  }
  {
    // The 1.0 map leads the data of the second member (after the x record).
    TarReader probe(pax1);
    auto m = probe.next();
    ASSERT_TRUE(m);
    Bytes t = pax1;
    std::memcpy(t.data() + m->data_offset, "99999999999999\n", 15);
    cases.push_back({"sparse map claiming more regions than present", t});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case must fail the same way whether read from memory, a regular file or a pipe.
    for (int way = 0; way < 3; ++way) {
      try {
        if (way == 0) {
          read_memory(c.tar);
        } else if (way == 1) {
          auto path = dir / "broken.tar";
          test::write_file(path, test::to_string(c.tar));
          UniqueFd fd = open_or_throw(path, O_RDONLY);
          read_fd(fd.get());
        } else {
          through_pipe(dir, c.tar, [](int fd) { return read_fd(fd); });
        }
        // Reached only when no error is thrown, which fails the case.
        ADD_FAILURE() << "accepted, way " << way;
      } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidData) << e.what();
      }
    }
  }
}

TEST(TarReaderTest, BoundsTheExpandedContentOfSparseMembers) {
  TempDir dir;
  test::sh("truncate -s 1G huge && printf z | dd of=huge bs=1 seek=4096 conv=notrunc 2>/dev/null",
           dir.path());
  Bytes tar = test::gnu_tar(dir.path(), "--format=gnu -S", "huge");
  // The 1 GiB file holds one data byte, so the archive stays small.
  ASSERT_LT(tar.size(), 100000u);
  TarReader reader(tar);
  auto m = reader.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->real_size, 1u << 30);
  // The expanded size, 1 GiB, exceeds the 1 MiB limit, so reading the whole content must fail
  // rather than allocate.
  EXPECT_THROW(reader.read_content(1 << 20), CoreError);
  // Sequential expansion needs no buffer of the real size.
  std::vector<uint8_t> buf(1 << 16);
  uint64_t total = 0, nonzero = 0;
  // `read_expanded` fills the buffer from the member's current position and returns 0 once all
  // `real_size` bytes are out.
  while (size_t n = reader.read_expanded(buf.data(), buf.size())) {
    for (size_t i = 0; i < n; ++i) nonzero += buf[i] != 0;
    // Picks the chunk that holds offset 4096; with 65536-byte chunks this is the first, so index
    // 4096 in it.
    if (total <= 4096 && 4096 < total + n) {
      EXPECT_EQ(buf[4096 - total], 'z');
    }
    total += n;
  }
  EXPECT_EQ(total, 1u << 30);
  EXPECT_EQ(nonzero, 1u);
}

TEST(TarReaderTest, ExtensionRecordsApplyToTheirMembersOnly) {
  Bytes tar;
  // The record "11 mtime=5\n" is 2 + 1 + 7 + 1 = 11 bytes. As a global record ('g') it applies to
  // every later member.
  auto global = test::raw("g", 'g', "11 mtime=5\n");
  test::append_raw(tar, global);
  auto a = test::raw("a", '0', "");
  a.mtime = 7;
  test::append_raw(tar, a);
  // Both a GNU long name and a PAX path precede `b`; the PAX path must win.
  test::append_raw(tar, test::raw("././@LongLink", 'L', "from-gnu"));
  test::append_pax(tar, {{"path", "from-pax"}, {"size", "3"}, {"mtime", "-1.5"}});
  auto b = test::raw("short", '0', "abc");
  test::append_raw(tar, b);
  // `tar.size() - 1024` is `b`'s header, one block before its single data block. Zeroing its size
  // shows that the PAX size of 3 is the one used.
  test::put_octal(tar, tar.size() - 1024, 124, 12, 0);  // header size 0: the record rules
  test::fix_checksum(tar, tar.size() - 1024);
  // The 'K' record gives the next member's link name, replacing "short-target" in its header.
  test::append_raw(tar, test::raw("././@LongLink", 'K', std::string(150, 'k')));
  test::append_raw(tar, test::raw("c", '2', "", "short-target"));
  test::end_archive(tar);

  auto r = read_memory(tar);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].member.path, "a");
  EXPECT_EQ(*r[0].member.mtime, 5);  // the global record wins over the header
  EXPECT_EQ(r[1].member.path, "from-pax");
  EXPECT_EQ(r[1].content, "abc");
  // The PAX mtime -1.5 reads as -2, rounded down and not toward zero.
  EXPECT_EQ(*r[1].member.mtime, -2);
  // Four blocks lie between `b`'s start and its header: the 'L' header and its data, then the 'x'
  // header and its data.
  EXPECT_EQ(r[1].member.header_offset - r[1].member.start_offset, 4u * 512);
  EXPECT_EQ(r[2].member.path, "c");
  EXPECT_EQ(*r[2].member.mtime, 5);
  EXPECT_EQ(r[2].member.link_name, std::string(150, 'k'));
}

TEST(TarReaderTest, DamagedStreamsNeverCrashOrOverAllocate) {
  TempDir dir;
  test::write_file(dir / (std::string(130, 'l') + ".txt"), "long");
  test::write_file(dir / "f", "x");
  test::sh(
      "setfattr -n user.k -v v f && truncate -s 90000 sp && "
      "printf a | dd of=sp bs=1 seek=70000 conv=notrunc 2>/dev/null && ln -s f s",
      dir.path());
  std::vector<Bytes> seeds = {
      test::gnu_tar(dir.path(), "--format=gnu -S", "."),
      test::gnu_tar(dir.path(), "--format=posix --xattrs -S --sparse-version=1.0", "."),
      test::gnu_tar(dir.path(), "--format=posix -S --sparse-version=0.1", "sp"),
  };
  uint32_t state = 12345;
  // The low bits of this power-of-two LCG repeat quickly, so they are dropped by shifting.
  auto rnd = [&] { return state = state * 1103515245u + 12345u, state >> 8; };
  int errors = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes t = seeds[static_cast<size_t>(i) % seeds.size()];
    // Damage is limited to the first eight blocks, where the headers lie.
    size_t end = std::min<size_t>(t.size(), 8 * 512);
    // Headers are found before damage, so their checksums can be recomputed afterwards even if the
    // damage hits the checksum or the first byte.
    std::vector<size_t> headers;  // blocks that are headers before the damage
    for (size_t h = 0; h + 512 <= end; h += 512) {
      TarBlock b;
      std::copy(t.begin() + static_cast<long>(h), t.begin() + static_cast<long>(h + 512),
                b.begin());
      if (b[0] != 0 && checksum_valid(b)) headers.push_back(h);
    }
    for (int k = 0; k < 1 + static_cast<int>(rnd() % 4); ++k) {
      size_t at = rnd() % end;
      // A third of the writes put an octal digit, so numeric fields often stay parseable but take
      // wrong values.
      t[at] = static_cast<uint8_t>(rnd() % 3 == 0 ? '0' + rnd() % 10 : rnd());
    }
    // Mostly keep the checksums right so the damage reaches the parsers.
    if (i % 4 != 0) {
      for (size_t h : headers) test::fix_checksum(t, h);
    }
    try {
      TarReader reader(t);
      while (reader.next()) reader.read_content(1 << 20);
    } catch (const CoreError& e) {
      // Any exception other than `CoreError` escapes and fails the test.
      EXPECT_EQ(e.kind(), ErrorKind::InvalidData) << e.what();
      ++errors;
    }
  }
  // Ensures the damage actually reaches the error paths, rather than all 3000 runs parsing
  // cleanly.
  EXPECT_GT(errors, 100);
}

}  // namespace
}  // namespace zu
