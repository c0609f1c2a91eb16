// The bytes of one tar stream, from memory or from a descriptor.
//
// Over memory the source is a view: nothing is copied and any offset can be
// revisited. Over a descriptor it reads front to back: with positional reads
// when the descriptor is a regular file (its own file position is left
// alone, and the end of the stream is known), sequentially otherwise. Small
// reads are served from a read-ahead buffer of kReadAhead bytes; reads of at
// least that size go straight to the caller's memory. Offsets count from the
// start of the view, or from the descriptor's position when the source was
// made. A failing descriptor throws CoreError::io_errno.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace zu {

// A stream handed over piece by piece, by another thread as it is made.
class PieceFeed {
 public:
  virtual ~PieceFeed() = default;
  // Up to `n` bytes, none only at the end of the stream.
  virtual size_t take(uint8_t* out, size_t n) = 0;
  // Passes over up to `n` bytes without copying them; fewer only at the end.
  virtual uint64_t drop(uint64_t n) = 0;
};

class ByteSource {
 public:
  // Marks a stream whose end is not known before it is reached.
  static constexpr uint64_t kUnknownEnd = std::numeric_limits<uint64_t>::max();

  explicit ByteSource(std::span<const uint8_t> memory);
  // The descriptor stays owned by the caller and must outlive the source.
  explicit ByteSource(int fd);
  // `length` bytes of the regular file `fd` from offset `start` (fewer when
  // the file ends first), read with pread. Throws CoreError(Io) for any
  // other descriptor.
  ByteSource(int fd, uint64_t start, uint64_t length);
  // The feed stays owned by the caller and must outlive the source.
  explicit ByteSource(PieceFeed& feed) : feed_(&feed), end_(kUnknownEnd) {}

  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // Up to `n` bytes from the position on; fewer only at the end of the stream.
  size_t read(uint8_t* buf, size_t n);
  // Moves past up to `n` bytes, stopping at the end of the stream.
  void skip(uint64_t n);

  // Offset of the next byte read.
  uint64_t position() const { return pos_; }
  // Known end of the stream, or kUnknownEnd (sequential descriptors).
  uint64_t end() const { return end_; }
  // Bytes known to remain; kUnknownEnd when the end is not known.
  uint64_t known_left() const { return end_ == kUnknownEnd ? kUnknownEnd : end_ - std::min(pos_, end_); }

  bool in_memory() const { return fd_ < 0 && feed_ == nullptr; }
  // True over memory and over regular files: the data a header announces can
  // be checked against the end before it is read.
  bool end_known() const { return end_ != kUnknownEnd; }
  // The whole view (sources over memory only).
  std::span<const uint8_t> memory() const { return mem_; }
  // Sets the position of a source over memory; `offset` is clamped to the end.
  void seek_in_memory(uint64_t offset) { pos_ = std::min<uint64_t>(offset, mem_.size()); }

 private:
  static constexpr size_t kReadAhead = 65536;

  // One read of at most `n` bytes from the descriptor at the position.
  size_t fill(uint8_t* out, size_t n);

  std::span<const uint8_t> mem_;
  int fd_ = -1;
  PieceFeed* feed_ = nullptr;
  bool positional_ = false;  // a regular file read with pread
  bool bounded_ = false;     // reads stop at end_, wherever the file ends
  uint64_t base_ = 0;        // file offset of the stream's start (positional reads)
  uint64_t pos_ = 0;
  uint64_t end_ = 0;
  // Bytes [ahead_pos_, ahead_len_) of ahead_ are the stream from pos_ on.
  std::vector<uint8_t> ahead_;
  size_t ahead_pos_ = 0;
  size_t ahead_len_ = 0;
};

}  // namespace zu
