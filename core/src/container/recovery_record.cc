#include "container/recovery_record.h"

#include <isa-l.h>

#include <algorithm>
#include <functional>
#include <random>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "container/parity.h"
#include "zu/byte_sink.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/tar_header.h"

namespace zu {
namespace {

constexpr std::array<uint8_t, 8> kMagic = {'Z', 'U', 'R', 'E', 'C', 'R', 'E', 'C'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderCrcAt = 508;
constexpr size_t kPageCrcAt = kRecoverySector - 4;
constexpr uint64_t kReadSectors = 256;  // 1 MiB per read
constexpr uint64_t kMaxCodeword = 255;

// CRC32C as usually defined (initial and final inversion), so that zeros do
// not check to zero; `prev` continues an earlier value.
uint32_t crc32c(const uint8_t* p, size_t n, uint32_t prev = 0) {
  return ~crc32_iscsi(const_cast<uint8_t*>(p), static_cast<int>(n), ~prev);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t div_up(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

uint64_t parity_for(uint64_t k, unsigned percent) { return div_up(k * percent, 100); }

// The largest K whose codeword, recovery sectors included, fits 255.
uint64_t max_data_sectors(unsigned percent) {
  uint64_t k = kMaxCodeword;
  while (k + parity_for(k, percent) > kMaxCodeword) --k;
  return k;
}

// How one slab is cut into codewords.
struct Slab {
  uint64_t first = 0;    // its first covered sector
  uint64_t sectors = 0;  // S
  uint64_t codewords = 0;  // C
  uint64_t q = 0;        // S / C: codewords j >= r have q data sectors, the others q + 1
  uint64_t r = 0;        // S mod C
  uint64_t m_small = 0;  // recovery sectors of a codeword of q
  uint64_t m_big = 0;    // of q + 1
  uint64_t recovery = 0;        // its recovery sectors
  uint64_t recovery_first = 0;  // index of the first of them in the record
  uint64_t table_first = 0;     // table entry of its first covered sector

  uint64_t k_of(uint64_t j) const { return j < r ? q + 1 : q; }
  uint64_t m_of(uint64_t j) const { return j < r ? m_big : m_small; }
  // Slab-local index of recovery sector p of codeword j.
  uint64_t recovery_local(uint64_t j, uint64_t p) const {
    return p < m_small ? p * codewords + j : m_small * codewords + (p - m_small) * r + j;
  }
};

Slab cut_slab(uint64_t sectors, unsigned percent) {
  Slab s;
  s.sectors = sectors;
  s.codewords = div_up(sectors, max_data_sectors(percent));
  s.q = sectors / s.codewords;
  s.r = sectors % s.codewords;
  s.m_small = parity_for(s.q, percent);
  s.m_big = parity_for(s.q + 1, percent);
  s.recovery = s.r * s.m_big + (s.codewords - s.r) * s.m_small;
  return s;
}

uint64_t slab_count(const RecoveryRecord& rec) {
  return div_up(rec.covered_sectors, kRecoverySlab);
}

Slab slab_at(const RecoveryRecord& rec, uint64_t index) {
  const uint64_t first = index * kRecoverySlab;
  Slab s = cut_slab(std::min(kRecoverySlab, rec.covered_sectors - first), rec.percent);
  const uint64_t full_recovery = cut_slab(kRecoverySlab, rec.percent).recovery;
  s.first = first;
  s.recovery_first = index * full_recovery;
  s.table_first = index * (kRecoverySlab + full_recovery);
  return s;
}

// The sector a table entry describes.
struct EntryTarget {
  bool recovery = false;
  uint64_t index = 0;
};

EntryTarget entry_target(const RecoveryRecord& rec, uint64_t entry) {
  const uint64_t per_slab = kRecoverySlab + cut_slab(kRecoverySlab, rec.percent).recovery;
  const uint64_t s = std::min(entry / per_slab, slab_count(rec) - 1);
  const Slab slab = slab_at(rec, s);
  const uint64_t off = entry - slab.table_first;
  if (off < slab.sectors) return {false, slab.first + off};
  return {true, slab.recovery_first + (off - slab.sectors)};
}

TarBlock header_block(const RecoveryRecord& rec) {
  TarBlock b{};
  std::memcpy(b.data(), kMagic.data(), kMagic.size());
  put32(&b[8], kVersion);
  put32(&b[12], kRecoverySector);
  put64(&b[16], rec.covered_end);
  put32(&b[24], rec.percent);
  put32(&b[28], static_cast<uint32_t>(kRecoverySlab));
  put64(&b[32], rec.covered_sectors);
  put64(&b[40], rec.recovery_sectors);
  put64(&b[48], rec.table_pages);
  put64(&b[56], rec.data_size);
  put32(&b[kHeaderCrcAt], crc32c(b.data(), kHeaderCrcAt));
  return b;
}

// The geometry a header block describes, when its CRC and every field agree.
std::optional<RecoveryRecord> parse_header(const uint8_t* b) {
  if (std::memcmp(b, kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  if (get32(b + kHeaderCrcAt) != crc32c(b, kHeaderCrcAt)) return std::nullopt;
  if (get32(b + 8) != kVersion || get32(b + 12) != kRecoverySector ||
      get32(b + 28) != kRecoverySlab) {
    return std::nullopt;
  }
  const uint64_t covered_end = get64(b + 16);
  const uint32_t percent = get32(b + 24);
  if (covered_end == 0 || covered_end % kTarBlockSize != 0 || covered_end > kMaxRecoveryCovered ||
      percent < 1 || percent > 100) {
    return std::nullopt;
  }
  const RecoveryRecord rec = recovery_geometry(covered_end, percent);
  if (get64(b + 32) != rec.covered_sectors || get64(b + 40) != rec.recovery_sectors ||
      get64(b + 48) != rec.table_pages || get64(b + 56) != rec.data_size) {
    return std::nullopt;
  }
  // The rest of the block is zeros, so that it stays a function of the geometry.
  if (std::any_of(b + 64, b + kHeaderCrcAt, [](uint8_t c) { return c != 0; })) return std::nullopt;
  return rec;
}

TarBlock member_header(const RecoveryRecord& rec) {
  std::vector<uint8_t> bytes;
  VectorSink sink(bytes);
  append_data_member_header(sink, kRecoveryMember, rec.data_size, 0600);
  TarBlock h{};
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

void seal_page(uint8_t* page, uint64_t number) {
  std::array<uint8_t, 8> n{};
  put64(n.data(), number);
  put32(page + kPageCrcAt, crc32c(page, kPageCrcAt, crc32c(n.data(), n.size())));
}

bool page_sealed(const uint8_t* page, uint64_t number) {
  std::array<uint8_t, 8> n{};
  put64(n.data(), number);
  return get32(page + kPageCrcAt) == crc32c(page, kPageCrcAt, crc32c(n.data(), n.size()));
}

// Reads `size` bytes at `offset`; what lies past the end of the file reads
// as zeros. Returns the bytes actually read.
size_t read_or_zero(int fd, uint8_t* p, size_t size, uint64_t offset) {
  const size_t got = pread_full(fd, p, size, offset);
  std::fill(p + got, p + size, 0);
  return got;
}

// Covered sectors [first, first + count) into `buf`, the partial last one
// zero-padded. With `strict`, a file ending early is an error.
void read_covered(int fd, const RecoveryRecord& rec, uint64_t first, uint64_t count, uint8_t* buf,
                  bool strict) {
  const uint64_t offset = first * kRecoverySector;
  const size_t want =
      static_cast<size_t>(std::min(count * kRecoverySector, rec.covered_end - offset));
  const size_t got = read_or_zero(fd, buf, want, offset);
  if (strict && got < want) {
    throw CoreError::invalid_data("file ends inside the area the recovery record protects");
  }
  std::fill(buf + want, buf + count * kRecoverySector, 0);
}

void read_recovery(int fd, const RecoveryRecord& rec, uint64_t first, uint64_t count,
                   uint8_t* buf) {
  read_or_zero(fd, buf, count * kRecoverySector, rec.recovery_offset + first * kRecoverySector);
}

// Bytes of covered sector `index` that lie in the covered area.
size_t covered_length(const RecoveryRecord& rec, uint64_t index) {
  return static_cast<size_t>(
      std::min<uint64_t>(kRecoverySector, rec.covered_end - index * kRecoverySector));
}

// Fills table pages in entry order and writes each, sealed, to both copies.
class TableWriter {
 public:
  TableWriter(int fd, const RecoveryRecord& rec) : fd_(fd), rec_(rec), page_(kRecoverySector, 0) {}

  void add(uint32_t crc) {
    put32(&page_[fill_ * 4], crc);
    if (++fill_ == kTableEntriesPerPage) flush();
  }

  void finish() {
    flush();
    if (number_ != rec_.table_pages) throw std::logic_error("recovery table size mismatch");
  }

 private:
  void flush() {
    if (fill_ == 0) return;
    std::fill(page_.begin() + static_cast<ptrdiff_t>(fill_ * 4), page_.end(), 0);
    seal_page(page_.data(), number_);
    pwrite_all(fd_, page_.data(), page_.size(), rec_.table_a + number_ * kRecoverySector);
    pwrite_all(fd_, page_.data(), page_.size(), rec_.table_b + number_ * kRecoverySector);
    ++number_;
    fill_ = 0;
  }

  int fd_;
  const RecoveryRecord& rec_;
  std::vector<uint8_t> page_;
  size_t fill_ = 0;
  uint64_t number_ = 0;
};

enum class State : uint8_t { Good, Bad, Unknown };

// Table entries [first, first + count): value and whether a copy of its page
// was readable.
void read_entries(int fd, const RecoveryRecord& rec, uint64_t first, uint64_t count,
                  std::vector<uint32_t>& values, std::vector<bool>& known) {
  values.assign(count, 0);
  known.assign(count, false);
  std::vector<uint8_t> page(kRecoverySector);
  for (uint64_t e = first; e < first + count;) {
    const uint64_t number = e / kTableEntriesPerPage;
    const uint64_t end = std::min(first + count, (number + 1) * kTableEntriesPerPage);
    read_or_zero(fd, page.data(), page.size(), rec.table_a + number * kRecoverySector);
    bool ok = page_sealed(page.data(), number);
    if (!ok) {
      read_or_zero(fd, page.data(), page.size(), rec.table_b + number * kRecoverySector);
      ok = page_sealed(page.data(), number);
    }
    for (; e < end; ++e) {
      if (!ok) continue;
      values[e - first] = get32(&page[(e % kTableEntriesPerPage) * 4]);
      known[e - first] = true;
    }
  }
}

// The state of every covered and recovery sector of one slab.
struct SlabScan {
  std::vector<State> data;
  std::vector<State> recovery;
  std::vector<uint32_t> crc;  // table entries: data, then recovery
  std::vector<bool> known;
};

void scan_slab(int fd, const RecoveryRecord& rec, const Slab& slab, std::vector<uint8_t>& buf,
               SlabScan& scan) {
  read_entries(fd, rec, slab.table_first, slab.sectors + slab.recovery, scan.crc, scan.known);
  const auto state = [&](uint64_t entry, const uint8_t* sector) {
    if (!scan.known[entry]) return State::Unknown;
    return crc32c(sector, kRecoverySector) == scan.crc[entry] ? State::Good : State::Bad;
  };
  scan.data.resize(slab.sectors);
  for (uint64_t i = 0; i < slab.sectors; i += kReadSectors) {
    const uint64_t n = std::min(kReadSectors, slab.sectors - i);
    read_covered(fd, rec, slab.first + i, n, buf.data(), false);
    for (uint64_t k = 0; k < n; ++k) scan.data[i + k] = state(i + k, &buf[k * kRecoverySector]);
  }
  scan.recovery.resize(slab.recovery);
  for (uint64_t i = 0; i < slab.recovery; i += kReadSectors) {
    const uint64_t n = std::min(kReadSectors, slab.recovery - i);
    read_recovery(fd, rec, slab.recovery_first + i, n, buf.data());
    for (uint64_t k = 0; k < n; ++k) {
      scan.recovery[i + k] = state(slab.sectors + i + k, &buf[k * kRecoverySector]);
    }
  }
}

bool bytes_equal(int fd, uint64_t offset, const uint8_t* expected, size_t size) {
  std::vector<uint8_t> have(size);
  read_or_zero(fd, have.data(), size, offset);
  return std::memcmp(have.data(), expected, size) == 0;
}

// The tar header, first header block and zeros before table A, as written.
std::vector<uint8_t> head_bytes(const RecoveryRecord& rec) {
  std::vector<uint8_t> out(rec.table_a - rec.covered_end, 0);
  const TarBlock h = member_header(rec);
  const TarBlock b = header_block(rec);
  std::copy(h.begin(), h.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + kTarBlockSize);
  return out;
}

// Fills the missing slots of one codeword, at most M of them, from the
// others. In the code's systematic form the e missing data sectors follow
// from e present recovery sectors through an e x e system, which is far
// cheaper than ErasureCode::reconstruct's inversion of K x K rows for each
// new pattern of losses (K is up to 252 here, e mostly small); the missing
// recovery sectors are then encoded from the data.
void rebuild_codeword(ErasureCode& code, ShardSlots& slots) {
  const size_t k = code.data_shards();
  const size_t m = code.parity_shards();
  std::vector<size_t> lost_data;
  std::vector<size_t> lost_parity;
  std::vector<size_t> spare_parity;
  for (size_t t = 0; t < k; ++t) {
    if (!slots[t]) lost_data.push_back(t);
  }
  for (size_t p = 0; p < m; ++p) (slots[k + p] ? spare_parity : lost_parity).push_back(p);
  const size_t e = lost_data.size();
  if (e > spare_parity.size()) throw std::logic_error("codeword has more losses than it can take");
  spare_parity.resize(e);
  std::vector<uint8_t> tables;
  if (e > 0) {
    // A[i][l]: weight of lost data sector l in recovery sector spare[i].
    std::vector<uint8_t> a(e * e);
    std::vector<uint8_t> inv(e * e);
    for (size_t i = 0; i < e; ++i) {
      for (size_t l = 0; l < e; ++l) {
        a[i * e + l] = code.coefficient(k + spare_parity[i], lost_data[l]);
      }
    }
    if (gf_invert_matrix(a.data(), inv.data(), static_cast<int>(e)) != 0) {
      code.reconstruct(slots, /*data_only=*/false);  // not for an MDS code, but correct anyway
      return;
    }
    // lost = inv x (spare + P x present data): one row per lost sector over
    // the present data sectors followed by the spare recovery sectors.
    std::vector<const uint8_t*> in;
    std::vector<uint8_t> rows(e * k);
    size_t u = 0;
    for (size_t c = 0; c < k; ++c, ++u) {
      if (!slots[c]) {
        --u;
        continue;
      }
      in.push_back(slots[c]->data());
      for (size_t l = 0; l < e; ++l) {
        uint8_t acc = 0;
        for (size_t i = 0; i < e; ++i) {
          acc ^= gf_mul(inv[l * e + i], code.coefficient(k + spare_parity[i], c));
        }
        rows[l * k + u] = acc;
      }
    }
    for (size_t i = 0; i < e; ++i, ++u) {
      in.push_back(slots[k + spare_parity[i]]->data());
      for (size_t l = 0; l < e; ++l) rows[l * k + u] = inv[l * e + i];
    }
    std::vector<uint8_t*> out;
    for (size_t t : lost_data) out.push_back(slots[t].emplace(kRecoverySector).data());
    tables.resize(32 * k * e);
    ec_init_tables(static_cast<int>(k), static_cast<int>(e), rows.data(), tables.data());
    ec_encode_data(static_cast<int>(kRecoverySector), static_cast<int>(k), static_cast<int>(e),
                   tables.data(), const_cast<uint8_t**>(in.data()), out.data());
  }
  if (!lost_parity.empty()) {
    const size_t r = lost_parity.size();
    std::vector<uint8_t> rows(r * k);
    for (size_t i = 0; i < r; ++i) {
      for (size_t c = 0; c < k; ++c) rows[i * k + c] = code.coefficient(k + lost_parity[i], c);
    }
    std::vector<uint8_t*> in;
    for (size_t c = 0; c < k; ++c) in.push_back(slots[c]->data());
    std::vector<uint8_t*> out;
    for (size_t p : lost_parity) out.push_back(slots[k + p].emplace(kRecoverySector).data());
    tables.resize(32 * k * r);
    ec_init_tables(static_cast<int>(k), static_cast<int>(r), rows.data(), tables.data());
    ec_encode_data(static_cast<int>(kRecoverySector), static_cast<int>(k), static_cast<int>(r),
                   tables.data(), in.data(), out.data());
  }
}

}  // namespace

RecoveryRecord recovery_geometry(uint64_t covered_end, unsigned percent) {
  if (covered_end == 0 || covered_end % kTarBlockSize != 0 || covered_end > kMaxRecoveryCovered) {
    throw CoreError::invalid_data("recovery record: covered size " + std::to_string(covered_end) +
                                  " is not a positive multiple of 512 within limits");
  }
  if (percent < 1 || percent > 100) {
    throw CoreError::invalid_data("recovery record: percent " + std::to_string(percent) +
                                  " is not within 1..100");
  }
  RecoveryRecord rec;
  rec.covered_end = covered_end;
  rec.percent = percent;
  rec.covered_sectors = div_up(covered_end, kRecoverySector);
  const uint64_t full = rec.covered_sectors / kRecoverySlab;
  const uint64_t rest = rec.covered_sectors % kRecoverySlab;
  rec.recovery_sectors = full * cut_slab(kRecoverySlab, percent).recovery +
                         (rest ? cut_slab(rest, percent).recovery : 0);
  rec.table_pages = div_up(rec.covered_sectors + rec.recovery_sectors, kTableEntriesPerPage);
  rec.data_offset = covered_end + kTarBlockSize;
  rec.table_a = div_up(rec.data_offset + kTarBlockSize, kRecoverySector) * kRecoverySector;
  rec.recovery_offset = rec.table_a + rec.table_pages * kRecoverySector;
  rec.table_b = rec.recovery_offset + rec.recovery_sectors * kRecoverySector;
  rec.tail_header = rec.table_b + rec.table_pages * kRecoverySector;
  rec.member_end = rec.tail_header + kTarBlockSize;
  rec.data_size = rec.member_end - rec.data_offset;
  return rec;
}

uint64_t append_recovery_record(int fd, uint64_t covered_end, unsigned percent) {
  const RecoveryRecord rec = recovery_geometry(covered_end, percent);
  ErasureCodeCache codes;
  TableWriter table(fd, rec);
  std::vector<uint8_t> buf(kReadSectors * kRecoverySector);
  std::vector<uint8_t> recovery;
  std::array<uint8_t*, kMaxCodeword> parity{};
  for (uint64_t s = 0; s < slab_count(rec); ++s) {
    const Slab slab = slab_at(rec, s);
    recovery.assign(slab.recovery * kRecoverySector, 0);
    ErasureCode& small = codes.get(slab.q, slab.m_small);
    ErasureCode* big = slab.r ? &codes.get(slab.q + 1, slab.m_big) : nullptr;
    for (uint64_t i = 0; i < slab.sectors; i += kReadSectors) {
      const uint64_t n = std::min(kReadSectors, slab.sectors - i);
      read_covered(fd, rec, slab.first + i, n, buf.data(), true);
      for (uint64_t k = 0; k < n; ++k) {
        const uint8_t* sector = &buf[k * kRecoverySector];
        table.add(crc32c(sector, kRecoverySector));
        const uint64_t j = (i + k) % slab.codewords;
        const uint64_t m = slab.m_of(j);
        for (uint64_t p = 0; p < m; ++p) {
          parity[p] = &recovery[slab.recovery_local(j, p) * kRecoverySector];
        }
        ErasureCode& code = j < slab.r ? *big : small;
        code.encode_update((i + k) / slab.codewords, sector, parity.data(), kRecoverySector);
      }
    }
    pwrite_all(fd, recovery.data(), recovery.size(),
               rec.recovery_offset + slab.recovery_first * kRecoverySector);
    for (uint64_t x = 0; x < slab.recovery; ++x) {
      table.add(crc32c(&recovery[x * kRecoverySector], kRecoverySector));
    }
  }
  table.finish();
  // The header blocks last: a record cut short by a failure is never found.
  const std::vector<uint8_t> head = head_bytes(rec);
  const TarBlock tail = header_block(rec);
  pwrite_all(fd, tail.data(), tail.size(), rec.tail_header);
  pwrite_all(fd, head.data(), head.size(), rec.covered_end);
  return rec.member_end;
}

std::optional<RecoveryRecord> find_recovery_record(int fd, uint64_t file_size) {
  constexpr uint64_t kChunk = uint64_t{1} << 20;
  std::vector<uint8_t> buf(kChunk);
  for (uint64_t end = file_size / kTarBlockSize * kTarBlockSize; end > 0;) {
    const uint64_t start = end > kChunk ? end - kChunk : 0;
    const size_t n = static_cast<size_t>(end - start);
    read_or_zero(fd, buf.data(), n, start);
    for (size_t at = n; at > 0;) {
      at -= kTarBlockSize;
      if (std::memcmp(&buf[at], kMagic.data(), kMagic.size()) != 0) continue;
      const std::optional<RecoveryRecord> rec = parse_header(&buf[at]);
      if (!rec || rec->member_end > file_size) continue;
      const uint64_t offset = start + at;
      if (rec->data_offset == offset || rec->tail_header == offset) return rec;
    }
    end = start;
  }
  return std::nullopt;
}

DamageMap check_sectors(int fd, const RecoveryRecord& rec) {
  DamageMap map;
  std::vector<uint8_t> buf(kReadSectors * kRecoverySector);
  SlabScan scan;
  const auto note = [](SectorDamage& d, State s, uint64_t index) {
    if (s == State::Bad) d.bad.push_back(index);
    if (s == State::Unknown) d.unknown.push_back(index);
  };
  for (uint64_t s = 0; s < slab_count(rec); ++s) {
    const Slab slab = slab_at(rec, s);
    scan_slab(fd, rec, slab, buf, scan);
    for (uint64_t i = 0; i < slab.sectors; ++i) note(map.covered, scan.data[i], slab.first + i);
    for (uint64_t x = 0; x < slab.recovery; ++x) {
      note(map.recovery, scan.recovery[x], slab.recovery_first + x);
    }
  }
  std::vector<uint8_t> page(kRecoverySector);
  for (uint64_t p = 0; p < rec.table_pages; ++p) {
    read_or_zero(fd, page.data(), page.size(), rec.table_a + p * kRecoverySector);
    if (!page_sealed(page.data(), p)) map.table_pages_a.push_back(p);
    read_or_zero(fd, page.data(), page.size(), rec.table_b + p * kRecoverySector);
    if (!page_sealed(page.data(), p)) map.table_pages_b.push_back(p);
  }
  const std::vector<uint8_t> head = head_bytes(rec);
  const TarBlock tail = header_block(rec);
  map.head_intact = bytes_equal(fd, rec.covered_end, head.data(), head.size());
  map.tail_intact = bytes_equal(fd, rec.tail_header, tail.data(), tail.size());
  return map;
}

HealResult heal_file(int in, uint64_t size, const RecoveryRecord& rec, int out) {
  if (size < rec.member_end) {
    throw CoreError::invalid_data("recovery record: file of " + std::to_string(size) +
                                  " bytes cannot hold the record, which ends at " +
                                  std::to_string(rec.member_end));
  }
  HealResult result;
  std::vector<uint8_t> buf(kReadSectors * kRecoverySector);
  for (uint64_t at = 0; at < size; at += buf.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    read_or_zero(in, buf.data(), n, at);
    pwrite_all(out, buf.data(), n, at);
  }

  ErasureCodeCache codes;
  SlabScan scan;
  std::vector<uint8_t> was(kRecoverySector);
  for (uint64_t s = 0; s < slab_count(rec); ++s) {
    const Slab slab = slab_at(rec, s);
    scan_slab(in, rec, slab, buf, scan);
    for (uint64_t j = 0; j < slab.codewords; ++j) {
      const uint64_t k = slab.k_of(j);
      const uint64_t m = slab.m_of(j);
      // Slot t < k is data sector j + t C, slot k + p recovery sector p.
      const auto local = [&](uint64_t t) {
        return t < k ? j + t * slab.codewords : slab.recovery_local(j, t - k);
      };
      const auto state_of = [&](uint64_t t) {
        return t < k ? scan.data[local(t)] : scan.recovery[local(t)];
      };
      const auto entry_of = [&](uint64_t t) { return t < k ? local(t) : slab.sectors + local(t); };
      uint64_t erased = 0;
      for (uint64_t t = 0; t < k + m; ++t) erased += state_of(t) != State::Good;
      if (erased == 0) continue;

      const auto give_up = [&] {
        for (uint64_t t = 0; t < k + m; ++t) {
          if (state_of(t) == State::Good) continue;
          if (t < k) result.unhealed.push_back(slab.first + local(t));
          else result.recovery_unhealed.push_back(slab.recovery_first + local(t));
        }
      };
      // The codeword's sectors as read, those in `missing` left out; then
      // rebuilt, and true when every rebuilt sector with a known checksum
      // matches it and, with `whole`, the recovery sectors agree with the
      // data sectors.
      ErasureCode& code = codes.get(k, m);
      ShardSlots slots(k + m);
      // `use(t)` tells which sectors of unknown state are taken as read.
      const auto rebuilt = [&](const std::function<bool(uint64_t)>& use, bool whole) {
        for (uint64_t t = 0; t < k + m; ++t) {
          slots[t].reset();
          if (state_of(t) == State::Good || (state_of(t) == State::Unknown && use(t))) {
            slots[t].emplace(kRecoverySector);
            if (t < k) read_covered(in, rec, slab.first + local(t), 1, slots[t]->data(), false);
            else read_recovery(in, rec, slab.recovery_first + local(t), 1, slots[t]->data());
          }
        }
        rebuild_codeword(code, slots);
        for (uint64_t t = 0; t < k + m; ++t) {
          if (state_of(t) == State::Bad && crc32c(slots[t]->data(), kRecoverySector) != scan.crc[entry_of(t)]) {
            return false;
          }
        }
        if (!whole) return true;
        std::vector<const uint8_t*> data(k);
        for (uint64_t t = 0; t < k; ++t) data[t] = slots[t]->data();
        std::vector<uint8_t> parity(m * kRecoverySector);
        std::vector<uint8_t*> out_parity(m);
        for (uint64_t p = 0; p < m; ++p) out_parity[p] = parity.data() + p * kRecoverySector;
        code.encode(data.data(), out_parity.data(), kRecoverySector);
        for (uint64_t p = 0; p < m; ++p) {
          if (std::memcmp(out_parity[p], slots[k + p]->data(), kRecoverySector) != 0) return false;
        }
        return true;
      };
      // Sectors whose checksum was lost with both copies of its table page
      // are first taken as read: when the codeword then holds together (the
      // rebuilt sectors match their checksums, the recovery sectors agree
      // with the data), they were intact. Otherwise they count as lost,
      // and where that leaves too few, a few of them at a time make up the
      // difference, each choice taken only when the rebuilt sectors match
      // their checksums.
      std::vector<uint64_t> unknown;
      for (uint64_t t = 0; t < k + m; ++t) {
        if (state_of(t) == State::Unknown) unknown.push_back(t);
      }
      const uint64_t bad = erased - unknown.size();
      const uint64_t good = k + m - erased;
      const bool trusted = !unknown.empty() && bad <= m && rebuilt([](uint64_t) { return true; }, true);
      bool healed = trusted || (erased <= m && rebuilt([](uint64_t) { return false; }, false));
      if (!healed && bad > 0 && bad <= m && good < k && good + unknown.size() >= k) {
        // Different choices of the `need` sectors taken as read: the same
        // ones for the same file, whatever else happens.
        constexpr uint64_t kChoices = 16;
        const uint64_t need = k - good;
        std::vector<uint64_t> order = unknown;
        std::mt19937_64 shuffle(j * 0x9E3779B97F4A7C15ull + s);
        std::vector<bool> chosen(k + m);
        for (uint64_t c = 0; c < kChoices && !healed; ++c) {
          if (c > 0) std::shuffle(order.begin(), order.end(), shuffle);
          std::fill(chosen.begin(), chosen.end(), false);
          for (uint64_t i = 0; i < need; ++i) chosen[order[i]] = true;
          healed = rebuilt([&](uint64_t t) { return chosen[t]; }, false);
        }
      }
      if (!healed) {
        give_up();
        continue;
      }
      for (uint64_t t = 0; t < k + m; ++t) {
        if (state_of(t) == State::Good || (trusted && state_of(t) == State::Unknown)) continue;
        if (t < k) {
          const uint64_t index = slab.first + local(t);
          read_covered(in, rec, index, 1, was.data(), false);
          if (std::memcmp(was.data(), slots[t]->data(), kRecoverySector) == 0) continue;
          pwrite_all(out, slots[t]->data(), covered_length(rec, index), index * kRecoverySector);
          ++result.healed;
        } else {
          const uint64_t index = slab.recovery_first + local(t);
          read_recovery(in, rec, index, 1, was.data());
          if (std::memcmp(was.data(), slots[t]->data(), kRecoverySector) == 0) continue;
          pwrite_all(out, slots[t]->data(), kRecoverySector,
                     rec.recovery_offset + index * kRecoverySector);
          ++result.recovery_healed;
        }
      }
    }
  }
  std::sort(result.unhealed.begin(), result.unhealed.end());
  std::sort(result.recovery_unhealed.begin(), result.recovery_unhealed.end());

  // Table pages: a failed copy takes the other one; a page failed in both
  // is made anew from the healed sectors, unless it describes one left
  // unhealed.
  std::vector<uint8_t> page_a(kRecoverySector);
  std::vector<uint8_t> page_b(kRecoverySector);
  const uint64_t entries = rec.covered_sectors + rec.recovery_sectors;
  for (uint64_t p = 0; p < rec.table_pages; ++p) {
    const uint64_t at_a = rec.table_a + p * kRecoverySector;
    const uint64_t at_b = rec.table_b + p * kRecoverySector;
    read_or_zero(in, page_a.data(), page_a.size(), at_a);
    read_or_zero(in, page_b.data(), page_b.size(), at_b);
    const bool ok_a = page_sealed(page_a.data(), p);
    const bool ok_b = page_sealed(page_b.data(), p);
    if (ok_a && ok_b) continue;
    if (ok_a || ok_b) {
      pwrite_all(out, (ok_a ? page_a : page_b).data(), kRecoverySector, ok_a ? at_b : at_a);
      ++result.table_pages_rewritten;
      continue;
    }
    std::fill(page_a.begin(), page_a.end(), 0);
    bool complete = true;
    for (uint64_t e = p * kTableEntriesPerPage;
         e < std::min(entries, (p + 1) * kTableEntriesPerPage) && complete; ++e) {
      const EntryTarget target = entry_target(rec, e);
      const auto& unhealed = target.recovery ? result.recovery_unhealed : result.unhealed;
      if (std::binary_search(unhealed.begin(), unhealed.end(), target.index)) {
        complete = false;
        break;
      }
      if (target.recovery) read_recovery(out, rec, target.index, 1, was.data());
      else read_covered(out, rec, target.index, 1, was.data(), false);
      put32(&page_a[(e % kTableEntriesPerPage) * 4], crc32c(was.data(), kRecoverySector));
    }
    if (!complete) continue;
    seal_page(page_a.data(), p);
    pwrite_all(out, page_a.data(), kRecoverySector, at_a);
    pwrite_all(out, page_a.data(), kRecoverySector, at_b);
    result.table_pages_rewritten += 2;
  }

  const std::vector<uint8_t> head = head_bytes(rec);
  const TarBlock tail = header_block(rec);
  if (!bytes_equal(in, rec.covered_end, head.data(), head.size())) {
    pwrite_all(out, head.data(), head.size(), rec.covered_end);
    result.metadata_rewritten = true;
  }
  if (!bytes_equal(in, rec.tail_header, tail.data(), tail.size())) {
    pwrite_all(out, tail.data(), tail.size(), rec.tail_header);
    result.metadata_rewritten = true;
  }
  return result;
}

}  // namespace zu
