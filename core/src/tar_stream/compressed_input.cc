#include "tar_stream/compressed_input.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_WINDOWLOG_MAX
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "zu/error.h"
#include "zu/file_util.h"

namespace zu {
namespace {

constexpr size_t kGzipBuffer = 32768;
constexpr size_t kBzip2Buffer = 8192;
constexpr size_t kXzBuffer = 65536;
constexpr size_t kZstdBuffer = 131072;

constexpr std::string_view kGzipMagic("\x1f\x8b", 2);
constexpr std::string_view kBzip2Magic("BZh", 3);
constexpr std::string_view kZstdMagic("\x28\xb5\x2f\xfd", 4);
constexpr std::string_view kXzMagic("\xfd\x37\x7a\x58\x5a\x00", 6);

bool starts_with(std::span<const uint8_t> in, std::string_view magic) {
  return in.size() >= magic.size() && std::memcmp(in.data(), magic.data(), magic.size()) == 0;
}

// The compressed input, read a piece at a time. The decoders take what they
// need from the bytes held and mark it consumed.
class Input {
 public:
  using Read = std::function<size_t(uint8_t*, size_t)>;  // 0 at the end

  Input(Read read, size_t piece)
      : read_(std::move(read)), piece_(std::max<size_t>(piece, 1)),
        buffer_(std::max<size_t>(piece_, kXzMagic.size())) {}

  const uint8_t* data() const { return buffer_.data() + pos_; }
  size_t held() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }

  // Reads the next piece when nothing is held. False at the end of the input.
  bool fill() {
    if (pos_ < end_) return true;
    pos_ = end_ = 0;
    return more();
  }

  bool at_end() { return !fill(); }

  // Whether the unread input starts with `magic` (short of the end of the
  // input, as many bytes as the magic are held afterwards).
  bool next_is(std::string_view magic) {
    if (held() < magic.size()) {
      std::memmove(buffer_.data(), data(), held());
      end_ = held();
      pos_ = 0;
      while (end_ < magic.size() && more()) {
      }
    }
    return starts_with(std::span<const uint8_t>(data(), held()), magic);
  }

  // Reads the rest of the input: true when it is nothing but zero bytes.
  bool rest_is_zero() {
    while (fill()) {
      if (std::any_of(data(), data() + held(), [](uint8_t b) { return b != 0; })) return false;
      consume(held());
    }
    return true;
  }

 private:
  // Appends up to a piece after the bytes held; false when nothing came.
  bool more() {
    if (eof_) return false;
    const size_t n = read_(buffer_.data() + end_, std::min(piece_, buffer_.size() - end_));
    if (n == 0) eof_ = true;
    end_ += n;
    return n > 0;
  }

  Read read_;
  size_t piece_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// The decoded bytes on their way to the caller, counted against the limit.
// The decoders are given room for one byte past the limit: that byte is
// what tells an over-long stream from one that ends exactly at the limit.
class Output {
 public:
  Output(const std::function<void(std::span<const uint8_t>)>& emit, uint64_t limit)
      : emit_(emit), limit_(limit) {}

  // How many bytes the next decoder call may produce into a `chunk` buffer.
  size_t room(size_t chunk) const {
    uint64_t left = limit_ - produced_;
    if (left < std::numeric_limits<uint64_t>::max()) ++left;
    return static_cast<size_t>(std::min<uint64_t>(chunk, left));
  }

  // Hands on `n` decoded bytes; false (and nothing handed on) when they take
  // the output past the limit.
  bool put(const uint8_t* p, size_t n) {
    produced_ += n;
    if (produced_ > limit_) return false;
    if (n > 0) emit_(std::span<const uint8_t>(p, n));
    return true;
  }

 private:
  const std::function<void(std::span<const uint8_t>)>& emit_;
  uint64_t limit_;
  uint64_t produced_ = 0;
};

[[noreturn]] void too_large() {
  throw CoreError::invalid_data("decompressed archive exceeds size limit");
}

void decode_gzip(Input& in, Output& out) {
  z_stream s{};
  if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) throw CoreError::io("cannot start gzip decoder");
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&s};
  std::vector<uint8_t> buf(kGzipBuffer);
  for (;;) {
    in.fill();
    const size_t held = in.held();
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(held);
    const size_t room = out.room(buf.size());
    s.next_out = buf.data();
    s.avail_out = static_cast<uInt>(room);
    int rc = inflate(&s, Z_NO_FLUSH);
    in.consume(held - s.avail_in);
    if (!out.put(buf.data(), room - s.avail_out)) too_large();
    if (rc == Z_STREAM_END) {
      // Another gzip member may follow; zero padding after the last is allowed.
      if (in.next_is(kGzipMagic)) {
        if (inflateReset(&s) != Z_OK) throw CoreError::io("cannot restart gzip decoder");
        continue;
      }
      if (in.rest_is_zero()) break;
      throw CoreError::io("invalid gzip header");
    }
    if (rc == Z_BUF_ERROR) {
      if (s.avail_in == 0 && in.at_end()) throw CoreError::io("unexpected end of file");
      continue;
    }
    if (rc != Z_OK) throw CoreError::io(s.msg != nullptr ? s.msg : "corrupt deflate stream");
  }
}

std::string bzip2_message(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR: return "bzip2 data integrity error";
    case BZ_DATA_ERROR_MAGIC: return "invalid bzip2 header";
    case BZ_MEM_ERROR: return "out of memory";
    case BZ_PARAM_ERROR: return "invalid bzip2 parameter";
    default: return "bzip2 error " + std::to_string(rc);
  }
}

void decode_bzip2(Input& in, Output& out) {
  bz_stream s{};
  int rc = BZ2_bzDecompressInit(&s, 0, 0);
  if (rc != BZ_OK) throw CoreError::io(bzip2_message(rc));
  struct End {
    bz_stream* s;
    ~End() { BZ2_bzDecompressEnd(s); }
  } end{&s};
  std::vector<uint8_t> buf(kBzip2Buffer);
  for (;;) {
    in.fill();
    const size_t held = in.held();
    s.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
    s.avail_in = static_cast<unsigned>(held);
    const size_t room = out.room(buf.size());
    s.next_out = reinterpret_cast<char*>(buf.data());
    s.avail_out = static_cast<unsigned>(room);
    rc = BZ2_bzDecompress(&s);
    in.consume(held - s.avail_in);
    const size_t produced = room - s.avail_out;
    if (!out.put(buf.data(), produced)) too_large();
    if (rc == BZ_STREAM_END) {
      // Another stream may follow (as parallel compressors write them); zero
      // padding after the last is allowed.
      if (in.next_is(kBzip2Magic)) {
        BZ2_bzDecompressEnd(&s);
        s = bz_stream{};
        rc = BZ2_bzDecompressInit(&s, 0, 0);
        if (rc != BZ_OK) throw CoreError::io(bzip2_message(rc));
        continue;
      }
      if (in.rest_is_zero()) break;
      throw CoreError::io("invalid bzip2 header");
    }
    if (rc != BZ_OK) throw CoreError::io(bzip2_message(rc));
    if (produced == 0 && s.avail_in == 0 && in.at_end()) throw CoreError::io("unexpected end of file");
  }
}

[[noreturn]] void zstd_fail(ZSTD_ErrorCode code) { throw CoreError::io(ZSTD_getErrorString(code)); }

void decode_zstd(Input& in, Output& out) {
  struct Context {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ~Context() { ZSTD_freeDCtx(d); }
  } ctx;
  if (ctx.d == nullptr) throw std::bad_alloc();
  // Every window the format allows; the window buffer is allocated as the
  // frame header asks, not as the input grows.
  ZSTD_DCtx_setParameter(ctx.d, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX);
  std::vector<uint8_t> buf(kZstdBuffer);
  bool frame_done = false;  // some frame has been decoded whole
  for (;;) {
    in.fill();
    const size_t room = out.room(buf.size());
    ZSTD_inBuffer input{in.data(), in.held(), 0};
    ZSTD_outBuffer output{buf.data(), room, 0};
    const size_t ret = ZSTD_decompressStream(ctx.d, &output, &input);
    // Bytes after a complete frame that do not start another one: the
    // input is reported as the wrong size, as a one-call decode does.
    if (frame_done && ZSTD_getErrorCode(ret) == ZSTD_error_prefix_unknown) {
      zstd_fail(ZSTD_error_srcSize_wrong);
    }
    if (ZSTD_isError(ret)) throw CoreError::io(ZSTD_getErrorName(ret));
    if (ret == 0) frame_done = true;
    in.consume(input.pos);
    if (!out.put(buf.data(), output.pos)) too_large();
    const bool progressed = output.pos != 0 || input.pos != 0;
    if (in.held() == 0 && in.at_end()) {
      if (ret == 0) break;  // last frame complete and flushed
      // More output is pending only when the buffer filled up; otherwise the
      // decoder is waiting for input that is not there.
      if (output.pos < output.size) zstd_fail(ZSTD_error_srcSize_wrong);
    } else if (!progressed && output.pos < output.size) {
      zstd_fail(ZSTD_error_srcSize_wrong);
    }
  }
}

std::string xz_message(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR: return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "file format not recognized";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of input";
    default: return "decoder error " + std::to_string(static_cast<int>(rc));
  }
}

[[noreturn]] void xz_fail(const std::string& message) {
  throw CoreError::compression("xz decode: " + message);
}

void decode_xz(Input& in, Output& out) {
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret rc = lzma_stream_decoder(&s, std::numeric_limits<uint64_t>::max(), LZMA_CONCATENATED);
  if (rc != LZMA_OK) xz_fail(xz_message(rc));
  struct End {
    lzma_stream* s;
    ~End() { lzma_end(s); }
  } end{&s};
  std::vector<uint8_t> buf(kXzBuffer);
  for (;;) {
    // With concatenated streams the decoder only knows the input is over
    // when told so.
    const lzma_action action = in.fill() ? LZMA_RUN : LZMA_FINISH;
    const size_t held = in.held();
    s.next_in = in.data();
    s.avail_in = held;
    const size_t room = out.room(buf.size());
    s.next_out = buf.data();
    s.avail_out = room;
    rc = lzma_code(&s, action);
    in.consume(held - s.avail_in);
    if (!out.put(buf.data(), room - s.avail_out)) xz_fail("decompressed archive exceeds size limit");
    if (rc == LZMA_STREAM_END) break;
    if (rc != LZMA_OK) xz_fail(xz_message(rc));
  }
}

void decode(Input& in, const std::function<void(std::span<const uint8_t>)>& emit, uint64_t limit) {
  Output out(emit, limit);
  if (in.next_is(kGzipMagic)) return decode_gzip(in, out);
  if (in.next_is(kBzip2Magic)) return decode_bzip2(in, out);
  if (in.next_is(kZstdMagic)) return decode_zstd(in, out);
  if (in.next_is(kXzMagic)) return decode_xz(in, out);
  // Anything else is passed through as it is, without a limit.
  while (in.fill()) {
    emit(std::span<const uint8_t>(in.data(), in.held()));
    in.consume(in.held());
  }
}

}  // namespace

bool has_compression_magic(std::span<const uint8_t> input) {
  return starts_with(input, kGzipMagic) || starts_with(input, kBzip2Magic) ||
         starts_with(input, kZstdMagic) || starts_with(input, kXzMagic);
}

void decode_tar_input_stream(int fd, const std::function<void(std::span<const uint8_t>)>& emit,
                             uint64_t limit) {
  Input in([fd](uint8_t* p, size_t n) { return read_full(fd, p, n); }, kInputPiece);
  decode(in, emit, limit);
}

std::vector<uint8_t> decode_tar_input(std::span<const uint8_t> input, uint64_t limit, size_t piece) {
  size_t taken = 0;
  Input in(
      [&](uint8_t* p, size_t n) {
        n = std::min(n, input.size() - taken);
        if (n > 0) std::memcpy(p, input.data() + taken, n);
        taken += n;
        return n;
      },
      piece);
  std::vector<uint8_t> out;
  decode(in, [&](std::span<const uint8_t> part) { out.insert(out.end(), part.begin(), part.end()); },
         limit);
  return out;
}

}  // namespace zu
