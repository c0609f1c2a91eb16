// Per-stripe checksums: a CRC32C of every 4 KiB of the inline payload and
// of every shard, kept in the member ".zu/stripe_sums.bin" whose length and
// SHA-512 the manifest records. A shard digest only says that a shard is
// bad; the stripe checksums say where, so a stripe can be rebuilt from the
// others even when two of its shards are bad there. They are only ever a
// guide: what they help rebuild is taken only when the shard digests match.
//
// The member holds little-endian 32-bit values: first one per stripe of the
// payload, then, in a parity archive, for each shard in the order of the
// manifest's digest list, one per stripe of its stored bytes. The last
// stripe of each may be short. (A duplicate archive's backup is checked by
// its frames' own checksums.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tar_stream/text_spool.h"
#include "zu/manifest.h"

namespace zu {

inline constexpr std::string_view kStripeSumsMember = ".zu/stripe_sums.bin";
inline constexpr std::string_view kStripeSumsAlgorithm = "crc32c";
inline constexpr uint64_t kStripeWidth = 4096;

uint32_t crc32c(std::span<const uint8_t> bytes);

// Appends the checksums of `bytes`, stripe by stripe, to `out`.
void append_stripe_sums(std::span<const uint8_t> bytes, uint64_t stripe, std::vector<uint8_t>& out);

// Number of stripes of `length` bytes.
inline uint64_t stripe_count(uint64_t length, uint64_t stripe) {
  return length / stripe + (length % stripe != 0 ? 1 : 0);
}

// Checksums as they are made, for the member written at the end of a pack:
// kept in an unnamed temporary file (in memory only where none can be
// made), since they grow with the archive (a megabyte per gigabyte).
class SumsSpool {
 public:
  void append(std::span<const uint8_t> sums);
  uint64_t size() const { return size_; }
  // Hands bytes [0, length) to `out` a piece at a time.
  void read_prefix(uint64_t length, const std::function<void(std::span<const uint8_t>)>& out);

 private:
  std::unique_ptr<TextSpool> spool_ = std::make_unique<TextSpool>();
  uint64_t size_ = 0;
};

// Checksums of a byte stream handed over in pieces of any size.
class StripeSummer {
 public:
  void feed(std::span<const uint8_t> bytes);
  // The checksums of the whole stripes fed so far.
  SumsSpool& whole() { return sums_; }
  uint64_t fed() const { return fed_; }

 private:
  SumsSpool sums_;
  std::vector<uint8_t> piece_;  // checksums not yet handed to the spool
  std::vector<uint8_t> carry_;
  uint64_t fed_ = 0;
};

// Reads the checksums from the member's data at `offset` (`size` bytes as
// stored) in the archive open as `fd`. Usable only when the manifest records
// the member with an algorithm and width this version knows and a length
// that matches its payload and shards; otherwise every lookup gives nothing.
class StripeSums {
 public:
  StripeSums() = default;
  StripeSums(const ZuManifest& m, int fd, uint64_t offset, uint64_t size);

  bool usable() const { return fd_ >= 0; }
  uint64_t stripe() const { return stripe_; }

  // For the shards at digest-list entries [first, first + count), one list
  // each of whether each stripe of `shards[i]` (its first `stored[i]` bytes
  // are checked) disagrees with its checksum. An empty list stands for "not
  // known" (no usable member, a shard not held, or a read error).
  // The checksums of the payload's stripes, or nothing (no usable member,
  // a read error).
  std::optional<std::vector<uint32_t>> payload_sums() const;

  std::vector<std::vector<bool>> bad_stripes(uint64_t first,
                                             const std::vector<std::optional<std::vector<uint8_t>>>& shards,
                                             const std::vector<uint64_t>& stored) const;

 private:
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t stripe_ = kStripeWidth;
  // Index of the first checksum of each digest-list entry, and one past the
  // last at the end.
  std::vector<uint64_t> first_sum_;
};

}  // namespace zu
