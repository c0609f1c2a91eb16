/*
 * Reads a finished tar stream back, either from a region of a file (FileSource) or from a span of
 * memory (MemorySource), and copies byte ranges from one descriptor to another. Both copy helpers
 * try the kernel's copy_file_range first. When the kernel refuses, they copy the rest in 64 KiB
 * pread/write pieces, starting where the kernel stopped. FileSource reads from base_ + offset and
 * serves zeros from zeros_from_ on, so its digests cover the stream as it will read.
 */
#include "container/stream_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"

namespace zu {
namespace {

constexpr size_t kCopyPiece = 65536;

// Turns any short pread into an io error, so callers never work on a partly filled buffer.
void pread_exact(int fd, uint8_t* data, size_t size, uint64_t offset) {
  if (pread_full(fd, data, size, offset) != size) throw CoreError::io("temporary tar file ended early");
}

}  // namespace

void copy_file_range_to(int in, uint64_t offset, uint64_t length, int out) {
  loff_t in_off = static_cast<loff_t>(offset);
  uint64_t left = length;
  // Set to false once the kernel refuses the copy. The loop below then copies what is left from
  // in_off, which copy_file_range has already moved past every byte it copied.
  bool kernel_copy = true;
  while (left > 0 && kernel_copy) {
    ssize_t n = ::copy_file_range(in, &in_off, out, nullptr, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF || errno == EPERM) {
        kernel_copy = false;
        break;
      }
      throw CoreError::io_errno(errno);
    }
    // Zero bytes while bytes are still wanted means the input ended before `length`. Without this
    // check the loop would never end.
    if (n == 0) throw CoreError::io("temporary tar file ended early");
    left -= static_cast<uint64_t>(n);
  }
  std::vector<uint8_t> buf(kCopyPiece);
  while (left > 0) {
    // Copies in pieces of at most 64 KiB. For example, 150000 bytes left are copied as 65536,
    // 65536 and then 18928.
    size_t piece = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    pread_exact(in, buf.data(), piece, static_cast<uint64_t>(in_off));
    write_all(out, buf.data(), piece);
    in_off += static_cast<loff_t>(piece);
    left -= piece;
  }
}

void copy_file_range_at(int in, uint64_t in_offset, uint64_t length, int out, uint64_t out_offset) {
  loff_t in_off = static_cast<loff_t>(in_offset);
  loff_t out_off = static_cast<loff_t>(out_offset);
  uint64_t left = length;
  while (left > 0) {
    // Both offsets are passed by pointer, so the kernel moves these locals instead of either file
    // position. This lets several copies into one output run at the same time.
    ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF || errno == EPERM) {
        break;
      }
      throw CoreError::io_errno(errno);
    }
    if (n == 0) throw CoreError::io("temporary file ended early");
    left -= static_cast<uint64_t>(n);
  }
  std::vector<uint8_t> buf(left > 0 ? kCopyPiece : 0);
  while (left > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (pread_full(in, buf.data(), piece, static_cast<uint64_t>(in_off)) != piece) {
      throw CoreError::io("temporary file ended early");
    }
    pwrite_all(out, buf.data(), piece, static_cast<uint64_t>(out_off));
    in_off += static_cast<loff_t>(piece);
    out_off += static_cast<loff_t>(piece);
    left -= piece;
  }
}

void FileSource::read_at(uint64_t offset, uint8_t* data, size_t length) const {
  // Only bytes before zeros_from_ come from the file. For example, with zeros_from_ 1000, offset
  // 900 and length 300, it reads 100 bytes at base_ + 900 and zero-fills the other 200. An offset
  // at or past zeros_from_ reads nothing from the file.
  const uint64_t from_file =
      offset >= zeros_from_ ? 0 : std::min<uint64_t>(length, zeros_from_ - offset);
  if (from_file > 0) pread_exact(fd_, data, static_cast<size_t>(from_file), base_ + offset);
  std::memset(data + from_file, 0, length - static_cast<size_t>(from_file));
}

std::string FileSource::digest_prefix(uint64_t length) const {
  Sha512Hasher hasher;
  // The buffer is at most 1 MiB and no larger than `length`. A length of 0 runs no loop and
  // returns the digest of empty input.
  std::vector<uint8_t> piece(std::min<uint64_t>(length, 1 << 20));
  for (uint64_t at = 0; at < length; at += piece.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - at));
    read_at(at, piece.data(), n);
    hasher.update(std::span<const uint8_t>(piece).first(n));
  }
  return hasher.hex();
}

void FileSource::copy_prefix(uint64_t length, int out) const {
  // Copying moves file bytes as they are and cannot put zeros in their place, so a prefix that
  // reaches the zeroed tail is refused.
  if (length > zeros_from_) throw CoreError::io("copy past the end of the tar stream's data");
  copy_file_range_to(fd_, base_, length, out);
}

void MemorySource::read_at(uint64_t offset, uint8_t* data, size_t length) const {
  if (offset > bytes_.size() || length > bytes_.size() - offset) {
    throw CoreError::invalid_data("group range outside the tar stream");
  }
  std::memcpy(data, bytes_.data() + offset, length);
}

std::string MemorySource::digest_prefix(uint64_t length) const {
  return sha512_hex(bytes_.first(static_cast<size_t>(length)));
}

void MemorySource::copy_prefix(uint64_t length, int out) const {
  write_all(out, bytes_.data(), static_cast<size_t>(length));
}

uint64_t primary_length(const StreamSource& source) {
  const uint64_t size = source.size();
  // A stream shorter than two 512-byte blocks cannot hold the closing blocks, so it is returned
  // whole.
  if (size < 1024) return size;
  uint8_t tail[1024];
  source.read_at(size - 1024, tail, sizeof tail);
  for (uint8_t b : tail) {
    // Any nonzero byte in the last 1024 means there is no closing marker to strip.
    if (b != 0) return size;
  }
  return size - 1024;
}

}  // namespace zu
