// Byte sinks: where tar streams and archives are written.
//
// A ByteSink takes bytes in order and may buffer them until flush(). Failures
// are CoreError values of kind Io. CountingWriter sits in front of another
// sink, buffers 128 KiB at a time and counts every byte passed through it,
// so its count is always the offset of the next byte in the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zu {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const uint8_t* data, size_t size) = 0;
  // Hands every buffered byte to the underlying destination.
  virtual void flush() = 0;
};

inline void write_bytes(ByteSink& sink, std::span<const uint8_t> data) {
  sink.write(data.data(), data.size());
}

// Writes to a file descriptor owned by the caller; unbuffered.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(const uint8_t* data, size_t size) override;
  void flush() override {}

 private:
  int fd_;
};

// Appends to a vector owned by the caller, which must outlive the sink.
class VectorSink : public ByteSink {
 public:
  explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
  void write(const uint8_t* data, size_t size) override;
  void flush() override {}

 private:
  std::vector<uint8_t>& out_;
};

// Buffers writes to `inner` in pieces of kBufferSize and counts them. The
// count includes bytes still in the buffer. The destructor does not flush:
// callers flush explicitly so that a failure is reported.
class CountingWriter : public ByteSink {
 public:
  static constexpr size_t kBufferSize = 131072;

  explicit CountingWriter(ByteSink& inner) : inner_(inner) {}
  CountingWriter(const CountingWriter&) = delete;
  CountingWriter& operator=(const CountingWriter&) = delete;

  void write(const uint8_t* data, size_t size) override;
  void flush() override;
  uint64_t count() const { return count_; }

 private:
  void drain();

  ByteSink& inner_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kBufferSize);
  size_t used_ = 0;
  uint64_t count_ = 0;
};

}  // namespace zu
