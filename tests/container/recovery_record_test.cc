#include "container/recovery_record.h"

#include <isa-l.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/tar_header.h"

namespace zu {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kSector = kRecoverySector;

// Half random, half long runs of a few byte values: compressed and plain
// archive content alike.
Bytes content(size_t n, uint32_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525 + 1013904223;
    v[i] = (i / 65536) % 2 ? static_cast<uint8_t>(seed >> 24) : static_cast<uint8_t>(i / 3000);
  }
  return v;
}

Bytes read_fd(int fd) {
  Bytes out;
  uint8_t buf[65536];
  for (uint64_t at = 0;; at += sizeof buf) {
    const size_t n = pread_full(fd, buf, sizeof buf, at);
    out.insert(out.end(), buf, buf + n);
    if (n < sizeof buf) return out;
  }
}

TempFile file_with(const Bytes& bytes) {
  TempFile f;
  pwrite_all(f.fd(), bytes.data(), bytes.size(), 0);
  return f;
}

// A file of `covered` bytes of content, its record, and a trailer standing
// for the members an archive puts after it.
struct Fixture {
  Bytes file;
  RecoveryRecord rec;
};

const Bytes kTrailer = content(1536, 99);

Fixture make_fixture(uint64_t covered, unsigned percent) {
  TempFile f = file_with(content(covered, static_cast<uint32_t>(covered + percent)));
  const uint64_t end = append_recovery_record(f.fd(), covered, percent);
  pwrite_all(f.fd(), kTrailer.data(), kTrailer.size(), end);
  return {read_fd(f.fd()), recovery_geometry(covered, percent)};
}

// Fixtures are costly enough to build once per geometry.
const Fixture& fixture(uint64_t covered, unsigned percent) {
  static std::map<std::pair<uint64_t, unsigned>, Fixture> made;
  auto key = std::make_pair(covered, percent);
  if (!made.count(key)) made.emplace(key, make_fixture(covered, percent));
  return made.at(key);
}

// 768 sectors, the last one 1536 bytes short. At 5 % Kmax is 242, so 4
// codewords of 192 sectors with 10 recovery sectors each: codeword j holds
// the sectors equal to j modulo 4.
constexpr uint64_t kSmallCovered = 768 * kSector - 1536;
// 513 sectors at 100 %: Kmax 127, 5 codewords of 103, 103, 103, 102, 102
// sectors and as many recovery sectors.
constexpr uint64_t kFullCovered = 2 * 1024 * 1024 + 512;
// 257 sectors at 1 %: 2 codewords of 129 and 128 sectors, 2 recovery sectors each.
constexpr uint64_t kThinCovered = 1024 * 1024 + 512;

void damage_sector(Bytes& file, uint64_t sector, const RecoveryRecord& rec) {
  const uint64_t from = sector * kSector;
  const uint64_t to = std::min(from + kSector, rec.covered_end);
  for (uint64_t i = from; i < to; i += 97) file[i] ^= 0x5a;
}

void damage_range(Bytes& file, uint64_t from, uint64_t size) {
  for (uint64_t i = from; i < from + size; ++i) file[i] = static_cast<uint8_t>(i * 7 + 1);
}

struct Healed {
  HealResult result;
  Bytes out;
};

Healed heal(const Bytes& damaged, const RecoveryRecord& rec) {
  TempFile in = file_with(damaged);
  TempFile out;
  Healed h;
  h.result = heal_file(in.fd(), damaged.size(), rec, out.fd());
  h.out = read_fd(out.fd());
  return h;
}

Bytes slice(const Bytes& v, uint64_t from, uint64_t to) {
  return Bytes(v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(to));
}

// The record `healed` would get written anew over its covered bytes, which
// must be the record it holds.
void expect_record_regenerates(const Bytes& healed, const RecoveryRecord& rec) {
  TempFile f = file_with(slice(healed, 0, rec.covered_end));
  ASSERT_EQ(append_recovery_record(f.fd(), rec.covered_end, rec.percent), rec.member_end);
  EXPECT_TRUE(read_fd(f.fd()) == slice(healed, 0, rec.member_end));
}

std::optional<RecoveryRecord> find_in(const Bytes& file) {
  TempFile f = file_with(file);
  return find_recovery_record(f.fd(), file.size());
}

DamageMap check_of(const Bytes& file, const RecoveryRecord& rec) {
  TempFile f = file_with(file);
  return check_sectors(f.fd(), rec);
}

TEST(RecoveryRecordTest, CleanRecordIsFoundCheckedAndDeterministic) {
  struct Case {
    uint64_t covered;
    unsigned percent;
    uint64_t covered_sectors;
    uint64_t recovery_sectors;
  };
  const Case cases[] = {
      {kSmallCovered, 5, 768, 40},
      {kFullCovered, 100, 513, 513},
      {kThinCovered, 1, 257, 4},
      {512, 50, 1, 1},  // one partial sector
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.covered) + " at " + std::to_string(c.percent) + "%");
    const Fixture& fx = fixture(c.covered, c.percent);
    const RecoveryRecord& rec = fx.rec;
    EXPECT_EQ(rec.covered_sectors, c.covered_sectors);
    EXPECT_EQ(rec.recovery_sectors, c.recovery_sectors);
    EXPECT_EQ(rec.table_a % kSector, 0u);
    EXPECT_EQ(rec.recovery_offset % kSector, 0u);
    EXPECT_EQ(rec.member_end, fx.file.size() - kTrailer.size());

    // A plain tar member: header at covered_end, then data_size bytes.
    TarBlock h;
    std::memcpy(h.data(), &fx.file[c.covered], h.size());
    EXPECT_EQ(get_text(h, kTarName), ".zu/recovery.bin");
    EXPECT_EQ(get_numeric(h, kTarSize), rec.data_size);
    EXPECT_EQ(get_numeric(h, kTarMode), 0600u);
    EXPECT_EQ(c.covered + 512 + rec.data_size, rec.member_end);
    EXPECT_EQ(rec.data_size % 512, 0u);

    EXPECT_EQ(find_in(fx.file), rec);
    EXPECT_TRUE(check_of(fx.file, rec).clean());
    const Healed healed = heal(fx.file, rec);
    EXPECT_EQ(healed.result.healed + healed.result.recovery_healed, 0u);
    EXPECT_EQ(healed.result.table_pages_rewritten, 0u);
    EXPECT_FALSE(healed.result.metadata_rewritten);
    EXPECT_TRUE(healed.out == fx.file);
    expect_record_regenerates(fx.file, rec);
  }
}

// Damage to covered sectors, each case within or past what its codewords
// can rebuild.
TEST(RecoveryRecordTest, HealsCoveredSectorsUpToCapacity) {
  struct Case {
    const char* name;
    uint64_t covered;
    unsigned percent;
    std::vector<uint64_t> sectors;
    std::set<uint64_t> unhealable;
  };
  const auto run = [](uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t i = from; i < to; ++i) v.push_back(i);
    return v;
  };
  // Ten sectors of each of the four codewords, scattered.
  std::vector<uint64_t> scattered;
  for (uint64_t j = 0; j < 4; ++j) {
    for (uint64_t t = 0; t < 10; ++t) scattered.push_back(j + 4 * ((t * 37 + j * 11) % 192));
  }
  std::set<uint64_t> burst41_lost;
  for (uint64_t i = 100; i <= 140; i += 4) burst41_lost.insert(i);
  const Case cases[] = {
      {"scattered, full capacity", kSmallCovered, 5, scattered, {}},
      {"burst of C x M sectors", kSmallCovered, 5, run(100, 140), {}},
      {"burst one past, codeword 0 lost", kSmallCovered, 5, run(100, 141), burst41_lost},
      {"first and partial last sector", kSmallCovered, 5, {0, 767}, {}},
      {"500 of 513 sectors at 100 %", kFullCovered, 100, run(0, 500), {}},
      {"1 %: two per codeword, partial last", kThinCovered, 1, {0, 1, 255, 256}, {}},
      {"1 %: three in codeword 0", kThinCovered, 1, {0, 2, 4, 5}, {0, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture& fx = fixture(c.covered, c.percent);
    Bytes damaged = fx.file;
    for (uint64_t s : c.sectors) damage_sector(damaged, s, fx.rec);

    const DamageMap map = check_of(damaged, fx.rec);
    std::vector<uint64_t> sorted = c.sectors;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(map.covered.bad, sorted);
    EXPECT_TRUE(map.covered.unknown.empty());
    EXPECT_TRUE(map.recovery.empty());

    const Healed h = heal(damaged, fx.rec);
    EXPECT_EQ(h.result.healed, c.sectors.size() - c.unhealable.size());
    EXPECT_EQ(std::set<uint64_t>(h.result.unhealed.begin(), h.result.unhealed.end()),
              c.unhealable);
    EXPECT_TRUE(h.result.recovery_unhealed.empty());
    // Every sector rebuilt to its original bytes, the lost ones left as read.
    Bytes expected = fx.file;
    for (uint64_t s : c.unhealable) {
      const uint64_t from = s * kSector;
      const uint64_t to = std::min(from + kSector, fx.rec.covered_end);
      std::copy(damaged.begin() + from, damaged.begin() + to, expected.begin() + from);
    }
    EXPECT_TRUE(h.out == expected);
    if (c.unhealable.empty()) expect_record_regenerates(h.out, fx.rec);
  }
}

// Damage to the record itself, alone or with covered sectors; each file must
// heal back to the original, trailer included.
TEST(RecoveryRecordTest, ToleratesAndRepairsDamageToTheRecord) {
  struct Case {
    const char* name;
    uint64_t covered;
    unsigned percent;
    std::function<void(Bytes&, const RecoveryRecord&)> damage;
  };
  const auto page_a = [](const RecoveryRecord& r, uint64_t p) { return r.table_a + p * kSector; };
  const auto page_b = [](const RecoveryRecord& r, uint64_t p) { return r.table_b + p * kSector; };
  const Case cases[] = {
      {"table copy A zeroed, data damaged", kSmallCovered, 5,
       [&](Bytes& f, const RecoveryRecord& r) {
         std::fill_n(f.begin() + page_a(r, 0), kSector, 0);
         for (uint64_t s = 300; s < 310; ++s) damage_sector(f, s, r);
       }},
      {"table copy B garbled", kSmallCovered, 5,
       [&](Bytes& f, const RecoveryRecord& r) { damage_range(f, page_b(r, 0) + 100, 7); }},
      {"tar header and first header block", kSmallCovered, 5,
       [](Bytes& f, const RecoveryRecord& r) { damage_range(f, r.covered_end, 1024); }},
      {"second header block and trailer", kSmallCovered, 5,
       [](Bytes& f, const RecoveryRecord& r) {
         damage_range(f, r.tail_header, 512 + kTrailer.size());
       }},
      {"recovery and data sectors of one codeword", kSmallCovered, 5,
       [](Bytes& f, const RecoveryRecord& r) {
         // Recovery rows hold one sector per codeword: 0, 4, 8, ... are codeword 0's.
         for (uint64_t p = 0; p < 5; ++p) {
           damage_range(f, r.recovery_offset + p * 4 * kSector + 10, 3);
         }
         for (uint64_t t = 0; t < 5; ++t) damage_sector(f, 8 * t, r);
       }},
      {"second table page lost in both copies", kFullCovered, 100,
       [&](Bytes& f, const RecoveryRecord& r) {
         std::fill_n(f.begin() + page_a(r, 1), kSector, 0);
         damage_range(f, page_b(r, 1), 64);
         damage_sector(f, 7, r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture& fx = fixture(c.covered, c.percent);
    Bytes damaged = fx.file;
    c.damage(damaged, fx.rec);
    ASSERT_FALSE(damaged == fx.file);

    EXPECT_EQ(find_in(damaged), fx.rec);
    EXPECT_FALSE(check_of(damaged, fx.rec).clean());
    const Healed h = heal(damaged, fx.rec);
    EXPECT_TRUE(h.result.unhealed.empty());
    EXPECT_TRUE(h.result.recovery_unhealed.empty());
    // What follows the member is not the record's to mend.
    EXPECT_TRUE(slice(h.out, fx.rec.member_end, h.out.size()) ==
                slice(damaged, fx.rec.member_end, damaged.size()));
    EXPECT_TRUE(slice(h.out, 0, fx.rec.member_end) == slice(fx.file, 0, fx.rec.member_end));
    EXPECT_TRUE(check_of(h.out, fx.rec).clean());
  }
}

TEST(RecoveryRecordTest, SectorsOfALostTablePageAreIntactOnlyWhereTheirCodewordHoldsTogether) {
  // At 100 % the first page describes every covered sector and most
  // recovery sectors: losing it in both copies leaves their state unknown.
  // Taken as read, four of the five codewords hold together, so their
  // sectors were intact; the one holding the damaged sector does not, and
  // is left as read, never guessed at.
  const Fixture& fx = fixture(kFullCovered, 100);
  Bytes damaged = fx.file;
  damage_range(damaged, fx.rec.table_a + 8, 4);
  damage_range(damaged, fx.rec.table_b + 8, 4);
  damage_sector(damaged, 3, fx.rec);

  const DamageMap map = check_of(damaged, fx.rec);
  EXPECT_TRUE(map.covered.bad.empty());
  EXPECT_EQ(map.covered.unknown.size(), 513u);
  EXPECT_EQ(map.table_pages_a, std::vector<uint64_t>{0});
  EXPECT_EQ(map.table_pages_b, std::vector<uint64_t>{0});

  const Healed h = heal(damaged, fx.rec);
  // 513 sectors in codewords of at most 127: five, sector s in codeword s mod 5.
  std::vector<uint64_t> codeword_of_3;
  for (uint64_t s = 3; s < 513; s += 5) codeword_of_3.push_back(s);
  EXPECT_EQ(h.result.healed, 0u);
  EXPECT_EQ(h.result.unhealed, codeword_of_3);
  EXPECT_EQ(h.result.table_pages_rewritten, 0u);
  EXPECT_TRUE(h.out == damaged);
}

TEST(RecoveryRecordTest, UnknownSectorsMakeUpForTooManyErasuresWhenTheChecksumsAgree) {
  // 4,000 sectors at 10 %: 18 codewords of 222 or 223 data sectors and 23
  // recovery sectors, codeword j taking sectors j, j + 18, ...; recovery
  // row p holds codeword j's sector p at 18 p + j. The table's fourth page
  // (entries 3,069 to 4,091) covers sectors 3,069 to 3,999 and recovery
  // sectors 0 to 91.
  const Fixture& fx = fixture(4000 * kSector, 10);
  ASSERT_EQ(fx.rec.covered_sectors, 4000u);
  ASSERT_GE(fx.rec.table_pages, 5u);
  Bytes damaged = fx.file;
  damage_range(damaged, fx.rec.table_a + 3 * kSector + 100, 8);
  damage_range(damaged, fx.rec.table_b + 3 * kSector + 100, 8);
  // Codeword 0: two sectors known bad, and one of its unknown recovery
  // sectors (row 5) damaged too, so that taking every unknown sector as
  // read does not hold together, while counting them all as lost leaves
  // 60 erasures against 23 recovery sectors.
  damage_sector(damaged, 0, fx.rec);
  damage_sector(damaged, 18, fx.rec);
  damage_range(damaged, fx.rec.recovery_offset + 5 * 18 * kSector + 10, 64);

  const Healed h = heal(damaged, fx.rec);
  EXPECT_TRUE(h.result.unhealed.empty());
  EXPECT_TRUE(h.result.recovery_unhealed.empty());
  EXPECT_TRUE(slice(h.out, 0, fx.rec.member_end) == slice(fx.file, 0, fx.rec.member_end));
}

// Writes a header block whose CRC is right for whatever fields it holds.
void put_header(Bytes& f, uint64_t at, const std::function<void(uint8_t*)>& edit) {
  uint8_t* b = &f[at];
  edit(b);
  const uint32_t crc = ~crc32_iscsi(b, 508, ~0u);
  std::memcpy(b + 508, &crc, 4);
}

void put64_at(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }  // little-endian host

TEST(RecoveryRecordTest, RefusesHeadersThatDoNotFitTheirPlace) {
  const Fixture& fx = fixture(kSmallCovered, 5);
  const RecoveryRecord& rec = fx.rec;
  struct Case {
    const char* name;
    std::function<void(uint8_t*)> edit;
  };
  const Case cases[] = {
      {"covered end of 2^60", [](uint8_t* b) { put64_at(b + 16, uint64_t{1} << 60); }},
      {"covered end of 2^64 - 512", [](uint8_t* b) { put64_at(b + 16, ~uint64_t{511}); }},
      {"recovery count off by one",
       [&](uint8_t* b) { put64_at(b + 40, rec.recovery_sectors + 1); }},
      {"data size past the file", [&](uint8_t* b) { put64_at(b + 56, uint64_t{1} << 40); }},
      {"percent 0", [](uint8_t* b) { std::memset(b + 24, 0, 4); }},
      {"percent 101", [](uint8_t* b) { b[24] = 101; }},
      {"covered end one block on", [&](uint8_t* b) { put64_at(b + 16, rec.covered_end + 512); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = fx.file;
    put_header(f, rec.data_offset, c.edit);
    put_header(f, rec.tail_header, c.edit);
    EXPECT_EQ(find_in(f), std::nullopt);
  }
  // A record inside the covered bytes (an archive stored in an archive)
  // sits where its own numbers do not point.
  const Fixture& inner = fixture(kThinCovered, 1);
  Bytes nested = slice(fx.file, 0, rec.member_end);
  std::copy(inner.file.begin(), inner.file.begin() + inner.rec.member_end, nested.begin() + 4096);
  damage_range(nested, rec.data_offset, 512);
  damage_range(nested, rec.tail_header, 512);
  EXPECT_EQ(find_in(nested), std::nullopt);
  EXPECT_EQ(find_in(Bytes(8192, 0)), std::nullopt);
  EXPECT_EQ(find_in(Bytes()), std::nullopt);
}

TEST(RecoveryRecordTest, RejectsBadArguments) {
  const auto kind_of = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const CoreError& e) {
      return e.kind();
    }
    return ErrorKind::Plain;
  };
  TempFile f = file_with(content(8192, 1));
  for (auto [covered, percent] : {std::pair<uint64_t, unsigned>{0, 5}, {1000, 5}, {4096, 0},
                                  {4096, 101}, {kMaxRecoveryCovered + 512, 5}}) {
    SCOPED_TRACE(std::to_string(covered) + " at " + std::to_string(percent));
    EXPECT_EQ(kind_of([&] { append_recovery_record(f.fd(), covered, percent); }),
              ErrorKind::InvalidData);
  }
  // The file ends before the area it is asked to protect.
  EXPECT_EQ(kind_of([&] { append_recovery_record(f.fd(), 16384, 5); }), ErrorKind::InvalidData);
  // A file too short for the record it is said to hold.
  const RecoveryRecord rec = recovery_geometry(4096, 5);
  TempFile out;
  EXPECT_EQ(kind_of([&] { heal_file(f.fd(), rec.member_end - 1, rec, out.fd()); }),
            ErrorKind::InvalidData);
}

// Past 64 MiB the sectors fall in two slabs, each with its own codewords,
// recovery sectors and part of the table.
TEST(RecoveryRecordTest, HealsAcrossTheSlabBoundary) {
  const uint64_t covered = kRecoverySlab * kSector + 40 * 1024;
  const Fixture& fx = fixture(covered, 1);
  const RecoveryRecord& rec = fx.rec;
  // A full slab at 1 %: 66 codewords of 248 or 249 sectors, 3 recovery
  // sectors each; the second slab, 10 sectors, one codeword with one.
  EXPECT_EQ(rec.recovery_sectors, 66u * 3 + 1);

  Bytes damaged = fx.file;
  for (uint64_t s = kRecoverySlab - 150; s < kRecoverySlab + 1; ++s) damage_sector(damaged, s, rec);
  // The table page that holds the boundary, in copy A; a second-slab
  // recovery sector is the last entry of the table.
  const uint64_t boundary_page = kRecoverySlab / kTableEntriesPerPage;
  damage_range(damaged, rec.table_a + boundary_page * kSector, 16);
  const DamageMap map = check_of(damaged, rec);
  EXPECT_EQ(map.covered.bad.size(), 151u);
  EXPECT_EQ(map.table_pages_a, std::vector<uint64_t>{boundary_page});

  Healed h = heal(damaged, rec);
  EXPECT_EQ(h.result.healed, 151u);
  EXPECT_TRUE(h.result.unhealed.empty());
  EXPECT_TRUE(h.out == fx.file);

  // Two sectors of the one second-slab codeword are more than it can take.
  damaged = fx.file;
  damage_sector(damaged, kRecoverySlab + 2, rec);
  damage_sector(damaged, kRecoverySlab + 9, rec);
  damage_sector(damaged, 5, rec);
  h = heal(damaged, rec);
  EXPECT_EQ(h.result.healed, 1u);
  EXPECT_EQ(h.result.unhealed, (std::vector<uint64_t>{kRecoverySlab + 2, kRecoverySlab + 9}));
}

}  // namespace
}  // namespace zu
