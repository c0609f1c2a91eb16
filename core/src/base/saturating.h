// Sums of sizes and offsets taken from untrusted input: a sum that would
// wrap sticks at the largest value, which no file can reach.
#pragma once

#include <cstdint>

namespace zu {

inline uint64_t sat_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace zu
