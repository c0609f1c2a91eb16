// Fuzz target: compressed tar input (gzip, bzip2, xz, zstd or plain),
// decoded and then read member by member.
#include <cstdint>
#include <vector>

#include "tar_stream/compressed_input.h"
#include "zu/error.h"
#include "zu/tar_reader.h"

namespace {

// A decoding ceiling well below the fuzzer's memory limit; the limit's own
// handling is part of what is fuzzed.
constexpr uint64_t kDecodeLimit = 32 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    std::vector<uint8_t> tar =
        zu::decode_tar_input(std::span<const uint8_t>(data, size), kDecodeLimit);
    zu::TarReader reader(tar);
    while (reader.next()) (void)reader.read_content(kDecodeLimit);
  } catch (const zu::CoreError&) {
  }
  return 0;
}
