// The duplicate backup as a run of frames: the stream is compressed in
// pieces of kBackupFrame bytes, each its own zstd frame with a content
// checksum and preceded by a skippable frame that records where in the
// stream the piece belongs. To any zstd decoder the whole is one stream
// (skippable frames decode to nothing); to a restore whose backup is
// damaged, damage costs only the pieces it hits, since every intact frame
// can be found, checked and placed on its own.
//
// Backups written before this layout are one frame; they hold no records and
// intact_backup_pieces finds nothing in them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace zu {

// Stream bytes per frame.
inline constexpr uint64_t kBackupFrame = 262144;

// The backup of `stream`.
std::vector<uint8_t> compress_backup(std::span<const uint8_t> stream);

// The same backup of a stream of `size` bytes that `read(offset, into)`
// fills in pieces, its frames compressed on up to `workers` threads and
// handed to `emit` in order; `alongside` runs on the calling thread
// meanwhile (see run_ordered). At most one frame per worker is in memory.
void compress_backup_frames(uint64_t size, size_t workers,
                            const std::function<void(uint64_t offset, std::span<uint8_t> into)>& read,
                            const std::function<void(std::span<const uint8_t>)>& emit,
                            const std::function<void()>& alongside = {});

// Decodes the `size` bytes at `offset` of `fd` as ZstdDecoder::decode_range
// does, with the same output, result and error, but with the frames
// decompressed on up to `workers` threads and handed to `emit` in order.
// `on_input` is shown the same pieces, in order and on the calling thread,
// when the decode succeeds; before a failure it may have been shown pieces
// read ahead of the failing frame.
// The input is read and cut into frames on the calling thread, a bounded
// number of frames ahead. Anything a frame-by-frame decode cannot vouch for
// (damage, a frame whose end is not found within a few MiB, one that
// decodes to far more than a backup frame, a limit reached) is left to the
// plain decoder, rerun over the range with what was already emitted and
// shown passed over, so that errors are exactly its own; the pieces it
// reads again must be those shown, or "the archive changed while it was
// read" is thrown.
std::optional<uint64_t> decode_backup_range(int fd, uint64_t offset, uint64_t size, uint64_t limit,
                                            size_t workers,
                                            const std::function<void(std::span<const uint8_t>)>& emit,
                                            const std::function<void(std::span<const uint8_t>)>& on_input);

// Hands every frame of `backup` that decodes whole and passes its content
// checksum to `take(offset, bytes)`, in backup order, when it lies within
// the first `limit` bytes of the stream; damaged frames are passed over to
// the next offset record. Only records at a multiple of kBackupFrame count,
// each place once (the first record naming it). One frame is in memory at a
// time. Returns how
// many frames were taken.
size_t for_each_intact_backup_piece(
    std::span<const uint8_t> backup, uint64_t limit,
    const std::function<void(uint64_t offset, std::span<const uint8_t> bytes)>& take);

// The same for the backup at `offset` of `fd`, `size` bytes, read a few
// MiB at a time.
size_t for_each_intact_backup_piece(
    int fd, uint64_t offset, uint64_t size, uint64_t limit,
    const std::function<void(uint64_t offset, std::span<const uint8_t> bytes)>& take);

// The same for every frame that can be found, decoded as far as it goes
// with its checksum ignored: a damaged frame gives what it decodes to up to
// its damage, which may be wrong. For combining with another copy that is
// checked as a whole.
size_t for_each_backup_piece_as_decoded(
    std::span<const uint8_t> backup, uint64_t limit,
    const std::function<void(uint64_t offset, std::span<const uint8_t> bytes)>& take);

}  // namespace zu
