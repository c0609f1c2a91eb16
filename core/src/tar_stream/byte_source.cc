/*
 * Reads a tar stream's bytes from memory, from a caller's piece feed, or from a descriptor,
 * keeping pos_ as the stream offset in every case. Descriptors use pread from base_ plus pos_ when
 * they are regular files, and plain read otherwise. Small reads go through the ahead_ buffer, and
 * skip drops buffered bytes before it moves or reads on.
 */
#include "tar_stream/byte_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zu/error.h"

namespace zu {

ByteSource::ByteSource(std::span<const uint8_t> memory) : mem_(memory), end_(memory.size()) {}

// A regular file becomes positional from its current offset, and the end is the rest of the file:
// a size of 100 at offset 30 gives 70. Any other descriptor has an unknown end.
ByteSource::ByteSource(int fd) : fd_(fd), end_(kUnknownEnd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (here >= 0) {
      positional_ = true;
      base_ = static_cast<uint64_t>(here);
      uint64_t total = static_cast<uint64_t>(st.st_size);
      end_ = total > base_ ? total - base_ : 0;
    }
  }
}

ByteSource::ByteSource(int fd, uint64_t start, uint64_t length) : fd_(fd), positional_(true), bounded_(true) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw CoreError::io_errno(errno);
  if (!S_ISREG(st.st_mode)) throw CoreError::io("a range of a stream needs a regular file");
  const uint64_t total = static_cast<uint64_t>(st.st_size);
  base_ = start;
  // A file of 100 bytes with start 40 and length 100 gives end 60, and a start of 120 gives 0.
  end_ = total > start ? std::min(length, total - start) : 0;
}

size_t ByteSource::fill(uint8_t* out, size_t n) {
  // Bounded sources clamp each read to what remains before end_, so pread never returns bytes past
  // the range.
  if (bounded_) n = static_cast<size_t>(std::min<uint64_t>(n, end_ - std::min(pos_, end_)));
  for (;;) {
    ssize_t got = positional_ ? ::pread(fd_, out, n, static_cast<off_t>(base_ + pos_))
                              : ::read(fd_, out, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw CoreError::io_errno(errno);
  }
}

size_t ByteSource::read(uint8_t* buf, size_t n) {
  if (feed_) {
    size_t k = 0;
    while (k < n) {
      const size_t got = feed_->take(buf + k, n - k);
      if (got == 0) break;
      k += got;
    }
    pos_ += k;
    return k;
  }
  if (fd_ < 0) {
    uint64_t avail = mem_.size() - std::min<uint64_t>(pos_, mem_.size());
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, avail));
    if (k > 0) std::memcpy(buf, mem_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t k = 0;
  while (k < n) {
    if (ahead_pos_ < ahead_len_) {
      size_t take = std::min(n - k, ahead_len_ - ahead_pos_);
      std::memcpy(buf + k, ahead_.data() + ahead_pos_, take);
      ahead_pos_ += take;
      pos_ += take;
      k += take;
      continue;
    }
    // Reads of at least kReadAhead bytes bypass the buffer, but only once it is empty, which keeps
    // bytes in order.
    if (n - k >= kReadAhead) {
      size_t got = fill(buf + k, n - k);
      if (got == 0) break;
      pos_ += got;
      k += got;
      continue;
    }
    ahead_.resize(kReadAhead);
    ahead_pos_ = 0;
    ahead_len_ = fill(ahead_.data(), ahead_.size());
    if (ahead_len_ == 0) break;
  }
  return k;
}

void ByteSource::skip(uint64_t n) {
  if (feed_) {
    pos_ += feed_->drop(n);
    return;
  }
  if (fd_ >= 0) {
    // Buffered bytes come first, because for a sequential descriptor they are already gone from
    // the file.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, ahead_len_ - ahead_pos_));
    ahead_pos_ += take;
    pos_ += take;
    n -= take;
  }
  if (fd_ < 0 || positional_) {
    // Positional reads: skipping only moves the offset.
    uint64_t avail = end_ - std::min(pos_, end_);
    pos_ += std::min(n, avail);
    return;
  }
  // A sequential descriptor cannot seek, so it skips by reading into scratch and stops at the
  // first short read, which is the end of the stream.
  uint8_t scratch[65536];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    size_t got = read(scratch, want);
    n -= got;
    if (got < want) return;
  }
}

}  // namespace zu
