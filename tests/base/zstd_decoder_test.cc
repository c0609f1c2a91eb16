#include "base/zstd_decoder.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "zu/error.h"
#include "zu/file_util.h"

namespace zu {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame_of(const Bytes& data) {
  Bytes out(ZSTD_compressBound(data.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// A skippable frame of `n` bytes of payload, as the backup's offset records.
Bytes skippable(size_t n) {
  Bytes out = {0x5e, 0x2a, 0x4d, 0x18, static_cast<uint8_t>(n), 0, 0, 0};
  out.resize(out.size() + n, 0xab);
  return out;
}

struct Decoded {
  std::optional<uint64_t> total;
  Bytes out;
};

// `bytes` at offset 100 of a file, decoded from there.
Decoded decode_at(const Bytes& bytes, uint64_t limit) {
  TempFile file;
  Bytes padded(100, 0x77);
  padded.insert(padded.end(), bytes.begin(), bytes.end());
  write_all(file.fd(), padded.data(), padded.size());
  Decoded d;
  ZstdDecoder decoder(ErrorKind::Compression);
  d.total = decoder.decode_range(file.fd(), 100, bytes.size(), limit,
                                 [&](std::span<const uint8_t> piece) { d.out.insert(d.out.end(), piece.begin(), piece.end()); });
  return d;
}

TEST(ZstdDecoderTest, DecodesAFileRangePieceByPiece) {
  std::mt19937 rng(5);
  Bytes a(3 << 20), b(200000, 'z');
  for (auto& x : a) x = static_cast<uint8_t>(rng());
  // Frames larger than one read, skippable frames between them.
  Bytes input = skippable(12);
  for (const Bytes* part : {&a, &b}) {
    const Bytes f = frame_of(*part);
    input.insert(input.end(), f.begin(), f.end());
    const Bytes s = skippable(12);
    input.insert(input.end(), s.begin(), s.end());
  }
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  const Decoded whole = decode_at(input, want.size());
  EXPECT_EQ(whole.total, want.size());
  EXPECT_TRUE(whole.out == want);

  // More than the limit: nothing, and no more than the limit handed over.
  const Decoded over = decode_at(input, want.size() - 1);
  EXPECT_FALSE(over.total.has_value());
  EXPECT_LE(over.out.size(), want.size() - 1);

  // A frame cut short, and bytes after a frame that start none, fail as
  // the one-call decoder fails.
  Bytes cut(input.begin(), input.end() - 40);  // into the last zstd frame
  Bytes trailing = frame_of(b);
  trailing.push_back(0x42);
  for (const Bytes* bad : {&cut, &trailing}) {
    try {
      decode_at(*bad, UINT64_MAX);
      ADD_FAILURE() << "damaged input decoded";
    } catch (const CoreError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Compression);
      EXPECT_EQ(e.message(), "Src size is incorrect");
    }
  }
  EXPECT_EQ(decode_at({}, 0).total, 0u);
}

}  // namespace
}  // namespace zu
