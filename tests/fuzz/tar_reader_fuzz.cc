// Fuzz target: the tar reader over a stream in memory, every member read
// with its data in each of the reader's ways.
#include <cstdint>
#include <vector>

#include "zu/error.h"
#include "zu/tar_reader.h"

namespace {

// Bounds the expanded content of sparse members, whose holes cost no input.
constexpr uint64_t kContentLimit = 16 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    zu::TarReader reader(std::span<const uint8_t>(data, size));
    unsigned index = 0;
    while (auto member = reader.next()) {
      switch (index++ % 3) {
        case 0:
          (void)reader.read_content(kContentLimit);
          break;
        case 1:
          (void)reader.data_view();
          (void)reader.read_data();
          break;
        default: {
          uint8_t buf[700];
          uint64_t total = 0;
          size_t n;
          while ((n = reader.read_expanded(buf, sizeof buf)) > 0 && (total += n) < kContentLimit) {
          }
          break;
        }
      }
    }
  } catch (const zu::CoreError&) {
  }
  return 0;
}
