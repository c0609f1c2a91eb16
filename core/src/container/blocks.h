// Blocks: the zstd codec every stored block goes through, and the planner
// that cuts a tar stream into the byte ranges that become parity groups.
//
// Compression is deterministic: a fresh context per block, level 0 (the
// library's default), one frame carrying its content size. Decompression is
// bounded by a caller-given limit that may never exceed the restore ceiling.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/zstd_decoder.h"
#include "zu/inventory.h"
#include "zu/limits.h"

struct ZSTD_CCtx_s;

namespace zu {

// Members whose inventory size is at most this are small and may share a range.
inline constexpr uint64_t kSmallMemberLimit = 65536;
// A run of small members is cut before it grows past this many bytes.
inline constexpr uint64_t kSmallRangeBudget = 1048576;
// The large-piece length G is never below this.
inline constexpr uint64_t kMinLargePiece = 1048576;

// Compresses `data` as one zstd frame. Throws CoreError(Compression) with the
// library's error name.
std::vector<uint8_t> compress_block(std::span<const uint8_t> data);

// The frame compress_block gives for `data`, handed to `emit` in pieces as
// it is made. `data` is read where it lies, never copied (a mapped file
// will do): memory stays that of the compressor and one piece whatever the
// size.
void compress_single_frame(std::span<const uint8_t> data,
                           const std::function<void(std::span<const uint8_t>)>& emit);

// Whether the zstd frames of `compressed` decode to exactly `expected`,
// the last one complete. Decoded a small piece at a time and compared as it
// goes, so memory stays small whatever the sizes; damaged input is simply
// "no".
bool decompresses_to(std::span<const uint8_t> compressed, std::span<const uint8_t> expected);

// A compression context kept from block to block, giving exactly the frames
// compress_block gives. Not copyable.
class BlockCompressor {
 public:
  BlockCompressor();
  ~BlockCompressor();
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  // The frame of `data` into `buffer`, reused from call to call (it only
  // grows): returns the frame's length at its start. `checksum` adds the
  // frame's content checksum.
  size_t compress_into(std::span<const uint8_t> data, std::vector<uint8_t>& buffer,
                       bool checksum = false);

 private:
  ZSTD_CCtx_s* cctx_;
};

// A decompression context shared by the blocks of one restore. Not copyable.
class BlockDecompressor {
 public:
  BlockDecompressor();
  BlockDecompressor(const BlockDecompressor&) = delete;
  BlockDecompressor& operator=(const BlockDecompressor&) = delete;

  // Decompresses every frame of `compressed`, producing at most `limit`
  // bytes. Throws CoreError(Compression): the ceiling message when `limit`
  // exceeds kRestoreCeiling, the library's error name otherwise (its
  // "destination buffer too small" error when the content exceeds `limit`).
  //
  // Memory grows with the output actually produced, never with what a frame
  // header or the caller's limit merely claims.
  std::vector<uint8_t> decompress(std::span<const uint8_t> compressed, uint64_t limit);
  // The same into `buffer`, which is reused from call to call (it only
  // grows, and is not cleared first): returns the length of the output at
  // its start.
  size_t decompress_into(std::span<const uint8_t> compressed, uint64_t limit,
                         std::vector<uint8_t>& buffer);
  // The same for the `size` bytes at `offset` of `fd`, read and handed to
  // `emit` a piece at a time; returns the output's length. The same errors,
  // and CoreError(Io) when the file ends early.
  // `on_input` sees each piece read before it is decoded (ZstdDecoder::decode_range).
  uint64_t decompress_range(int fd, uint64_t offset, uint64_t size, uint64_t limit,
                            const std::function<void(std::span<const uint8_t>)>& emit,
                            const std::function<void(std::span<const uint8_t>)>& on_input = {});

 private:
  ZstdDecoder decoder_;
};

// One-off decompression with its own context.
std::vector<uint8_t> decompress_block(std::span<const uint8_t> compressed, uint64_t limit);

// A half-open byte range [start, end) of a tar stream.
struct GroupRange {
  uint64_t start = 0;
  uint64_t end = 0;

  bool operator==(const GroupRange&) const = default;
};

// plan_group_ranges for entries that arrive one by one in stream order:
// each range is handed out as soon as no later entry can join it.
class GroupPlanner {
 public:
  explicit GroupPlanner(uint64_t large_piece);
  // Appends to `out` the ranges that `entry` closes.
  void add(const InventoryEntry& entry, std::vector<GroupRange>& out);
  // Appends the last range.
  void finish(std::vector<GroupRange>& out);

 private:
  uint64_t piece_;
  bool open_ = false;  // a run of small members is open: [start_, end_)
  uint64_t start_ = 0;
  uint64_t end_ = 0;
};

// Cuts the stream described by `inventory` into group ranges: each large
// member (size above kSmallMemberLimit) alone in pieces of at most
// `large_piece` bytes, runs of small members packed up to kSmallRangeBudget.
// Ranges come out ordered by start. `large_piece` must be positive.
std::vector<GroupRange> plan_group_ranges(std::span<const InventoryEntry> inventory,
                                          uint64_t large_piece);

}  // namespace zu
