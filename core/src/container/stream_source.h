// The finished tar stream T as the container writer reads it back: by
// offset, as a digest of its first bytes, or copied onto the archive. T is
// either a temporary file (pack walks a tree into it) or bytes in memory
// (a stream handed over whole). A source reads, it never writes; a range
// outside it fails with CoreError (io for a file that ends early,
// invalid_data for memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zu {

// A finished tar stream, in a file or in memory, read by offset.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual uint64_t size() const = 0;
  virtual void read_at(uint64_t offset, uint8_t* data, size_t length) const = 0;
  // Digest of the first `length` bytes.
  virtual std::string digest_prefix(uint64_t length) const = 0;
  // Appends the first `length` bytes to the current position of `out`.
  virtual void copy_prefix(uint64_t length, int out) const = 0;
};

// T in a file from byte `base` on, `size` bytes long as far as the writer
// knows (UINT64_MAX while it is still being written). Bytes from `zeros_from`
// on read as zeros whatever the file holds there: the closing zero blocks of
// a stream written in place, which the next member of the archive may
// already overwrite. The descriptor stays the caller's; its file position is
// never used.
class FileSource : public StreamSource {
 public:
  FileSource(int fd, uint64_t size, uint64_t base = 0, uint64_t zeros_from = UINT64_MAX)
      : fd_(fd), size_(size), base_(base), zeros_from_(zeros_from) {}
  uint64_t size() const override { return size_; }
  void read_at(uint64_t offset, uint8_t* data, size_t length) const override;
  std::string digest_prefix(uint64_t length) const override;
  void copy_prefix(uint64_t length, int out) const override;

 private:
  int fd_;
  uint64_t size_;
  uint64_t base_;
  uint64_t zeros_from_;
};

// T in memory; the bytes must outlive the source.
class MemorySource : public StreamSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  void read_at(uint64_t offset, uint8_t* data, size_t length) const override;
  std::string digest_prefix(uint64_t length) const override;
  void copy_prefix(uint64_t length, int out) const override;

 private:
  std::span<const uint8_t> bytes_;
};

// Primary length: the stream without its closing 1024 zero bytes, when the
// stream ends with them.
uint64_t primary_length(const StreamSource& source);

// Copies `length` bytes of `in` from `offset` to the current position of
// `out`, with the kernel's file-to-file copy where it works.
void copy_file_range_to(int in, uint64_t offset, uint64_t length, int out);
// Copies `length` bytes of `in` from `in_offset` to `out` at `out_offset`,
// leaving both file positions alone; several copies may run at once.
void copy_file_range_at(int in, uint64_t in_offset, uint64_t length, int out, uint64_t out_offset);

}  // namespace zu
