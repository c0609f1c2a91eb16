// Deterministic filler for the micro benchmarks: the same bytes every run,
// incompressible, quick to make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zu::bench {

inline std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  uint64_t x = 88172645463325252ULL;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace zu::bench
