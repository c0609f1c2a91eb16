// Finding and merging the data regions of sparse files.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zu/tar_writer.h"

namespace zu {

std::optional<std::vector<SparseRegion>> find_data_regions(int fd, uint64_t size) {
  std::vector<SparseRegion> regions;
  uint64_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return regions;
      return std::nullopt;
    }
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return std::nullopt;
    // A file system that reports no progress cannot be trusted further.
    if (static_cast<uint64_t>(hole) <= pos) return std::nullopt;
    uint64_t start = static_cast<uint64_t>(data);
    uint64_t end = std::min(size, static_cast<uint64_t>(hole));
    if (start < end) regions.push_back({start, end - start});
    pos = static_cast<uint64_t>(hole);
  }
  return regions;
}

std::vector<SparseRegion> merge_data_regions(std::vector<SparseRegion> regions) {
  // Merging across the smallest gap leaves every other gap unchanged, so
  // repeated merging closes the gaps in ascending order of (size, position)
  // and the two gaps that stay open are the two largest in that order. This
  // finds them in one pass instead of rescanning after every merge.
  if (regions.size() <= 3) return regions;
  auto gap = [&](size_t i) { return regions[i + 1].offset - regions[i].end(); };
  // Indices of the kept gaps, keep[1] the larger in (size, position) order.
  size_t keep[2] = {0, 1};
  if (gap(1) < gap(0)) std::swap(keep[0], keep[1]);
  for (size_t i = 2; i + 1 < regions.size(); ++i) {
    // A later equal gap outranks an earlier one.
    if (gap(i) >= gap(keep[1])) {
      keep[0] = keep[1];
      keep[1] = i;
    } else if (gap(i) >= gap(keep[0])) {
      keep[0] = i;
    }
  }
  size_t a = std::min(keep[0], keep[1]), b = std::max(keep[0], keep[1]);
  auto span = [&](size_t first, size_t last) {
    return SparseRegion{regions[first].offset, regions[last].end() - regions[first].offset};
  };
  return {span(0, a), span(a + 1, b), span(b + 1, regions.size() - 1)};
}

}  // namespace zu
