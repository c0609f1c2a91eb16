/*
 * Implements the zstd block codec and the planner that cuts a tar stream into group ranges.
 * BlockCompressor keeps one context but resets it on every call, so each frame depends only on its
 * own input, and compress_single_frame sets the same parameters while handing out its frame in
 * pieces. Decompression goes through a ZstdDecoder once check_ceiling has accepted the limit, and
 * a decoder that reports no result becomes the library's dstSize_tooSmall error. plan_group_ranges
 * sorts the entries by tar offset, feeds them one by one to a GroupPlanner that holds at most one
 * open run of small members, and calls finish to flush that run.
 */
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer
#include "container/blocks.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "zu/error.h"

namespace zu {
namespace {

// zstd returns sizes and error codes in one size_t; only a code the library marks as an error
// throws, carrying the library's name for it.
void throw_if_error(size_t code) {
  if (ZSTD_isError(code)) throw CoreError::compression(ZSTD_getErrorName(code));
}

// For failures found here rather than returned by the library, so the message comes from the error
// enum's string.
[[noreturn]] void throw_code(ZSTD_ErrorCode code) {
  throw CoreError::compression(ZSTD_getErrorString(code));
}

}  // namespace

BlockCompressor::BlockCompressor() : cctx_(ZSTD_createCCtx()) {
  if (cctx_ == nullptr) throw std::bad_alloc();
}

BlockCompressor::~BlockCompressor() { ZSTD_freeCCtx(cctx_); }

size_t BlockCompressor::compress_into(std::span<const uint8_t> data, std::vector<uint8_t>& buffer,
                                      bool checksum) {
  // Every block starts from the same state: the parameters set anew, no
  // dictionary, nothing kept from the previous block.
  throw_if_error(ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters));
  throw_if_error(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 0));
  // The checksum flag is set only on request; because the reset above clears it, a call without
  // `checksum` gives a frame without one even after a call that asked for it.
  if (checksum) throw_if_error(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1));
  // compressBound is the worst-case frame size, so ZSTD_compress2 cannot run out of room; since
  // the buffer only grows, the returned n, not buffer.size(), marks where the frame ends.
  const size_t bound = ZSTD_compressBound(data.size());
  if (buffer.size() < bound) buffer.resize(bound);
  size_t n = ZSTD_compress2(cctx_, buffer.data(), bound, data.data(), data.size());
  throw_if_error(n);
  return n;
}

std::vector<uint8_t> compress_block(std::span<const uint8_t> data) {
  BlockCompressor compressor;
  std::vector<uint8_t> out;
  // compress_into may have grown `out` past the frame, so it is trimmed to the returned length.
  out.resize(compressor.compress_into(data, out));
  return out;
}

void compress_single_frame(std::span<const uint8_t> data,
                           const std::function<void(std::span<const uint8_t>)>& emit) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) throw std::bad_alloc();
  // The parameters compress_into sets. The input is given whole, in one
  // call, and read where it lies: the compressor then sees it as the
  // one-shot call does. Fed in pieces, it would copy them into a buffer of
  // its own that wraps around past its window, and find other matches.
  throw_if_error(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 0));
  // Promises zstd that the input stays unchanged and in place between calls, which holds because
  // `data` is passed whole and lives for the entire loop.
  throw_if_error(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_stableInBuffer, 1));
  std::vector<uint8_t> out(ZSTD_CStreamOutSize());
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  for (;;) {
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    // With ZSTD_e_end the result is how many bytes remain to flush; the loop ends at zero. `emit`
    // sees a view into `out`, which the next round overwrites, so it must copy anything it keeps.
    const size_t left = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_end);
    throw_if_error(left);
    if (output.pos > 0) emit(std::span<const uint8_t>(out.data(), output.pos));
    if (left == 0) return;
  }
}

bool decompresses_to(std::span<const uint8_t> compressed, std::span<const uint8_t> expected) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) throw std::bad_alloc();
  std::vector<uint8_t> piece(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  size_t matched = 0;
  // Starting at 1 sends empty input to the second loop, where a call that yields nothing returns
  // false, so empty input never counts as a match, even against empty `expected`.
  size_t left = 1;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{piece.data(), piece.size(), 0};
    left = ZSTD_decompressStream(dctx.get(), &output, &input);
    if (ZSTD_isError(left)) return false;
    // `matched` never exceeds expected.size(), so the subtraction cannot wrap; with 100 expected
    // bytes and 90 matched, a 20-byte piece gives 20 > 10 and the answer is no.
    if (output.pos > expected.size() - matched ||
        std::memcmp(piece.data(), expected.data() + matched, output.pos) != 0) {
      return false;
    }
    matched += output.pos;
  }
  // Output the library still holds once the input is consumed.
  while (left != 0) {
    ZSTD_outBuffer output{piece.data(), piece.size(), 0};
    left = ZSTD_decompressStream(dctx.get(), &output, &input);
    // A call that yields nothing while the library still expects more means a truncated frame;
    // returning here keeps the loop from spinning.
    if (ZSTD_isError(left) || output.pos == 0) return false;
    if (output.pos > expected.size() - matched ||
        std::memcmp(piece.data(), expected.data() + matched, output.pos) != 0) {
      return false;
    }
    matched += output.pos;
  }
  // Rejects output that is only a proper prefix of `expected`.
  return matched == expected.size();
}

BlockDecompressor::BlockDecompressor() : decoder_(ErrorKind::Compression) {}

namespace {

void check_ceiling(uint64_t limit) {
  if (limit > kRestoreCeiling) {
    throw CoreError::compression("declared decompressed size " + std::to_string(limit) +
                                 " exceeds limit of " + std::to_string(kRestoreCeiling) +
                                 " bytes");
  }
}

}  // namespace

std::vector<uint8_t> BlockDecompressor::decompress(std::span<const uint8_t> compressed,
                                                   uint64_t limit) {
  std::vector<uint8_t> out;
  out.resize(decompress_into(compressed, limit, out));
  return out;
}

size_t BlockDecompressor::decompress_into(std::span<const uint8_t> compressed, uint64_t limit,
                                          std::vector<uint8_t>& buffer) {
  check_ceiling(limit);
  const std::optional<size_t> n = decoder_.decode(compressed, limit, buffer);
  // An empty result means the content ran past `limit`, and it is reported with the library's own
  // error for that case.
  if (!n) throw_code(ZSTD_error_dstSize_tooSmall);
  return *n;
}

uint64_t BlockDecompressor::decompress_range(int fd, uint64_t offset, uint64_t size, uint64_t limit,
                                            const std::function<void(std::span<const uint8_t>)>& emit,
                                            const std::function<void(std::span<const uint8_t>)>& on_input) {
  check_ceiling(limit);
  const std::optional<uint64_t> n = decoder_.decode_range(fd, offset, size, limit, emit, on_input);
  if (!n) throw_code(ZSTD_error_dstSize_tooSmall);
  return *n;
}

std::vector<uint8_t> decompress_block(std::span<const uint8_t> compressed, uint64_t limit) {
  BlockDecompressor d;
  return d.decompress(compressed, limit);
}

namespace {

// Saturates instead of wrapping on offsets near the top of the range.
uint64_t end_of(const InventoryEntry& e) {
  // For example, tar_offset = UINT64_MAX - 10 with tar_span = 20 gives UINT64_MAX instead of
  // wrapping to 9.
  return e.tar_span > UINT64_MAX - e.tar_offset ? UINT64_MAX : e.tar_offset + e.tar_span;
}

}  // namespace

// Keeps piece_ positive so the splitting loop in add always moves forward.
GroupPlanner::GroupPlanner(uint64_t large_piece) : piece_(std::max<uint64_t>(large_piece, 1)) {}

void GroupPlanner::add(const InventoryEntry& e, std::vector<GroupRange>& out) {
  if (open_) {
    // Checking `end_ - start_ <= budget` first keeps the subtraction after it from wrapping. The
    // run extends to the new entry's end, so any gap between entries is included: with a run of
    // [0, 1048000), a small entry spanning 1024 bytes exceeds the 576 bytes left and starts a new
    // run.
    if (e.size <= kSmallMemberLimit && end_ - start_ <= kSmallRangeBudget &&
        e.tar_span <= kSmallRangeBudget - (end_ - start_)) {
      end_ = end_of(e);
      return;
    }
    out.push_back({start_, end_});
    open_ = false;
  }
  const uint64_t start = e.tar_offset;
  const uint64_t end = end_of(e);
  // The do-while gives even a zero-span large member one empty range; comparing `end - piece`
  // rather than adding avoids overflow near the top. With start 0, end 2.5 MiB and piece_ 1 MiB,
  // the ranges are [0,1M), [1M,2M), [2M,2.5M).
  if (e.size > kSmallMemberLimit) {
    // A large member alone, in pieces.
    uint64_t piece = start;
    do {
      const uint64_t next = end - piece > piece_ ? piece + piece_ : end;
      out.push_back({piece, next});
      piece = next;
    } while (piece < end);
    return;
  }
  open_ = true;
  start_ = start;
  end_ = end;
}

void GroupPlanner::finish(std::vector<GroupRange>& out) {
  // Clearing open_ makes a second call to finish add nothing.
  if (open_) out.push_back({start_, end_});
  open_ = false;
}

std::vector<GroupRange> plan_group_ranges(std::span<const InventoryEntry> inventory,
                                          uint64_t large_piece) {
  // Sorting a copy leaves the caller's span untouched; the stable sort keeps entries with equal
  // offsets in inventory order.
  std::vector<InventoryEntry> sorted(inventory.begin(), inventory.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const InventoryEntry& a, const InventoryEntry& b) {
                     return a.tar_offset < b.tar_offset;
                   });
  GroupPlanner planner(large_piece);
  std::vector<GroupRange> ranges;
  for (const InventoryEntry& e : sorted) planner.add(e, ranges);
  planner.finish(ranges);
  return ranges;
}

}  // namespace zu
