// Times manifest_from_json on the manifest of a large archive: 600,000
// blocks (100,000 parity groups of 4 + 2 shards), each with a 128-character
// digest text. Prints the text size and the best and median parse times,
// both elapsed and as processor time of this process (user + system), the
// latter being less disturbed by other work on a shared machine.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "zu/manifest.h"

namespace {

// 600000 / 6 gives 100000 groups, so num_data 400000 and num_parity 200000 add up to kBlocks.
constexpr uint64_t kBlocks = 600000;
constexpr uint64_t kShardsPerGroup = 6;

zu::ZuManifest large_manifest() {
  static const char kHex[] = "0123456789abcdef";
  zu::ZuManifest m;
  m.version = "1.0";
  m.block_size = 1048576;
  m.num_data = kBlocks / kShardsPerGroup * 4;
  m.num_parity = kBlocks / kShardsPerGroup * 2;
  m.merkle_root = std::string(128, 'f');
  m.compressed = true;
  // A fixed seed makes every run build the same manifest, so every run parses identical text.
  uint64_t state = 0x9e3779b97f4a7c15u;
  m.hashes.reserve(kBlocks);
  m.block_sizes.reserve(kBlocks);
  for (uint64_t i = 0; i < kBlocks; ++i) {
    std::string digest(128, '0');
    for (char& c : digest) {
      // Each character advances the linear congruential state once; its top four bits, 0 to 15,
      // index kHex.
      state = state * 6364136223846793005u + 1442695040888963407u;
      c = kHex[state >> 60];
    }
    m.hashes.push_back(std::move(digest));
    // Sizes cycle through 262144 to 262655, repeating every 512 blocks.
    m.block_sizes.push_back(262144 + i % 512);
  }
  std::vector<zu::GroupMeta> groups;
  for (uint64_t g = 0; g < kBlocks / kShardsPerGroup; ++g) {
    groups.push_back({g * 4194304, 4194304, 1048576, 4, 2, 262144, g * kShardsPerGroup,
                      kShardsPerGroup});
  }
  m.groups = std::move(groups);
  m.compressed_bytes = kBlocks / kShardsPerGroup * 1048576;
  m.uncompressed_sizes = {kBlocks / kShardsPerGroup * 4194304 + 1024};
  m.signatures = {{"ed25519", std::string(44, 'A'), std::string(88, 'B')}};
  // The single signature repeats the first entry of signatures, so both must survive the round
  // trip for the comparison below.
  m.signature = m.signatures[0];
  return m;
}

// User plus system time of the whole process from getrusage, in seconds, counting every thread.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main() {
  const zu::ZuManifest m = large_manifest();
  // Parsing the text that manifest_to_json wrote lets each parsed result be compared with m.
  const std::string text = zu::manifest_to_json(m);
  std::vector<double> elapsed;
  std::vector<double> cpu;
  // Seven runs, once sorted in ascending order, put the best at front() and the median at index 7
  // / 2 = 3.
  for (int run = 0; run < 7; ++run) {
    double cpu_start = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    zu::ZuManifest back = zu::manifest_from_json(text);
    auto stop = std::chrono::steady_clock::now();
    cpu.push_back(cpu_seconds() - cpu_start);
    elapsed.push_back(std::chrono::duration<double>(stop - start).count());
    // The check comes after both clock readings, so the comparison is not part of the timed parse.
    if (back != m) {
      std::fprintf(stderr, "manifest read back differs from the one written\n");
      return 1;
    }
  }
  std::sort(elapsed.begin(), elapsed.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("manifest_from_json: %llu hashes, %zu bytes of JSON\n",
              static_cast<unsigned long long>(kBlocks), text.size());
  std::printf("  elapsed: best %.3f s, median %.3f s\n", elapsed.front(),
              elapsed[elapsed.size() / 2]);
  std::printf("  cpu:     best %.3f s, median %.3f s\n", cpu.front(), cpu[cpu.size() / 2]);
  return 0;
}
