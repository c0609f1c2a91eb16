// Throughput of the group erasure code at the pack defaults: 4 MiB of
// compressed group bytes, 4 data and 2 parity shards of 1 MiB. Reports
// encoding (cut, zero-fill and parity) and reconstruction with two data
// shards lost, in group bytes per second on one core.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_data.h"
#include "container/parity.h"

namespace {

using Clock = std::chrono::steady_clock;

using zu::bench::random_bytes;

double gib_per_s(double bytes, Clock::duration d) {
  return bytes / std::chrono::duration<double>(d).count() / (1024.0 * 1024 * 1024);
}

}  // namespace

int main() {
  constexpr uint64_t kGroup = 4 << 20, kK = 4, kM = 2, kS = kGroup / kK;
  constexpr int kRounds = 200;
  const auto group = random_bytes(kGroup);

  // Encoding group after group into the same shard buffers.
  size_t sink = 0;
  Clock::duration encode_time{};
  std::vector<std::vector<uint8_t>> shards;
  for (int r = 0; r < kRounds; ++r) {
    auto t = Clock::now();
    zu::encode_group_shards_into(group, kK, kM, kS, shards);
    encode_time += Clock::now() - t;
    sink += shards[4][r];
  }

  // Fresh shard buffers per group: page faults dominate on small VMs.
  Clock::duration fresh_time{};
  for (int r = 0; r < kRounds / 4; ++r) {
    auto t = Clock::now();
    auto fresh = zu::encode_group_shards(group, kK, kM, kS);
    fresh_time += Clock::now() - t;
    sink += fresh[5][r];
  }

  // The parity computation alone, on shards already in place.
  zu::ErasureCode code(kK, kM);
  std::vector<const uint8_t*> data;
  for (size_t j = 0; j < kK; ++j) data.push_back(shards[j].data());
  std::vector<std::vector<uint8_t>> parity(kM, std::vector<uint8_t>(kS));
  std::vector<uint8_t*> out = {parity[0].data(), parity[1].data()};
  auto t = Clock::now();
  for (int r = 0; r < kRounds; ++r) code.encode(data.data(), out.data(), kS);
  const auto raw_time = Clock::now() - t;

  // Reconstruction with data shards 0 and 2 lost, decode tables cached.
  zu::ErasureCodeCache cache;
  Clock::duration rebuild_time{};
  zu::ShardSlots slots(shards.begin(), shards.end());
  slots[0].reset();
  slots[2].reset();
  std::vector<uint8_t> bytes;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    zu::reconstruct_group_into(slots, kK, kM, kS, kGroup, cache, bytes);
    rebuild_time += Clock::now() - t0;
    if (bytes != group) {
      std::fprintf(stderr, "reconstruction mismatch\n");
      return 1;
    }
  }

  const double total = static_cast<double>(kGroup) * kRounds;
  std::printf("encode_group_shards_into        : %.2f GiB/s\n", gib_per_s(total, encode_time));
  std::printf("encode_group_shards, new buffers: %.2f GiB/s\n",
              gib_per_s(total / 4, fresh_time));
  std::printf("parity computation only         : %.2f GiB/s\n", gib_per_s(total, raw_time));
  std::printf("reconstruct_group_into, 2 lost  : %.2f GiB/s\n", gib_per_s(total, rebuild_time));
  return sink == 0xFFFFFFFF ? 2 : 0;
}
