// A file read through one window: a read inside the window is a copy,
// others move it to where they begin (a read as large as the window goes
// straight to the file). For lists that read a file mostly in order.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "zu/file_util.h"

namespace zu {

class ReadWindow {
 public:
  explicit ReadWindow(size_t size) : size_(size) {}

  // Copies `length` bytes at `at` of `fd` into `out`; false when the file
  // ends before them.
  bool read(int fd, uint64_t at, void* out, size_t length) {
    if (!holds(at, length)) {
      if (length >= size_) return pread_full(fd, out, length, at) == length;
      bytes_.resize(size_);
      bytes_.resize(pread_full(fd, bytes_.data(), size_, at));
      at_ = at;
      if (bytes_.size() < length) return false;
    }
    if (length > 0) std::memcpy(out, bytes_.data() + (at - at_), length);
    return true;
  }

  // As read, but bytes outside the window are read from the file alone and
  // the window stays where it is: for reads scattered over a file that is
  // otherwise read in order.
  bool read_apart(int fd, uint64_t at, void* out, size_t length) {
    if (!holds(at, length)) return pread_full(fd, out, length, at) == length;
    if (length > 0) std::memcpy(out, bytes_.data() + (at - at_), length);
    return true;
  }

 private:
  bool holds(uint64_t at, size_t length) const {
    return at >= at_ && at - at_ <= bytes_.size() && length <= bytes_.size() - (at - at_);
  }

  size_t size_;
  std::vector<uint8_t> bytes_;
  uint64_t at_ = 0;
};

}  // namespace zu
