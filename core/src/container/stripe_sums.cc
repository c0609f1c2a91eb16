/*
 * Computes CRC32C checksums per stripe, both while packing and when checking. While packing,
 * StripeSummer takes bytes cut into pieces of any size, keeps an incomplete stripe in carry_, and
 * appends each whole stripe's four little-endian bytes to a SumsSpool. SumsSpool hands its bytes
 * back later in pieces. When checking, StripeSums validates the manifest's record, builds an index
 * of where each digest-list entry's sums begin, and reads those sums from the archive descriptor
 * with pread.
 */
#include "container/stripe_sums.h"

#include <isa-l.h>

#include <algorithm>

#include "container/container_names.h"
#include "zu/file_util.h"

namespace zu {

uint32_t crc32c(std::span<const uint8_t> bytes) {
  // ISA-L's iSCSI CRC works on the raw register: pre- and post-inverted
  // here, as the standard CRC32C value is defined.
  const uint32_t raw = crc32_iscsi(const_cast<uint8_t*>(bytes.data()), static_cast<int>(bytes.size()), 0xFFFFFFFFu);
  return ~raw;
}

void append_stripe_sums(std::span<const uint8_t> bytes, uint64_t stripe, std::vector<uint8_t>& out) {
  for (uint64_t at = 0; at < bytes.size(); at += stripe) {
    const uint32_t sum = crc32c(bytes.subspan(at, std::min<uint64_t>(stripe, bytes.size() - at)));
    // Each CRC is written as four little-endian bytes, and the last stripe may be short. For
    // example, 10000 bytes at width 4096 give three sums and twelve bytes.
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(sum >> (8 * b)));
  }
}

void SumsSpool::append(std::span<const uint8_t> sums) {
  if (sums.empty()) return;
  spool_->append(std::string_view(reinterpret_cast<const char*>(sums.data()), sums.size()));
  size_ += sums.size();
}

void SumsSpool::read_prefix(uint64_t length, const std::function<void(std::span<const uint8_t>)>& out) {
  constexpr uint64_t kPiece = uint64_t{1} << 18;
  // Reads stop at what has been appended and go out in 256 KiB pieces.
  length = std::min(length, size_);
  for (uint64_t at = 0; at < length; at += kPiece) {
    const std::string piece = spool_->read(at, static_cast<size_t>(std::min(kPiece, length - at)));
    out(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
  }
}

void StripeSummer::feed(std::span<const uint8_t> bytes) {
  fed_ += bytes.size();
  piece_.clear();
  // Leftover bytes are first topped up to a full stripe. For example, with a carry of 1000 and a
  // feed of 5000, 3096 bytes complete the stripe and one sum is made. The remaining 1904 become
  // the new carry.
  if (!carry_.empty()) {
    const size_t take = std::min<size_t>(kStripeWidth - carry_.size(), bytes.size());
    carry_.insert(carry_.end(), bytes.begin(), bytes.begin() + take);
    bytes = bytes.subspan(take);
    if (carry_.size() < kStripeWidth) return;
    append_stripe_sums(carry_, kStripeWidth, piece_);
    carry_.clear();
  }
  // Only whole stripes are summed. The tail waits in carry_, so the sums never depend on how the
  // stream was cut into pieces.
  const size_t whole = bytes.size() / kStripeWidth * kStripeWidth;
  append_stripe_sums(bytes.first(whole), kStripeWidth, piece_);
  carry_.assign(bytes.begin() + whole, bytes.end());
  sums_.append(piece_);
}

namespace {

// The first checksum index of each digest-list entry (payload first), or
// nothing on overflow or without a payload size.
std::optional<std::vector<uint64_t>> sum_starts(const ZuManifest& m, uint64_t stripe) {
  if (!m.primary_size || stripe == 0 || m.block_sizes.size() != m.hashes.size()) return std::nullopt;
  std::vector<uint64_t> starts;
  starts.reserve(m.block_sizes.size() + 1);
  uint64_t total = stripe_count(inline_payload_size(m), stripe);
  // Shards have checksums of their own; a duplicate archive's backup has
  // its frames' checksums instead.
  static const std::vector<uint64_t> kNone;
  for (uint64_t size : m.groups ? m.block_sizes : kNone) {
    starts.push_back(total);
    const uint64_t n = stripe_count(size, stripe);
    // Keeps total no larger than UINT64_MAX / 4, so total * 4 bytes cannot overflow.
    if (n > UINT64_MAX / 4 - total) return std::nullopt;
    total += n;
  }
  starts.push_back(total);
  return starts;
}

}  // namespace

StripeSums::StripeSums(const ZuManifest& m, int fd, uint64_t offset, uint64_t size) {
  if (!m.stripe_sums || m.stripe_sums->algorithm != kStripeSumsAlgorithm ||
      m.stripe_sums->stripe != kStripeWidth || m.stripe_sums->size != size) {
    // fd_ stays -1 here, so usable() is false and every lookup gives nothing.
    return;
  }
  auto starts = sum_starts(m, kStripeWidth);
  // The member must hold exactly four bytes per counted stripe. For example, a 10000-byte payload
  // with no shards (three stripes) needs a 12-byte member.
  if (!starts || starts->back() * 4 != size) return;
  first_sum_ = std::move(*starts);
  fd_ = fd;
  offset_ = offset;
}

std::optional<std::vector<uint32_t>> StripeSums::payload_sums() const {
  if (!usable() || first_sum_.empty()) return std::nullopt;
  // first_sum_.front() is the number of payload stripes, because the first shard's sums start
  // right after them.
  std::vector<uint8_t> raw(static_cast<size_t>(first_sum_.front() * 4));
  try {
    if (pread_full(fd_, raw.data(), raw.size(), offset_) != raw.size()) return std::nullopt;
  } catch (const CoreError&) {
    return std::nullopt;
  }
  std::vector<uint32_t> sums(raw.size() / 4);
  for (size_t s = 0; s < sums.size(); ++s) {
    for (int b = 0; b < 4; ++b) sums[s] |= static_cast<uint32_t>(raw[s * 4 + b]) << (8 * b);
  }
  return sums;
}

std::vector<std::vector<bool>> StripeSums::bad_stripes(
    uint64_t first, const std::vector<std::optional<std::vector<uint8_t>>>& shards,
    const std::vector<uint64_t>& stored) const {
  std::vector<std::vector<bool>> bad(shards.size());
  if (!usable()) return bad;
  for (size_t i = 0; i < shards.size(); ++i) {
    const uint64_t entry = first + i;
    if (!shards[i] || entry + 1 >= first_sum_.size() || i >= stored.size()) continue;
    const uint64_t length = std::min<uint64_t>(stored[i], shards[i]->size());
    const uint64_t count = first_sum_[entry + 1] - first_sum_[entry];
    // A stored size whose stripe count disagrees with the index would misalign the sums, so that
    // shard stays unknown.
    if (stripe_count(stored[i], stripe_) != count) continue;
    std::vector<uint8_t> sums(static_cast<size_t>(count * 4));
    try {
      if (pread_full(fd_, sums.data(), sums.size(), offset_ + first_sum_[entry] * 4) != sums.size()) continue;
    } catch (const CoreError&) {
      continue;
    }
    // Every flag starts true, so any stripe not checked below counts as bad.
    std::vector<bool> flags(static_cast<size_t>(count), true);
    for (uint64_t s = 0; s < count; ++s) {
      const uint64_t at = s * stripe_;
      if (at >= length) break;  // what was not read stays bad
      const auto piece = std::span<const uint8_t>(*shards[i]).subspan(at, std::min(stripe_, stored[i] - at));
      if (piece.size() + at > length) continue;
      uint32_t want = 0;
      for (int b = 0; b < 4; ++b) want |= static_cast<uint32_t>(sums[s * 4 + b]) << (8 * b);
      flags[s] = crc32c(piece) != want;
    }
    bad[i] = std::move(flags);
  }
  return bad;
}

}  // namespace zu
