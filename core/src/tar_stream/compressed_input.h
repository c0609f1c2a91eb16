// Plain tar input that may be compressed: the compression is recognised by
// the leading magic bytes (gzip, bzip2, zstd, xz), the input is decompressed
// under a hard ceiling on the output size, and anything else is passed
// through unchanged. The tar content itself is never looked at.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zu/limits.h"

namespace zu {

// The tar stream held in `input`. Every concatenated gzip member, bzip2
// stream, zstd frame and xz stream is decoded. Output beyond `limit` bytes
// fails with InvalidData "decompressed archive exceeds size limit" (for xz,
// with a Compression error "xz decode: ..."); gzip, bzip2 and zstd decoding
// errors are Io errors with the decoder's message, xz errors Compression
// errors "xz decode: {}".
// True when `input` starts with the magic of one of those compressions.
bool has_compression_magic(std::span<const uint8_t> input);

std::vector<uint8_t> decode_tar_input(std::span<const uint8_t> input,
                                      uint64_t limit = kRestoreCeiling);

}  // namespace zu
