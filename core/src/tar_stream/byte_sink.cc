#include "zu/byte_sink.h"

#include <cstring>

#include "zu/file_util.h"

namespace zu {

void FdSink::write(const uint8_t* data, size_t size) { write_all(fd_, data, size); }

void VectorSink::write(const uint8_t* data, size_t size) {
  if (size > 0) out_.insert(out_.end(), data, data + size);
}

void CountingWriter::drain() {
  if (used_ == 0) return;
  // Empty the buffer before handing it on so that a failing inner sink does
  // not see the same bytes twice when the caller retries flush().
  size_t n = used_;
  used_ = 0;
  inner_.write(buffer_.data(), n);
}

void CountingWriter::write(const uint8_t* data, size_t size) {
  count_ += size;
  while (size > 0) {
    if (used_ == 0 && size >= kBufferSize) {
      // Whole buffers pass straight through.
      size_t n = size - size % kBufferSize;
      inner_.write(data, n);
      data += n;
      size -= n;
      continue;
    }
    size_t n = std::min(size, kBufferSize - used_);
    std::memcpy(buffer_.data() + used_, data, n);
    used_ += n;
    data += n;
    size -= n;
    if (used_ == kBufferSize) drain();
  }
}

void CountingWriter::flush() {
  drain();
  inner_.flush();
}

}  // namespace zu
