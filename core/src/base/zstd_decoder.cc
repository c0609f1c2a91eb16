#include "base/zstd_decoder.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_findDecompressedSize
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>
#include <vector>

#include "zu/file_util.h"

namespace zu {
namespace {

// Address space reserved up front for a frame's declared content is capped
// at this multiple of its compressed size; output beyond it (highly
// compressible data, or a frame claiming more than it holds) grows the
// buffer as it actually arrives.
constexpr uint64_t kReserveRatio = 32;

}  // namespace

ZstdDecoder::ZstdDecoder(ErrorKind errors) : dctx_(ZSTD_createDCtx()), errors_(errors) {
  if (dctx_ == nullptr) throw std::bad_alloc();
  // Accept every window a single-call decode would accept; the window buffer
  // is only touched as output is produced.
  ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX);
}

ZstdDecoder::~ZstdDecoder() { ZSTD_freeDCtx(dctx_); }

void ZstdDecoder::check(size_t code) const {
  if (ZSTD_isError(code)) throw CoreError(errors_, ZSTD_getErrorName(code));
}

void ZstdDecoder::fail(int code) const {
  throw CoreError(errors_, ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(code)));
}

// Behaves as one decode of the whole input into a buffer of exactly `limit`
// bytes, but streams into a buffer that grows with the output.
std::optional<size_t> ZstdDecoder::decode(std::span<const uint8_t> in, uint64_t limit,
                                          std::vector<uint8_t>& buffer) {
  if (in.empty()) return 0;  // no frame at all decodes to nothing
  check(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only));
  check(ZSTD_DCtx_loadDictionary(dctx_, nullptr, 0));

  const unsigned long long declared = ZSTD_findDecompressedSize(in.data(), in.size());
  const bool known = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;
  if (known && declared > limit) return std::nullopt;
  const uint64_t plausible = in.size() * kReserveRatio + 65536;
  // A frame that declares a plausible size is decoded in one call straight
  // into the buffer. Anything unusual (several frames, a wrong declaration,
  // damage) takes the streaming path below, which reports it.
  if (known && declared <= plausible) {
    if (buffer.size() < declared) {
      // Grown in steps that leave room for the next, larger input.
      buffer.reserve(static_cast<size_t>(std::max<uint64_t>(declared, 2 * buffer.size())));
      buffer.resize(static_cast<size_t>(declared));
    }
    const size_t n = ZSTD_decompressDCtx(dctx_, buffer.data(), static_cast<size_t>(declared),
                                         in.data(), in.size());
    if (!ZSTD_isError(n) && n == declared) return n;
    check(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only));
  }
  // One byte of room beyond the limit tells "exactly the limit" from "more".
  const uint64_t room = limit < UINT64_MAX ? limit + 1 : limit;
  if (known && buffer.capacity() < declared + 1) {
    try {
      buffer.reserve(static_cast<size_t>(std::min<uint64_t>(declared + 1, plausible)));
    } catch (const std::bad_alloc&) {
      // Growing step by step below still works.
    }
  }

  ZSTD_inBuffer input{in.data(), in.size(), 0};
  size_t produced = 0;
  bool frame_done = false;
  for (;;) {
    if (produced == buffer.size()) {
      if (produced == room) return std::nullopt;
      uint64_t next = std::min<uint64_t>(room, buffer.size() + std::max<size_t>(buffer.size(), 65536));
      // Stay inside the reservation while it lasts, so nothing is copied.
      if (buffer.capacity() > buffer.size()) next = std::min<uint64_t>(next, buffer.capacity());
      buffer.resize(static_cast<size_t>(next));
    }
    ZSTD_outBuffer output{buffer.data(), std::min<size_t>(buffer.size(), room), produced};
    const size_t in_before = input.pos;
    const size_t ret = ZSTD_decompressStream(dctx_, &output, &input);
    // Bytes after a complete frame that do not start another one: the
    // one-call decoder reports the input size as wrong, and so do we.
    if (frame_done && ZSTD_getErrorCode(ret) == ZSTD_error_prefix_unknown) {
      fail(ZSTD_error_srcSize_wrong);
    }
    check(ret);
    if (ret == 0) frame_done = true;
    const bool progressed = output.pos != produced || input.pos != in_before;
    produced = output.pos;
    if (produced > limit) return std::nullopt;
    if (input.pos == input.size) {
      if (ret == 0) break;  // last frame complete and flushed
      // More output is pending only when the buffer filled up; otherwise the
      // decoder is waiting for input that is not there.
      if (output.pos < output.size) fail(ZSTD_error_srcSize_wrong);
    } else if (!progressed && output.pos < output.size) {
      fail(ZSTD_error_srcSize_wrong);
    }
  }
  return produced;
}

std::optional<uint64_t> ZstdDecoder::decode_range(int fd, uint64_t offset, uint64_t size, uint64_t limit,
                                                  const std::function<void(std::span<const uint8_t>)>& emit,
                                                  const std::function<void(std::span<const uint8_t>)>& on_input) {
  if (size == 0) return 0;
  check(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only));
  check(ZSTD_DCtx_loadDictionary(dctx_, nullptr, 0));
  std::vector<uint8_t> in(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
  std::vector<uint8_t> out(ZSTD_DStreamOutSize());
  uint64_t read = 0;
  uint64_t produced = 0;
  size_t ret = 1;
  bool frame_done = false;
  while (read < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(in.size(), size - read));
    if (pread_full(fd, in.data(), want, offset + read) != want) throw CoreError::io("unexpected end of file while decoding");
    read += want;
    if (on_input) on_input(std::span<const uint8_t>(in.data(), want));
    ZSTD_inBuffer input{in.data(), want, 0};
    while (input.pos < input.size) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      ret = ZSTD_decompressStream(dctx_, &output, &input);
      if (frame_done && ZSTD_getErrorCode(ret) == ZSTD_error_prefix_unknown) fail(ZSTD_error_srcSize_wrong);
      check(ret);
      frame_done = ret == 0;
      if (output.pos > limit - std::min(limit, produced)) return std::nullopt;
      produced += output.pos;
      if (output.pos > 0) emit(std::span<const uint8_t>(out.data(), output.pos));
    }
  }
  // Output still held by the decoder once the input is all in, while the
  // last frame is not complete; none coming means it never will be.
  while (ret != 0) {
    ZSTD_inBuffer input{nullptr, 0, 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ret = ZSTD_decompressStream(dctx_, &output, &input);
    check(ret);
    if (output.pos > limit - std::min(limit, produced)) return std::nullopt;
    produced += output.pos;
    if (output.pos == 0) fail(ZSTD_error_srcSize_wrong);  // the last frame is incomplete
    emit(std::span<const uint8_t>(out.data(), output.pos));
  }
  return produced;
}

size_t ZstdDecoder::decode_prefix(std::span<const uint8_t> in, uint64_t limit,
                                 std::vector<uint8_t>& buffer) {
  // The decoder reports output only from calls that succeed, so a call that
  // fails takes with it what it produced: small steps keep that loss small.
  constexpr size_t kInputStep = 4096;
  if (in.empty() || limit == 0) return 0;
  check(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only));
  check(ZSTD_DCtx_loadDictionary(dctx_, nullptr, 0));
  size_t produced = 0;
  size_t consumed = 0;
  while (produced < limit) {
    if (produced == buffer.size()) {
      uint64_t next = std::min<uint64_t>(limit, buffer.size() + std::max<size_t>(buffer.size(), 65536));
      if (buffer.capacity() > buffer.size()) next = std::min<uint64_t>(next, buffer.capacity());
      buffer.resize(static_cast<size_t>(next));
    }
    ZSTD_inBuffer input{in.data(), std::min(in.size(), consumed + kInputStep), consumed};
    ZSTD_outBuffer output{buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit)),
                          produced};
    const size_t ret = ZSTD_decompressStream(dctx_, &output, &input);
    if (ZSTD_isError(ret)) break;
    const bool progressed = output.pos != produced || input.pos != consumed;
    produced = output.pos;
    consumed = input.pos;
    if (ret == 0 && consumed == in.size()) break;  // last frame complete and flushed
    if (!progressed) break;                        // waiting for input that is not there
  }
  return produced;
}

}  // namespace zu
