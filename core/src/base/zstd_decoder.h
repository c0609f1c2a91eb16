// The one bounded zstd decoder: every frame of an input, decoded under a
// limit on the output, with memory that grows with the output actually
// produced, never with what a frame header or the caller's limit merely
// claims. Archive blocks and zstd-compressed tar input both decode here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "zu/error.h"

struct ZSTD_DCtx_s;

namespace zu {

// A decompression context, reused from input to input. Not copyable.
class ZstdDecoder {
 public:
  // Damaged input throws a CoreError of kind `errors` carrying zstd's own
  // error name ("Unknown frame descriptor", "Src size is incorrect", ...).
  explicit ZstdDecoder(ErrorKind errors);
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Decodes every frame of `in` into `buffer` from its start. The buffer is
  // reused from call to call: it only grows and is not cleared first. Returns
  // the length of the output, or nothing when the content exceeds `limit`
  // bytes (at most `limit` + 1 bytes are produced before that is known).
  // An empty input decodes to nothing.
  std::optional<size_t> decode(std::span<const uint8_t> in, uint64_t limit,
                               std::vector<uint8_t>& buffer);

  // For damaged input: decodes `in` as far as it goes and returns the length
  // of the output produced before the first error (or before the input ran
  // out), never more than `limit` bytes; decoding stops there without error.
  // Nothing is thrown for damage. The input is fed a few KiB at a time, so
  // output lost with the failing call is small: at most what the input fed
  // in that call decodes to.
  size_t decode_prefix(std::span<const uint8_t> in, uint64_t limit, std::vector<uint8_t>& buffer);

  // Decodes every frame of the `size` bytes at `offset` of `fd`, read a
  // piece at a time, handing the output to `emit` a piece at a time. Each
  // piece read is shown to `on_input`, when given, before it is decoded;
  // the pieces are the same for the same range.
  // Returns the output's length, or nothing when it exceeds `limit` (emit
  // has then been given at most `limit` bytes). Damage throws as `decode`
  // does; a read failure or a file that ends early throws CoreError(Io).
  std::optional<uint64_t> decode_range(int fd, uint64_t offset, uint64_t size, uint64_t limit,
                                       const std::function<void(std::span<const uint8_t>)>& emit,
                                       const std::function<void(std::span<const uint8_t>)>& on_input = {});

 private:
  void check(size_t code) const;
  [[noreturn]] void fail(int code) const;

  ZSTD_DCtx_s* dctx_;
  ErrorKind errors_;
};

}  // namespace zu
