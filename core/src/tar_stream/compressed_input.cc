#include "tar_stream/compressed_input.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "base/zstd_decoder.h"
#include "zu/error.h"

namespace zu {
namespace {

constexpr size_t kGzipBuffer = 32768;
constexpr size_t kBzip2Buffer = 8192;
constexpr size_t kXzBuffer = 65536;
// zlib and libbz2 count input in unsigned int; larger inputs are fed in pieces.
constexpr size_t kMaxFeed = 1u << 30;

bool starts_with(std::span<const uint8_t> in, std::string_view magic) {
  return in.size() >= magic.size() && std::memcmp(in.data(), magic.data(), magic.size()) == 0;
}

bool all_zero(std::span<const uint8_t> in) {
  return std::all_of(in.begin(), in.end(), [](uint8_t b) { return b == 0; });
}

// The decoded bytes, grown chunk by chunk, never more than one byte past
// the limit: that byte is what tells an over-long stream from one that
// ends exactly at the limit.
class BoundedOutput {
 public:
  explicit BoundedOutput(uint64_t limit) : limit_(limit) {}

  // How many bytes the next decoder call may produce into a `chunk` buffer.
  size_t room(size_t chunk) const {
    uint64_t left = limit_ - out_.size();
    if (left < std::numeric_limits<uint64_t>::max()) ++left;
    return static_cast<size_t>(std::min<uint64_t>(chunk, left));
  }

  // Appends; returns false when the output has passed the limit.
  bool append(const uint8_t* p, size_t n) {
    out_.insert(out_.end(), p, p + n);
    return out_.size() <= limit_;
  }

  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  uint64_t limit_;
  std::vector<uint8_t> out_;
};

[[noreturn]] void too_large() {
  throw CoreError::invalid_data("decompressed archive exceeds size limit");
}

std::vector<uint8_t> decode_gzip(std::span<const uint8_t> in, uint64_t limit) {
  z_stream s{};
  if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) throw CoreError::io("cannot start gzip decoder");
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&s};
  BoundedOutput out(limit);
  std::vector<uint8_t> buf(kGzipBuffer);
  size_t fed = 0;  // input bytes handed to zlib so far
  for (;;) {
    if (s.avail_in == 0 && fed < in.size()) {
      size_t n = std::min(kMaxFeed, in.size() - fed);
      s.next_in = const_cast<Bytef*>(in.data() + fed);
      s.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    size_t room = out.room(buf.size());
    s.next_out = buf.data();
    s.avail_out = static_cast<uInt>(room);
    int rc = inflate(&s, Z_NO_FLUSH);
    if (!out.append(buf.data(), room - s.avail_out)) too_large();
    if (rc == Z_STREAM_END) {
      // Another gzip member may follow; zero padding after the last is allowed.
      auto rest = in.subspan(fed - s.avail_in);
      if (rest.empty() || all_zero(rest)) break;
      if (!starts_with(rest, "\x1f\x8b")) throw CoreError::io("invalid gzip header");
      if (inflateReset(&s) != Z_OK) throw CoreError::io("cannot restart gzip decoder");
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      if (s.avail_in == 0 && fed == in.size()) throw CoreError::io("unexpected end of file");
      continue;
    }
    if (rc != Z_OK) throw CoreError::io(s.msg != nullptr ? s.msg : "corrupt deflate stream");
  }
  return out.take();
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

std::vector<uint8_t> decode_bzip2(std::span<const uint8_t> in, uint64_t limit) {
  bz_stream s{};
  int rc = BZ2_bzDecompressInit(&s, 0, 0);
  if (rc != BZ_OK) throw CoreError::io(bzip2_message(rc));
  struct End {
    bz_stream* s;
    ~End() { BZ2_bzDecompressEnd(s); }
  } end{&s};
  BoundedOutput out(limit);
  std::vector<uint8_t> buf(kBzip2Buffer);
  size_t fed = 0;
  for (;;) {
    if (s.avail_in == 0 && fed < in.size()) {
      size_t n = std::min(kMaxFeed, in.size() - fed);
      s.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data() + fed));
      s.avail_in = static_cast<unsigned>(n);
      fed += n;
    }
    size_t room = out.room(buf.size());
    s.next_out = reinterpret_cast<char*>(buf.data());
    s.avail_out = static_cast<unsigned>(room);
    rc = BZ2_bzDecompress(&s);
    size_t produced = room - s.avail_out;
    if (!out.append(buf.data(), produced)) too_large();
    if (rc == BZ_STREAM_END) {
      auto rest = in.subspan(fed - s.avail_in);
      if (rest.empty() || all_zero(rest)) break;
      if (!starts_with(rest, "BZh")) throw CoreError::io("invalid bzip2 header");
      // Restart on the next stream with the unread input.
      char* next = s.next_in;
      unsigned avail = s.avail_in;
      BZ2_bzDecompressEnd(&s);
      s = bz_stream{};
      rc = BZ2_bzDecompressInit(&s, 0, 0);
      if (rc != BZ_OK) throw CoreError::io(bzip2_message(rc));
      s.next_in = next;
      s.avail_in = avail;
      continue;
    }
    if (rc != BZ_OK) throw CoreError::io(bzip2_message(rc));
    if (produced == 0 && s.avail_in == 0 && fed == in.size())
      throw CoreError::io("unexpected end of file");
  }
  return out.take();
}

std::vector<uint8_t> decode_zstd(std::span<const uint8_t> in, uint64_t limit) {
  ZstdDecoder decoder(ErrorKind::Io);
  std::vector<uint8_t> out;
  const std::optional<size_t> n = decoder.decode(in, limit, out);
  if (!n) too_large();
  out.resize(*n);
  return out;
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

std::vector<uint8_t> decode_xz(std::span<const uint8_t> in, uint64_t limit) {
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret rc = lzma_stream_decoder(&s, std::numeric_limits<uint64_t>::max(), LZMA_CONCATENATED);
  if (rc != LZMA_OK) xz_fail(xz_message(rc));
  struct End {
    lzma_stream* s;
    ~End() { lzma_end(s); }
  } end{&s};
  BoundedOutput out(limit);
  std::vector<uint8_t> buf(kXzBuffer);
  s.next_in = in.data();
  s.avail_in = in.size();
  for (;;) {
    size_t room = out.room(buf.size());
    s.next_out = buf.data();
    s.avail_out = room;
    rc = lzma_code(&s, LZMA_FINISH);
    if (!out.append(buf.data(), room - s.avail_out))
      xz_fail("decompressed archive exceeds size limit");
    if (rc == LZMA_STREAM_END) break;
    if (rc != LZMA_OK) xz_fail(xz_message(rc));
  }
  return out.take();
}

}  // namespace

bool has_compression_magic(std::span<const uint8_t> input) {
  return starts_with(input, "\x1f\x8b") || starts_with(input, "BZh") ||
         starts_with(input, "\x28\xb5\x2f\xfd") ||
         starts_with(input, std::string_view("\xfd\x37\x7a\x58\x5a\x00", 6));
}

std::vector<uint8_t> decode_tar_input(std::span<const uint8_t> input, uint64_t limit) {
  if (starts_with(input, "\x1f\x8b")) return decode_gzip(input, limit);
  if (starts_with(input, "BZh")) return decode_bzip2(input, limit);
  if (starts_with(input, "\x28\xb5\x2f\xfd")) return decode_zstd(input, limit);
  if (starts_with(input, std::string_view("\xfd\x37\x7a\x58\x5a\x00", 6)))
    return decode_xz(input, limit);
  return std::vector<uint8_t>(input.begin(), input.end());
}

}  // namespace zu
