#include "container/blocks.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_findDecompressedSize
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "zu/error.h"

namespace zu {
namespace {

void throw_if_error(size_t code) {
  if (ZSTD_isError(code)) throw CoreError::compression(ZSTD_getErrorName(code));
}

[[noreturn]] void throw_code(ZSTD_ErrorCode code) {
  throw CoreError::compression(ZSTD_getErrorString(code));
}

// Address space reserved up front for a frame's declared content is capped
// at this multiple of its compressed size; output beyond it (highly
// compressible data, or a frame claiming more than it holds) grows the
// buffer as it actually arrives.
constexpr uint64_t kReserveRatio = 32;

}  // namespace

BlockCompressor::BlockCompressor() : cctx_(ZSTD_createCCtx()) {
  if (cctx_ == nullptr) throw std::bad_alloc();
}

BlockCompressor::~BlockCompressor() { ZSTD_freeCCtx(cctx_); }

size_t BlockCompressor::compress_into(std::span<const uint8_t> data, std::vector<uint8_t>& buffer) {
  // Every block starts from the same state: the parameters set anew, no
  // dictionary, nothing kept from the previous block.
  throw_if_error(ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters));
  throw_if_error(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 0));
  const size_t bound = ZSTD_compressBound(data.size());
  if (buffer.size() < bound) buffer.resize(bound);
  size_t n = ZSTD_compress2(cctx_, buffer.data(), bound, data.data(), data.size());
  throw_if_error(n);
  return n;
}

std::vector<uint8_t> compress_block(std::span<const uint8_t> data) {
  BlockCompressor compressor;
  std::vector<uint8_t> out;
  out.resize(compressor.compress_into(data, out));
  return out;
}

BlockDecompressor::BlockDecompressor() : dctx_(ZSTD_createDCtx()) {
  if (dctx_ == nullptr) throw std::bad_alloc();
  // Accept every window a single-call decode would accept; the window buffer
  // is only touched as output is produced.
  ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX);
}

BlockDecompressor::~BlockDecompressor() { ZSTD_freeDCtx(dctx_); }

// Behaves as one decode of the whole input into a buffer of exactly `limit`
// bytes, but streams into a buffer that grows with the output, so a small
// frame claiming a huge content size costs nothing until it delivers.
std::vector<uint8_t> BlockDecompressor::decompress(std::span<const uint8_t> compressed,
                                                   uint64_t limit) {
  if (limit > kRestoreCeiling) {
    throw CoreError::compression("declared decompressed size " + std::to_string(limit) +
                                 " exceeds limit of " + std::to_string(kRestoreCeiling) +
                                 " bytes");
  }
  std::vector<uint8_t> out;
  if (compressed.empty()) return out;  // no frame at all decodes to nothing

  throw_if_error(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only));
  throw_if_error(ZSTD_DCtx_loadDictionary(dctx_, nullptr, 0));

  const unsigned long long declared = ZSTD_findDecompressedSize(compressed.data(), compressed.size());
  const bool known = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;
  if (known && declared > limit) throw_code(ZSTD_error_dstSize_tooSmall);
  // A frame that declares a plausible size is decoded in one call straight
  // into a buffer of that size. Anything unusual (several frames, a wrong
  // declaration, damage) takes the streaming path below, which reports it.
  if (known && declared <= compressed.size() * kReserveRatio + 65536) {
    out.resize(static_cast<size_t>(declared));
    const size_t n = ZSTD_decompressDCtx(dctx_, out.data(), out.size(), compressed.data(),
                                         compressed.size());
    if (!ZSTD_isError(n) && n == declared) return out;
    throw_if_error(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only));
    out.clear();
  }
  // One byte of room beyond the limit tells "exactly the limit" from "more".
  const uint64_t room = limit + 1;
  if (known) {
    try {
      out.reserve(std::min<uint64_t>(declared + 1, compressed.size() * kReserveRatio + 65536));
    } catch (const std::bad_alloc&) {
      // Growing step by step below still works.
    }
  }

  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  size_t produced = 0;
  bool frame_done = false;
  for (;;) {
    if (produced == out.size()) {
      if (produced == room) throw_code(ZSTD_error_dstSize_tooSmall);
      uint64_t next = std::min<uint64_t>(room, out.size() + std::max<size_t>(out.size(), 65536));
      // Stay inside the reservation while it lasts, so nothing is copied.
      if (out.capacity() > out.size()) next = std::min<uint64_t>(next, out.capacity());
      out.resize(static_cast<size_t>(next));
    }
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    const size_t in_before = in.pos;
    const size_t ret = ZSTD_decompressStream(dctx_, &o, &in);
    // Bytes after a complete frame that do not start another one: the
    // one-call decoder reports the input size as wrong, and so do we.
    if (frame_done && ZSTD_getErrorCode(ret) == ZSTD_error_prefix_unknown) {
      throw_code(ZSTD_error_srcSize_wrong);
    }
    throw_if_error(ret);
    if (ret == 0) frame_done = true;
    const bool progressed = o.pos != produced || in.pos != in_before;
    produced = o.pos;
    if (produced > limit) throw_code(ZSTD_error_dstSize_tooSmall);
    if (in.pos == in.size) {
      if (ret == 0) break;  // last frame complete and flushed
      // More output is pending only when the buffer filled up; otherwise the
      // decoder is waiting for input that is not there.
      if (o.pos < o.size) throw_code(ZSTD_error_srcSize_wrong);
    } else if (!progressed && o.pos < o.size) {
      throw_code(ZSTD_error_srcSize_wrong);
    }
  }
  out.resize(produced);
  return out;
}

size_t BlockDecompressor::decompress_into(std::span<const uint8_t> compressed, uint64_t limit,
                                          std::vector<uint8_t>& buffer) {
  // The one-call path of decompress, without clearing a buffer that is
  // already large enough.
  if (limit <= kRestoreCeiling && !compressed.empty()) {
    const unsigned long long declared =
        ZSTD_findDecompressedSize(compressed.data(), compressed.size());
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
        declared <= limit && declared <= compressed.size() * kReserveRatio + 65536) {
      if (buffer.size() < declared) {
        // Grown in steps that leave room for the next, larger group.
        buffer.reserve(static_cast<size_t>(std::max<uint64_t>(declared, 2 * buffer.size())));
        buffer.resize(static_cast<size_t>(declared));
      }
      throw_if_error(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only));
      const size_t n = ZSTD_decompressDCtx(dctx_, buffer.data(), static_cast<size_t>(declared),
                                           compressed.data(), compressed.size());
      if (!ZSTD_isError(n) && n == declared) return n;
    }
  }
  std::vector<uint8_t> out = decompress(compressed, limit);
  if (buffer.size() < out.size()) buffer.resize(out.size());
  std::copy(out.begin(), out.end(), buffer.begin());
  return out.size();
}

std::vector<uint8_t> decompress_block(std::span<const uint8_t> compressed, uint64_t limit) {
  BlockDecompressor d;
  return d.decompress(compressed, limit);
}

namespace {

// Saturates instead of wrapping on offsets near the top of the range.
uint64_t end_of(const InventoryEntry& e) {
  return e.tar_span > UINT64_MAX - e.tar_offset ? UINT64_MAX : e.tar_offset + e.tar_span;
}

}  // namespace

GroupPlanner::GroupPlanner(uint64_t large_piece) : piece_(std::max<uint64_t>(large_piece, 1)) {}

void GroupPlanner::add(const InventoryEntry& e, std::vector<GroupRange>& out) {
  if (open_) {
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
  if (open_) out.push_back({start_, end_});
  open_ = false;
}

std::vector<GroupRange> plan_group_ranges(std::span<const InventoryEntry> inventory,
                                          uint64_t large_piece) {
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
