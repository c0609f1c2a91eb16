// Listing lines and the stats and verify reports, from fixed records.
#include "inspect_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "listing.h"

namespace zu::cli {
namespace {

TEST(ListingTest, UtcDatesFromTheDayCount) {
  // Input is seconds since the Unix epoch, shown in UTC to the minute. Seconds are cut off, not
  // rounded, as 59 shows.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00"},
      {59, "1970-01-01 00:00"},
      {951782400, "2000-02-29 00:00"},           // leap day of a 400th year
      {4107542400 - 86400, "2100-02-28 00:00"},  // 2100 is no leap year
      {4107542400, "2100-03-01 00:00"},
      {1709210096, "2024-02-29 12:34"},
      {253402300799, "9999-12-31 23:59"},
      {253402300800, "10000-01-01 00:00"},
      {UINT64_MAX, "584554051223-11-09 07:00"},
  };
  // Years past 9999 simply get more digits, up to the year that UINT64_MAX seconds reaches.
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_utc_minute(seconds), text) << seconds;
}

TEST(ListingTest, RecordsFromHeaders) {
  struct Case {
    char entry_type;
    char expected;
  };
  // Type flags '0', NUL and 'S' list as '-'. The other known flags map to d, l, h, p, c and b, and
  // any other flag, '7' included, gives '?'.
  const Case cases[] = {{'0', '-'}, {'\0', '-'}, {'S', '-'}, {'5', 'd'}, {'2', 'l'}, {'1', 'h'},
                        {'6', 'p'}, {'3', 'c'},  {'4', 'b'}, {'7', '?'}, {'x', '?'}};
  for (const Case& c : cases) {
    TarMember m;
    m.type = c.entry_type;
    EXPECT_EQ(listing_record(m).type, c.expected) << c.entry_type;
  }

  // Unreadable fields and times before 1970 read as 0.
  TarMember m;
  m.path = "p";
  m.mtime = -5;
  EXPECT_EQ(listing_record(m), (ListingRecord{"p", std::nullopt, 0, 0, 0, 0, 0, '-'}));
  m.mode = 0640;
  m.uid = 3;
  m.gid = 4;
  m.mtime = 60;
  m.size = 9;
  m.link_name = "t";
  // The values pass straight through. They show the record's field order: path, link target, size,
  // uid, gid, mtime, mode and type.
  EXPECT_EQ(listing_record(m), (ListingRecord{"p", "t", 9, 3, 4, 60, 0640, '-'}));
}

TEST(ListingTest, LongLines) {
  struct Case {
    ListingRecord record;
    std::string line;
  };
  // Each long line has the type letter and nine permission letters, then uid right-aligned to
  // five, a slash, and gid left-aligned to five. A space, the size right-aligned to ten and the
  // date follow. Wider values just push later columns right, as the third case shows.
  const Case cases[] = {
      {{"a", "b", 0, 1000, 1000, 0, 0777, 'l'},
       "lrwxrwxrwx  1000/1000           0 1970-01-01 00:00 a -> b\n"},
      {{"x/h", "x/f", 0, 0, 0, 0, 0644, 'h'},
       "hrw-r--r--     0/0              0 1970-01-01 00:00 x/h link to x/f\n"},
      // Set-id and sticky bits are not shown; a link target is shown only
      // for links.
      {{"f", "ignored", 12345678901, 1234567, 7654321, 0, 07751, '-'},
       "-rwxr-x--x 1234567/7654321 12345678901 1970-01-01 00:00 f\n"},
      {{"l", std::nullopt, 0, 0, 0, 0, 0, 'l'},
       "l---------     0/0              0 1970-01-01 00:00 l\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_listing_line(c.record, true), c.line);
    // The short form is the path and a newline, whatever the other fields hold.
    EXPECT_EQ(format_listing_line(c.record, false), c.record.path + "\n");
  }
}

// Sets version 1.0, num_data 1 and the given Merkle root. Other fields keep their defaults, which
// print as parity 0 and no signatures.
ZuManifest manifest_with_root(std::string root) {
  ZuManifest m;
  m.version = "1.0";
  m.num_data = 1;
  m.merkle_root = std::move(root);
  return m;
}

TEST(InspectReportTest, VerifyReportMerkleRoot) {
  // These counts appear in the report as files 3, dirs 1 and 42 uncompressed bytes.
  const TarCounts counts{3, 1, 42};
  auto accents = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u00e9";
    return s;
  };
  // A root of up to 16 characters is printed whole. A longer one is cut to 16 and followed by an
  // ellipsis, and an empty one leaves the value blank.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"0123456789abcdef", "0123456789abcdef"},
      {"0123456789abcdefX", "0123456789abcdef\u2026"},
      // Characters, not bytes, are counted.
      {accents(16), accents(16)},
      {accents(17), accents(16) + "\u2026"},
  };
  for (const auto& [root, shown] : cases) {
    EXPECT_EQ(verify_report("a.zu", manifest_with_root(root), counts, false, false),
              "OK  a.zu\n"
              "  manifest version : 1.0\n"
              "  data / parity    : 1 / 0\n"
              "  files restored   : 3\n"
              "  dirs restored    : 1\n"
              "  uncompressed     : 42 bytes\n"
              "  merkle root      : " +
                  shown + "\n" + "  signatures       : none\n");
  }
}

TEST(InspectReportTest, SignatureLines) {
  const Signature one{"ed25519", "KEY1", "SIG1"};
  const Signature two{"ed25519", "KEY2", "SIG2"};
  auto tail = [](const ZuManifest& m, bool trusted, bool verbose) {
    std::string report = verify_report("a", m, TarCounts{}, trusted, verbose);
    return report.substr(report.find("  signatures"));
  };

  // Only the single record: counted once.
  ZuManifest m = manifest_with_root("r");
  m.signature = one;
  // An untrusted check says trust is not enforced. Verbose adds one line per signature with its
  // algorithm and key, but not the signature value.
  EXPECT_EQ(tail(m, false, true),
            "  signatures       : 1 verified (trust not enforced)\n    - ed25519 KEY1\n");
  EXPECT_EQ(signature_count(m), 1u);

  // The list wins over the single copy.
  m.signatures = {one, two};
  EXPECT_EQ(tail(m, true, true),
            "  signatures       : 2 verified, trusted\n    - ed25519 KEY1\n    - ed25519 KEY2\n");
  // Without verbose only the summary line remains.
  EXPECT_EQ(tail(m, true, false), "  signatures       : 2 verified, trusted\n");
  m.signature.reset();
  // Resetting the single record leaves the archive signed, because the list alone is enough.
  EXPECT_TRUE(is_signed(m));
  EXPECT_EQ(signature_count(m), 2u);

  // Shard signatures do not make an archive signed.
  m.signatures.clear();
  m.shard_signatures = {BlockSigSet{0, {one}}};
  EXPECT_FALSE(is_signed(m));
  EXPECT_EQ(tail(m, true, true), "  signatures       : none\n");
}

TEST(InspectReportTest, StatsOfAManifestWithoutSizes) {
  LoadedManifest loaded{manifest_with_root("r"), ContainerKind::Tar, 0};
  // An empty group list shows 0 parity groups, and with no uncompressed sizes the total is 0
  // bytes.
  loaded.manifest.groups = std::vector<GroupMeta>{};
  loaded.manifest.signature = Signature{"ed25519", "K", "S"};
  EXPECT_EQ(stats_text("p", loaded),
            "Archive  p\n"
            "  version         : 1.0\n"
            "  data / parity   : 1 / 0\n"
            "  parity groups   : 0\n"
            "  compressed      : 0 bytes\n"
            "  uncompressed    : 0 bytes\n"
            "  inline files    : 0\n"
            "  signed          : yes\n");
  // Keys come out sorted by name with a two-space indent. signature_count is 1, from the single
  // record alone.
  EXPECT_EQ(stats_json(loaded),
            "{\n  \"archive_bytes\": 0,\n  \"compressed_bytes\": 0,\n  \"groups\": 0,\n"
            "  \"inline_files\": 0,\n  \"merkle_root\": \"r\",\n  \"num_data\": 1,\n"
            "  \"num_parity\": 0,\n  \"overhead_percent\": 0,\n  \"payload_bytes\": 0,\n"
            "  \"protection_bytes\": 0,\n  \"signature_count\": 1,\n  \"signed\": true,\n"
            "  \"uncompressed_bytes\": 0,\n  \"version\": \"1.0\"\n}\n");
}

TEST(InspectReportTest, LongStatsTellWhereTheBytesGo) {
  LoadedManifest loaded{manifest_with_root("r"), ContainerKind::Tar, 3};
  loaded.manifest.uncompressed_sizes = {2000};
  loaded.archive_bytes = 3790;
  loaded.payload_bytes = 2000;
  loaded.protection_bytes = 1000;
  const std::string text = stats_text("p", loaded, true);
  // Overhead is (on disk − uncompressed) / uncompressed = (3790 − 2000) / 2000 = 89.5 %, rounded
  // to +90. Payload and protection are printed as given.
  EXPECT_EQ(text.substr(text.find("  on disk")),
            "  on disk         : 3790 bytes\n"
            "  payload         : 2000 bytes (the files as tar stores them)\n"
            "  protection      : 1000 bytes\n"
            "  overhead        : +90 % against the uncompressed stream\n");
  // Rounded to whole per cent either way; smaller archives count below zero.
  loaded.archive_bytes = 989;
  loaded.manifest.compact = true;
  loaded.payload_bytes = 0;
  const std::string compact = stats_text("p", loaded, true);
  // A compact manifest with no payload says that none is inline instead of describing the tar.
  EXPECT_NE(compact.find("  payload         : 0 bytes (compact: none inline)\n"), std::string::npos);
  // (989 − 2000) / 2000 = −50.55 %, which rounds to −51 in both the text and the JSON.
  EXPECT_NE(compact.find("  overhead        : -51 % against the uncompressed stream\n"), std::string::npos);
  EXPECT_NE(stats_json(loaded).find("\"overhead_percent\": -51,"), std::string::npos);
  // Without the option the report is as it always was.
  EXPECT_EQ(stats_text("p", loaded).find("on disk"), std::string::npos);
}

}  // namespace
}  // namespace zu::cli
