// Header encoding: exact bytes of numeric fields, checksum, names, PAX
// record lengths and long-name members.
#include "zu/tar_header.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "zu/error.h"
#include "zu/utf8.h"

namespace zu {
namespace {

// Returns the raw bytes of field `f`, NULs and padding included, so tests can compare a field's
// exact encoding rather than its decoded text.
std::string field_bytes(const TarBlock& h, TarField f) {
  return std::string(reinterpret_cast<const char*>(h.data() + f.offset), f.length);
}

// Views the string's bytes without copying, so the string must outlive the returned span.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each case sets a field and checks both the exact stored bytes and that decoding gives the value
// back.
TEST(TarHeader, NumericFieldsSwitchToBase256AtTheOctalLimit) {
  struct Case {
    TarField field;
    uint64_t value;
    std::string expected;
  };
  // Eleven octal digits hold at most 8^11 - 1 = 2^33 - 1, so 2^33 is the first size that needs
  // base-256: a leading 0x80 marker, then the value big-endian in the remaining bytes, which puts
  // 0x02 at index 7. The 8-byte uid field holds seven digits, so its limit is 2^21.
  const Case cases[] = {
      {kTarSize, 0, std::string("00000000000\0", 12)},
      {kTarSize, (uint64_t{1} << 33) - 1, std::string("77777777777\0", 12)},
      {kTarSize, uint64_t{1} << 33, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)},
      {kTarUid, (uint64_t{1} << 21) - 1, std::string("7777777\0", 8)},
      {kTarUid, uint64_t{1} << 21, std::string("\x80\0\0\0\0\x20\0\0", 8)},
      {kTarMode, 0100644, std::string("0100644\0", 8)},
  };
  for (const auto& c : cases) {
    TarBlock h = gnu_header();
    set_numeric(h, c.field, c.value);
    EXPECT_EQ(field_bytes(h, c.field), c.expected) << c.value;
    EXPECT_EQ(get_numeric(h, c.field), c.value) << c.value;
  }
}

// Surrounding spaces are tolerated ("  644 " reads as octal 644). A non-octal character, whether
// 'x' or the digit 9, makes the field unreadable, and so does a base-256 field whose sign bit
// marks it negative.
TEST(TarHeader, NumericDecodingRejectsGarbage) {
  TarBlock h{};
  EXPECT_EQ(get_numeric(h, kTarSize), std::nullopt);  // empty field
  set_raw_text(h, kTarSize, "  644 ");
  EXPECT_EQ(get_numeric(h, kTarSize), 0644u);
  set_raw_text(h, kTarSize, "12x");
  EXPECT_EQ(get_numeric(h, kTarSize), std::nullopt);
  set_raw_text(h, kTarSize, "19");
  EXPECT_EQ(get_numeric(h, kTarSize), std::nullopt);
  h[kTarSize.offset] = 0xFF;  // negative base-256
  EXPECT_EQ(get_numeric(h, kTarSize), std::nullopt);
}

// The 1024 bytes are one header block plus "hello" padded with zeros to a full block.
TEST(TarHeader, DataMemberHeaderBytes) {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  EXPECT_EQ(append_data_member(sink, "a.txt", as_bytes("hello"), 0644), 1024u);
  ASSERT_EQ(out.size(), 1024u);
  TarBlock h;
  std::copy_n(out.begin(), 512, h.begin());
  // Any field not put below is expected to be all zero bytes, so uid, gid and the owner names must
  // stay empty rather than hold zero digits.
  TarBlock expected{};
  auto put = [&](size_t off, std::string_view s) { std::copy(s.begin(), s.end(), expected.begin() + off); };
  put(0, "a.txt");
  put(100, std::string_view("0000644\0", 8));
  put(124, std::string_view("00000000005\0", 12));
  put(136, std::string_view("00000000000\0", 12));
  put(148, std::string_view("0005341\0", 8));  // unsigned sum 2785
  // The GNU magic is "ustar" followed by two spaces and a NUL, in place of the POSIX magic and
  // version.
  put(257, std::string_view("ustar  \0", 8));
  EXPECT_EQ(h, expected);
  EXPECT_TRUE(checksum_valid(h));
  EXPECT_EQ(std::string(out.begin() + 512, out.begin() + 517), "hello");
  EXPECT_TRUE(std::all_of(out.begin() + 517, out.end(), [](uint8_t b) { return b == 0; }));

  // Flipping one bit of the name changes the byte sum, so the stored checksum no longer matches.
  h[0] ^= 1;
  EXPECT_FALSE(checksum_valid(h));
}

// An empty `error` means the name must be stored as `stored`; otherwise `set_path` must throw an
// Io error with exactly that text. The fresh header has no path yet, so each message ends at "for
// ".
TEST(TarHeader, PathRulesAndErrors) {
  struct Case {
    std::string name;
    std::string stored;  // empty: an error whose text starts with `error`
    std::string error;
  };
  // A 100-byte name fills the field exactly. "." components and doubled slashes are dropped while
  // a trailing slash is kept, but a name made only of "./" is stored unchanged.
  const Case cases[] = {
      {std::string(100, 'a'), std::string(100, 'a'), ""},
      {"./a//b/./c/", "a/b/c/", ""},
      {"./", "./", ""},
      {std::string(101, 'a'), "", "provided value is too long when setting path for "},
      {"/etc/passwd", "", "paths in archives must be relative when setting path for "},
      {"a/../b", "", "paths in archives must not have `..` when setting path for "},
      {"", "", "paths in archives must have at least one component when setting path for "},
      {std::string("a\0b", 3), "", "provided value contains a nul byte when setting path for "},
  };
  for (const auto& c : cases) {
    TarBlock h = gnu_header();
    if (c.error.empty()) {
      set_path(h, c.name);
      EXPECT_EQ(get_text(h, kTarName), c.stored);
    } else {
      try {
        set_path(h, c.name);
        ADD_FAILURE() << "accepted " << c.name;
      } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(e.message(), c.error);
      }
    }
  }

  // Link names follow other rules than paths: ".." is allowed and the text is not normalised. The
  // 6 bytes of "../up/" plus 94 make exactly 100, the field's size.
  TarBlock h = gnu_header();
  set_path(h, "link");
  set_link_name(h, "../up/" + std::string(94, 'x'));  // exactly 100 bytes, stored as given
  EXPECT_EQ(get_text(h, kTarLinkname).size(), 100u);
  try {
    set_link_name(h, std::string(101, 'x'));
    ADD_FAILURE();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(e.message(), "provided value is too long when setting link name for link");
  }
}

// A record is "LEN key=value\n", so its length is the key and value bytes plus 3 plus the digits
// of LEN itself. A body of 5 gives 8 + 1 = 9, but a body of 6 gives 9, which grows to 10 and so
// needs two digits: 11. Likewise 95 gives 98 + 2 = 100, which needs three digits: 101.
TEST(TarHeader, PaxRecordLengthCountsItsOwnDigits) {
  // key + value lengths -> record length, around the 1/2 and 2/3 digit steps.
  const std::pair<uint64_t, uint64_t> cases[] = {{5, 9}, {6, 11}, {94, 99}, {95, 101}, {20, 25}};
  for (auto [body, length] : cases) {
    // The key takes body - 1 bytes and the value "v" the last one.
    EXPECT_EQ(pax_record_length(body - 1, 1), length) << body;
    std::vector<uint8_t> rec;
    std::string key(body - 1, 'k');
    append_pax_record(rec, key, as_bytes("v"));
    EXPECT_EQ(rec.size(), length);
    EXPECT_EQ(std::string(rec.begin(), rec.begin() + static_cast<long>(std::to_string(length).size())),
              std::to_string(length));
  }
  std::vector<uint8_t> rec;
  // The key is 19 bytes and the value 1, the body 20 case above, giving 25.
  append_pax_record(rec, "SCHILY.xattr.user.k", as_bytes("v"));
  EXPECT_EQ(std::string(rec.begin(), rec.end()), "25 SCHILY.xattr.user.k=v\n");

  // A PAX extended header carries the POSIX magic and version, type 'x', a zeroed mode and mtime
  // 0, unlike `gnu_header`.
  TarBlock h = pax_header(25);
  EXPECT_EQ(field_bytes(h, kTarMagic) + field_bytes(h, kTarVersion), std::string("ustar\0" "00", 8));
  EXPECT_EQ(get_type(h), 'x');
  EXPECT_EQ(field_bytes(h, kTarMode), std::string(8, '\0'));
  EXPECT_EQ(get_numeric(h, kTarMtime), 0u);
  EXPECT_TRUE(checksum_valid(h));
}

// The name is 106 bytes, too long for the 100-byte field, so a GNU 'L' member carries it first.
TEST(TarHeader, LongNameMemberPrecedesHeaderThatCannotHoldTheName) {
  // 99 ASCII bytes then a two-byte character straddling the 100-byte cut.
  std::string name = std::string(99, 'n') + "\xC3\xA9" + "/tail";
  std::vector<uint8_t> out;
  VectorSink sink(out);
  uint64_t written = append_data_member(sink, name, as_bytes("x"), 0600);
  write_end_of_archive(sink);
  // Four blocks: the long-link header, its NUL-terminated 107-byte data in one block, then the
  // member's header and its one data block. The end-of-archive blocks are not part of `written`.
  ASSERT_EQ(written, 512u + 512u + 512u + 512u);

  TarBlock link, h;
  std::copy_n(out.begin(), 512, link.begin());
  std::copy_n(out.begin() + 1024, 512, h.begin());
  EXPECT_EQ(get_text(link, kTarName), "././@LongLink");
  EXPECT_EQ(get_type(link), 'L');
  EXPECT_EQ(get_numeric(link, kTarSize), name.size() + 1);
  EXPECT_EQ(get_numeric(link, kTarMode), 0644u);
  EXPECT_TRUE(checksum_valid(link));
  EXPECT_EQ(std::string(out.begin() + 512, out.begin() + 512 + static_cast<long>(name.size()) + 1),
            name + '\0');
  // The field keeps 99 bytes, not 100, because the 100th byte would split the two-byte character.
  EXPECT_EQ(get_text(h, kTarName), std::string(99, 'n'));  // cut back before the character
  EXPECT_TRUE(checksum_valid(h));

  // GNU tar reads the full name back.
  test::TempDir dir;
  std::string tar_path = (dir / "t.tar").string();
  test::write_file(tar_path, std::string(out.begin(), out.end()));
  // Checks the long-name encoding against the system's GNU tar rather than only against this
  // library's own reader.
  auto r = test::run_shell("tar -tf " + tar_path);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, name + "\n");

  // A short name that cannot be stored is an error, not a long-name member.
  std::vector<uint8_t> none;
  VectorSink none_sink(none);
  // The invalid path must be rejected before any bytes reach the sink, so a failed member leaves
  // no partial output.
  EXPECT_THROW(append_data_member(none_sink, "../x", as_bytes("x"), 0600), CoreError);
  EXPECT_TRUE(none.empty());
}

TEST(TarHeader, CopiedUstarHeaderLosesItsOldPrefix) {
  // A ustar header whose name was split into prefix and name.
  TarBlock h = pax_header(0);
  set_type(h, kTarTypeRegular);
  set_numeric(h, kTarMode, 0644);
  set_raw_text(h, kTarUstarPrefix, "old/prefix");
  set_raw_text(h, kTarName, "old-name");
  std::vector<uint8_t> out;
  VectorSink sink(out);
  EXPECT_EQ(write_named_member(sink, h, "new/name", as_bytes("data")), 1024u);
  write_end_of_archive(sink);
  // Reuses `h` to hold the header that was actually written, replacing the template.
  std::copy_n(out.begin(), 512, h.begin());
  EXPECT_EQ(get_text(h, kTarName), "new/name");
  // A stale prefix would be joined in front of the new name by ustar readers, so it must be zeroed
  // entirely.
  EXPECT_EQ(field_bytes(h, kTarUstarPrefix), std::string(155, '\0'));
  EXPECT_EQ(get_numeric(h, kTarSize), 4u);
  EXPECT_TRUE(checksum_valid(h));

  test::TempDir dir;
  test::write_file(dir / "t.tar", std::string(out.begin(), out.end()));
  auto r = test::run_shell("tar -tf " + (dir / "t.tar").string());
  EXPECT_EQ(r.out, "new/name\n") << r.err;
}

// After E0, only A0..BF may follow and after ED only 80..9F, so in the overlong and surrogate
// cases each byte is a separate invalid sequence and gets its own replacement. A truncated
// sequence that starts well counts as one.
TEST(TarHeader, LossyUtf8ReplacesEachInvalidSequenceOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE1\x80" "A", "\xEF\xBF\xBD" "A"},             // truncated 3-byte sequence
      {"\xF0\x90\x80" "A", "\xEF\xBF\xBD" "A"},        // truncated 4-byte sequence
      {"\xE0\x80" "A", "\xEF\xBF\xBD\xEF\xBF\xBD" "A"},  // overlong: two bad bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                 // a real U+FFFD is valid
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    // The input is valid exactly when the lossy conversion leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

TEST(TarHeader, SparseFieldsAndDeviceNumbers) {
  TarBlock h = gnu_header();
  // Three regions fit in the header's four slots, so the fourth slot stays zero and no extension
  // block is flagged. A zero-length region at the real size is stored like any other.
  const SparseRegion slots[] = {{0, 4096}, {8192, 100}, {10000, 0}};
  set_gnu_sparse(h, 10000, slots);
  EXPECT_EQ(get_numeric(h, kTarGnuRealSize), 10000u);
  EXPECT_EQ(get_numeric(h, tar_gnu_sparse_offset_field(1)), 8192u);
  EXPECT_EQ(get_numeric(h, tar_gnu_sparse_length_field(1)), 100u);
  EXPECT_EQ(get_numeric(h, tar_gnu_sparse_offset_field(2)), 10000u);
  EXPECT_EQ(get_numeric(h, tar_gnu_sparse_length_field(2)), 0u);
  EXPECT_EQ(field_bytes(h, tar_gnu_sparse_offset_field(3)), std::string(12, '\0'));
  EXPECT_EQ(h[kTarGnuIsExtended.offset], 0);
  TarBlock ustar = pax_header(0);
  // A ustar-style header has no GNU sparse fields, so setting them must fail.
  EXPECT_THROW(set_gnu_sparse(ustar, 1, slots), CoreError);

  // The pairs straddle the points where glibc's device encoding moves major bits past the low 12
  // and minor bits past the low 8 into the upper part, so the split and rebuild are checked
  // against `makedev` on both sides.
  const std::pair<unsigned, unsigned> devs[] = {{8, 1}, {4095, 255}, {4096, 256}, {0xFFFFF, 0xFFFFF}};
  for (auto [major, minor] : devs) {
    uint64_t rdev = makedev(major, minor);
    EXPECT_EQ(linux_dev_major(rdev), major);
    EXPECT_EQ(linux_dev_minor(rdev), minor);
    EXPECT_EQ(linux_makedev(major, minor), rdev);
  }
}

}  // namespace
}  // namespace zu
