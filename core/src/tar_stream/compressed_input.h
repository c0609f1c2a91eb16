// Plain tar input that may be compressed: the compression is recognised by
// the leading magic bytes (gzip, bzip2, zstd, xz), the input is decompressed
// under a hard ceiling on the output size, and anything else is passed
// through unchanged. The tar content itself is never looked at.
//
// Decoding streams: the input is read a piece at a time and the decoded
// bytes are handed on as they come, so memory does not grow with either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "zu/limits.h"

namespace zu {

// How much compressed input is read at a time.
inline constexpr size_t kInputPiece = size_t{1} << 20;

// True when `input` starts with the magic of one of those compressions.
bool has_compression_magic(std::span<const uint8_t> input);

// Decodes the input read from `fd` (from its current position to its end)
// and hands the tar stream to `emit` piece by piece. Every concatenated gzip
// member, bzip2 stream, zstd frame and xz stream is decoded; zero bytes
// after the last gzip member or bzip2 stream are allowed. Output beyond
// `limit` bytes fails with InvalidData "decompressed archive exceeds size
// limit" (for xz, with a Compression error "xz decode: ..."); gzip, bzip2
// and zstd decoding errors are Io errors with the decoder's message, xz
// errors Compression errors "xz decode: {}". Nothing past the limit reaches
// `emit`; what came before an error has reached it already.
void decode_tar_input_stream(int fd, const std::function<void(std::span<const uint8_t>)>& emit,
                             uint64_t limit = kRestoreCeiling);

// The same for input held in memory, returning the whole tar stream; the
// input is taken `piece` bytes at a time.
std::vector<uint8_t> decode_tar_input(std::span<const uint8_t> input,
                                      uint64_t limit = kRestoreCeiling, size_t piece = kInputPiece);

}  // namespace zu
