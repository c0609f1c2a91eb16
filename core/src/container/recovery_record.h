// The recovery record: Reed-Solomon recovery sectors for the 4 KiB sectors
// of a file, stored as one tar member (`.zu/recovery.bin`) right after the
// bytes it protects, so that damaged sectors can be rebuilt wherever they lie
// up to the record's recovery amount. It works on bytes only: it knows
// nothing of what the file holds.
//
// Sectors. The protected area is [0, covered_end) of the file, cut on the
// file's own 4096-byte grid from offset 0; a partial last sector is taken
// zero-padded to 4096 bytes. covered_end is a multiple of 512: it is where
// the record's tar header starts.
//
// Codewords. The sectors are cut into slabs of kRecoverySlab sectors (the
// last one may be shorter). With Kmax the largest K for which
// K + ceil(K * percent / 100) <= 255, a slab of S sectors holds
// C = ceil(S / Kmax) codewords, codeword j taking the slab's sectors j, j + C,
// j + 2C, ...; so a burst of up to C * M consecutive damaged sectors costs
// each codeword at most M. A codeword of K sectors has
// M = ceil(K * percent / 100) recovery sectors, computed with the systematic
// ErasureCode(K, M) of parity.h. Row p of the slab's recovery sectors holds
// sector p of every codeword that has one, codeword by codeword: rows
// 0..M(q)-1 have C sectors, the others only those of the codewords that
// have K = q + 1 (q = S / C), which are the first S mod C codewords.
//
// Sector table. One little-endian CRC32C per sector, slab by slab: the
// slab's covered sectors, then its recovery sectors. It is cut into 4096-byte
// pages of kTableEntriesPerPage entries (the last one zero-filled) and a
// CRC32C of the page's first 4092 bytes, seeded with the page number, in
// its last 4 bytes. Two copies are kept; an entry whose page fails in both
// leaves its sector unknown, which counts as an erasure, never as intact.
//
// Member data, from data_offset = covered_end + 512:
//   header block (512)            magic, geometry, CRC32C
//   zeros up to the 4096 grid     (0..3584 bytes)
//   table copy A                  table_pages x 4096
//   recovery sectors              recovery_sectors x 4096, slab after slab
//   table copy B                  table_pages x 4096
//   header block again (512)      byte for byte the first one
// The size is a multiple of 512, so the member has no tar padding. Every
// byte is a function of the covered bytes and the percent.
//
// Header block (little-endian): 0 magic "ZURECREC", 8 u32 version (1),
// 12 u32 sector size (4096), 16 u64 covered_end, 24 u32 percent,
// 28 u32 slab sectors, 32 u64 covered sectors, 40 u64 recovery sectors,
// 48 u64 table pages per copy, 56 u64 member data size, zeros, and at 508 a
// u32 CRC32C of bytes 0..507.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zu {

inline constexpr size_t kRecoverySector = 4096;
inline constexpr uint64_t kRecoverySlab = 16384;  // sectors, 64 MiB
inline constexpr size_t kTableEntriesPerPage = kRecoverySector / 4 - 1;
inline constexpr std::string_view kRecoveryMember = ".zu/recovery.bin";
// Largest covered_end accepted, so that no offset arithmetic overflows.
inline constexpr uint64_t kMaxRecoveryCovered = uint64_t{1} << 56;

// Where a record lies and how it is cut. Made by recovery_geometry (from the
// covered end and percent) or find_recovery_record, which checks every field
// against those two.
struct RecoveryRecord {
  uint64_t covered_end = 0;  // also the offset of the member's tar header
  unsigned percent = 0;
  uint64_t covered_sectors = 0;
  uint64_t recovery_sectors = 0;
  uint64_t table_pages = 0;  // per copy
  uint64_t data_offset = 0;  // covered_end + 512: the first header block
  uint64_t data_size = 0;    // the member's data bytes
  uint64_t table_a = 0;      // offset of table copy A, on the 4096 grid
  uint64_t recovery_offset = 0;
  uint64_t table_b = 0;
  uint64_t tail_header = 0;  // offset of the second header block
  uint64_t member_end = 0;   // just past the member

  bool operator==(const RecoveryRecord&) const = default;
};

// The geometry of a record for [0, covered_end) at `percent`. Throws
// CoreError(InvalidData) unless covered_end is a positive multiple of 512 no
// larger than kMaxRecoveryCovered and percent is 1..100.
RecoveryRecord recovery_geometry(uint64_t covered_end, unsigned percent);

// Writes the record for [0, covered_end) of `fd` (read with pread) as a tar
// member at covered_end (pwrite) and returns rec.member_end. Holds at most
// one slab's recovery sectors (64 MiB at 100 percent) and a 1 MiB read
// buffer. Throws CoreError: InvalidData for bad arguments or a file shorter
// than covered_end, Io for read and write failures.
uint64_t append_recovery_record(int fd, uint64_t covered_end, unsigned percent);

// Finds a record in the first `file_size` bytes of `fd`: a 512-byte block
// holding the header magic with a valid CRC whose geometry is consistent
// with where the block lies (as the first or the second header block) and
// fits in the file. Looks backwards from the end, so an intact second
// header is found after reading past the end of the archive only; when the
// end is damaged the scan goes on through the record to its first header.
// A file without a record is read whole. Throws CoreError(Io) on read
// failures only.
std::optional<RecoveryRecord> find_recovery_record(int fd, uint64_t file_size);

// Damage of one kind of sector: `bad` failed their CRC, `unknown` have no
// readable CRC (their table page failed in both copies). Sorted indices.
struct SectorDamage {
  std::vector<uint64_t> bad;
  std::vector<uint64_t> unknown;
  bool empty() const { return bad.empty() && unknown.empty(); }
};

struct DamageMap {
  SectorDamage covered;   // by sector index in the file
  SectorDamage recovery;  // by recovery sector index in the record
  std::vector<uint64_t> table_pages_a;  // table pages failing their CRC in copy A
  std::vector<uint64_t> table_pages_b;  // and in copy B
  // The tar header, first header block and zeros up to table A; the second
  // header block. Each compared with what the geometry makes of them.
  bool head_intact = true;
  bool tail_intact = true;

  bool clean() const {
    return covered.empty() && recovery.empty() && table_pages_a.empty() &&
           table_pages_b.empty() && head_intact && tail_intact;
  }
};

// Reads every covered and recovery sector and the tables of `rec` from
// `fd`; bytes past the end of the file read as missing. Memory grows with
// the damage found only. Throws CoreError(Io) on read failures.
DamageMap check_sectors(int fd, const RecoveryRecord& rec);

struct HealResult {
  uint64_t healed = 0;            // covered sectors rebuilt to new bytes
  uint64_t recovery_healed = 0;   // recovery sectors rebuilt to new bytes
  std::vector<uint64_t> unhealed;           // damaged or unknown covered sectors left as read
  std::vector<uint64_t> recovery_unhealed;  // the same for recovery sectors
  uint64_t table_pages_rewritten = 0;       // page copies written anew
  bool metadata_rewritten = false;          // tar header, header blocks or their zeros
};

// Writes the `size` bytes of `in` to `out` (read and written with
// pread/pwrite; `out` must be open for reading too) and rebuilds there
// every damaged or unknown sector whose codeword has at most M erasures; a
// codeword with more is left as read, which is a result, not an error.
// Rebuilt sectors with a known CRC must match it, or their codeword counts
// as not rebuilt. The record's own parts are put right in `out`: recovery
// sectors with their codeword, table pages from the other copy or, when
// both failed, from the healed sectors, and the header blocks and tar
// header from the geometry. Works codeword by codeword within each slab.
// Throws CoreError: InvalidData when `size` does not hold the record, Io
// on read and write failures.
HealResult heal_file(int in, uint64_t size, const RecoveryRecord& rec, int out);

}  // namespace zu
