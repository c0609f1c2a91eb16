/*
 * Checks the CRC-32C function and per-stripe checksums. append_stripe_sums sums a whole buffer at
 * once, writing 4 bytes per stripe including a short last one. StripeSummer is fed the same data
 * in arbitrary pieces and must keep the same sums for the whole stripes, stored in a spool that is
 * read back through read_prefix.
 */
#include "container/stripe_sums.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace zu {
namespace {

// The same seed always gives the same bytes.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The span only views the text, so it is valid while the text lives; string literals last for the
// whole program.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(StripeSumsTest, Crc32cIsTheCastagnoliChecksum) {
  // This is the standard check value for "123456789".
  EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
  EXPECT_EQ(crc32c(bytes_of("")), 0u);
  const std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
}

TEST(StripeSumsTest, PiecesOfAnySizeGiveTheSameChecksums) {
  const std::vector<uint8_t> data = random_bytes(5 * 4096 + 123, 3);
  std::vector<uint8_t> whole;
  append_stripe_sums(data, 4096, whole);
  // 5 * 4096 + 123 bytes make 5 whole stripes plus a 123-byte tail, so 6 sums of 4 bytes give 24.
  ASSERT_EQ(whole.size(), 6u * 4);

  StripeSummer summer;
  size_t at = 0;
  // The pieces straddle stripe edges. The first five add up to 17196 of the 20603 bytes, so min
  // clamps the last piece to 3407.
  for (size_t piece : {1u, 4095u, 4097u, 3u, 9000u, 100000u}) {
    const size_t n = std::min(piece, data.size() - at);
    summer.feed(std::span<const uint8_t>(data).subspan(at, n));
    at += n;
  }
  EXPECT_EQ(summer.fed(), data.size());
  // The whole stripes only; the short last one is the caller's. They come
  // back from their spool in pieces, a prefix as asked.
  auto read_back = [&](uint64_t length) {
    std::vector<uint8_t> out;
    summer.whole().read_prefix(length, [&](std::span<const uint8_t> p) { out.insert(out.end(), p.begin(), p.end()); });
    return out;
  };
  // The tail's sum is absent here, so only 5 sums remain.
  EXPECT_EQ(summer.whole().size(), 5u * 4);
  EXPECT_EQ(read_back(5 * 4), std::vector<uint8_t>(whole.begin(), whole.begin() + 5 * 4));
  EXPECT_EQ(read_back(2 * 4), std::vector<uint8_t>(whole.begin(), whole.begin() + 2 * 4));
  // Asking for 100 bytes yields only the 20 that exist.
  EXPECT_EQ(read_back(100), std::vector<uint8_t>(whole.begin(), whole.begin() + 5 * 4));
}

}  // namespace
}  // namespace zu
