// What the stripe checksums cost beside the digests pack takes anyway: a
// CRC32C of every 4 KiB (append_stripe_sums) and the SHA-512 of the same
// 256 MiB, in bytes per second on one core.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_data.h"
#include "container/stripe_sums.h"
#include "hashing/hashing.h"

namespace {

using Clock = std::chrono::steady_clock;

double gb_per_s(double bytes, Clock::duration d) { return bytes / std::chrono::duration<double>(d).count() / 1e9; }

}  // namespace

int main() {
  const std::vector<uint8_t> data = zu::bench::random_bytes(256u << 20);
  auto t = Clock::now();
  std::vector<uint8_t> sums;
  zu::append_stripe_sums(data, zu::kStripeWidth, sums);
  const auto crc_time = Clock::now() - t;
  t = Clock::now();
  const std::string digest = zu::sha512_hex(data);
  const auto sha_time = Clock::now() - t;
  std::printf("stripe checksums: %.2f GB/s (%zu sums)\nsha-512:          %.2f GB/s (%.8s...)\n",
              gb_per_s(static_cast<double>(data.size()), crc_time), sums.size() / 4,
              gb_per_s(static_cast<double>(data.size()), sha_time), digest.c_str());
}
