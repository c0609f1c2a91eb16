// The restore ceiling: no decompressed block, decoded tar input, member
// content or rebuilt tar stream is ever larger than 64 GiB, so that a
// hostile size field cannot make a reader allocate or write without bound.
#pragma once

#include <cstdint>

namespace zu {

inline constexpr uint64_t kRestoreCeiling = uint64_t{64} << 30;  // 64 GiB

}  // namespace zu
