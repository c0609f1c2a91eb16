#include "container/backup_frames.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_findFrameCompressedSize, ZSTD_getFrameContentSize
#include <sodium.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/zstd_decoder.h"
#include "container/blocks.h"
#include "container/ordered_work.h"
#include "zu/file_util.h"

namespace zu {
namespace {

// A skippable frame: magic, payload length, then the payload: a tag and the
// stream offset of the frame that follows, little-endian.
constexpr uint8_t kRecordHead[] = {0x5e, 0x2a, 0x4d, 0x18, 12, 0, 0, 0, 'z', 'u', 'B', 'F'};
constexpr size_t kRecordSize = sizeof kRecordHead + 8;

std::array<uint8_t, kRecordSize> record_for(uint64_t offset) {
  std::array<uint8_t, kRecordSize> record{};
  std::copy(std::begin(kRecordHead), std::end(kRecordHead), record.begin());
  for (size_t i = 0; i < 8; ++i) record[sizeof kRecordHead + i] = static_cast<uint8_t>(offset >> (8 * i));
  return record;
}

uint64_t record_offset(const uint8_t* record) {
  uint64_t offset = 0;
  for (int i = 7; i >= 0; --i) offset = offset << 8 | record[sizeof kRecordHead + i];
  return offset;
}

}  // namespace

void compress_backup_frames(uint64_t size, size_t workers,
                            const std::function<void(uint64_t offset, std::span<uint8_t> into)>& read,
                            const std::function<void(std::span<const uint8_t>)>& emit,
                            const std::function<void()>& alongside) {
  // An empty stream still has its one (empty) frame.
  const uint64_t frames = std::max<uint64_t>(1, size / kBackupFrame + (size % kBackupFrame != 0 ? 1 : 0));
  struct Slot {
    BlockCompressor compressor;
    std::vector<uint8_t> piece;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> out;  // the offset record and the frame
  };
  std::vector<Slot> slots(std::max<size_t>(1, workers));
  OrderedWork work;
  work.compute = [&](size_t i, size_t w) {
    Slot& slot = slots[w];
    const uint64_t at = i * kBackupFrame;
    slot.piece.resize(static_cast<size_t>(std::min<uint64_t>(kBackupFrame, size - at)));
    read(at, slot.piece);
    const auto record = record_for(at);
    slot.out.assign(record.begin(), record.end());
    const size_t len = slot.compressor.compress_into(slot.piece, slot.frame, true);
    slot.out.insert(slot.out.end(), slot.frame.begin(), slot.frame.begin() + static_cast<ptrdiff_t>(len));
  };
  work.commit = [&](size_t, size_t w) { emit(slots[w].out); };
  run_ordered(static_cast<size_t>(frames), slots.size(), work, alongside);
}

std::vector<uint8_t> compress_backup(std::span<const uint8_t> stream) {
  std::vector<uint8_t> out;
  compress_backup_frames(
      stream.size(), default_worker_count(),
      [&](uint64_t offset, std::span<uint8_t> into) {
        if (!into.empty()) std::memcpy(into.data(), stream.data() + offset, into.size());
      },
      [&](std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); });
  return out;
}

namespace {

using Take = std::function<void(uint64_t offset, std::span<const uint8_t> bytes)>;

using Decode = std::function<size_t(const uint8_t*, size_t, std::vector<uint8_t>&)>;

// Where a walk over a backup stands between windows.
struct FrameWalk {
  explicit FrameWalk(uint64_t limit) : limit(limit), tried(static_cast<size_t>(limit / kBackupFrame + 1)) {}
  uint64_t limit;
  // The writer puts one frame at each multiple of kBackupFrame, so each such
  // place is tried once: records that repeat a place (or name another) cannot
  // make a small backup decode to far more than the stream.
  std::vector<bool> tried;
  size_t taken = 0;
  std::vector<uint8_t> piece;
};

// Walks the offset records of `window` that start before `stop` bytes into
// it; for each, `decode(frame, available, piece)` puts the frame's stream
// bytes into `piece` (at most kBackupFrame) and returns the frame's
// compressed length, or 0 when it gives nothing. Returns where in the
// window a walk of what follows must go on: no record starts before it that
// was not walked.
size_t walk_window(std::span<const uint8_t> window, size_t stop, FrameWalk& walk, const Take& take,
                   const Decode& decode) {
  const uint8_t* const begin = window.data();
  const uint8_t* const end = begin + window.size();
  const uint8_t* at = begin;
  for (;;) {
    const uint8_t* found = std::search(at, end, std::begin(kRecordHead), std::end(kRecordHead));
    if (found == end) {
      // A record head may start in the last bytes, cut by the window's end.
      const size_t keep = sizeof kRecordHead - 1;
      return static_cast<size_t>(std::max(at, end - std::min<ptrdiff_t>(keep, end - begin)) - begin);
    }
    if (static_cast<size_t>(found - begin) >= stop || end - found < static_cast<ptrdiff_t>(kRecordSize)) {
      return static_cast<size_t>(found - begin);
    }
    const uint64_t offset = record_offset(found);
    const uint8_t* frame = found + kRecordSize;
    at = found + 1;  // on damage, the search goes on past this record
    if (offset >= walk.limit || offset % kBackupFrame != 0 || walk.tried[offset / kBackupFrame]) continue;
    walk.tried[offset / kBackupFrame] = true;
    walk.piece.clear();
    const size_t used = decode(frame, static_cast<size_t>(end - frame), walk.piece);
    if (walk.piece.empty()) continue;
    if (walk.piece.size() > walk.limit - offset) walk.piece.resize(static_cast<size_t>(walk.limit - offset));
    take(offset, walk.piece);
    ++walk.taken;
    if (used > 0) at = frame + used;
  }
}

size_t walk_frames(std::span<const uint8_t> backup, uint64_t limit, const Take& take, const Decode& decode) {
  FrameWalk walk(limit);
  walk_window(backup, backup.size(), walk, take, decode);
  return walk.taken;
}

// The same over the `size` bytes at `offset` of `fd`, read a window at a
// time. A window reaches a margin past where its records stop, more than
// any frame the writer makes, so that every record's frame is whole in the
// window that walks it.
size_t walk_frames(int fd, uint64_t offset, uint64_t size, uint64_t limit, const Take& take, const Decode& decode) {
  constexpr size_t kStep = size_t{4} << 20;
  constexpr size_t kMargin = size_t{1} << 20;
  FrameWalk walk(limit);
  std::vector<uint8_t> window;
  for (uint64_t at = 0; at < size;) {
    window.resize(static_cast<size_t>(std::min<uint64_t>(kStep + kMargin, size - at)));
    window.resize(pread_full(fd, window.data(), window.size(), offset + at));
    const bool last = at + window.size() >= size || window.size() < kStep + kMargin;
    const size_t resume = walk_window(window, last ? window.size() : kStep, walk, take, decode);
    if (last) break;
    at += resume;
  }
  return walk.taken;
}

using DCtx = std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)>;

}  // namespace

namespace {

// Decodes a frame that must be whole and pass its content checksum.
Decode intact_frames(ZSTD_DCtx* dctx) {
  return [dctx](const uint8_t* frame, size_t available, std::vector<uint8_t>& piece) -> size_t {
    const size_t frame_size = ZSTD_findFrameCompressedSize(frame, available);
    if (ZSTD_isError(frame_size)) return 0;
    const unsigned long long content = ZSTD_getFrameContentSize(frame, frame_size);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > kBackupFrame) {
      return 0;
    }
    piece.resize(static_cast<size_t>(content));
    const size_t n = ZSTD_decompressDCtx(dctx, piece.data(), piece.size(), frame, frame_size);
    if (ZSTD_isError(n) || n != content) piece.clear();
    return piece.empty() ? 0 : frame_size;
  };
}

}  // namespace

size_t for_each_intact_backup_piece(std::span<const uint8_t> backup, uint64_t limit, const Take& take) {
  DCtx dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return 0;
  return walk_frames(backup, limit, take, intact_frames(dctx.get()));
}

size_t for_each_intact_backup_piece(int fd, uint64_t offset, uint64_t size, uint64_t limit, const Take& take) {
  DCtx dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return 0;
  return walk_frames(fd, offset, size, limit, take, intact_frames(dctx.get()));
}

size_t for_each_backup_piece_as_decoded(std::span<const uint8_t> backup, uint64_t limit, const Take& take) {
  DCtx dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return 0;
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum);
  return walk_frames(backup, limit, take, [&](const uint8_t* frame, size_t available, std::vector<uint8_t>& piece) -> size_t {
    // The frame runs to the next record at most; fed a little at a time, so
    // that what decodes before the damage is kept.
    const uint8_t* next = std::search(frame, frame + available, std::begin(kRecordHead), std::end(kRecordHead));
    const size_t length = static_cast<size_t>(next - frame);
    ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
    std::vector<uint8_t> out(ZSTD_DStreamOutSize());
    for (size_t fed = 0; fed < length && piece.size() < kBackupFrame;) {
      const size_t step = std::min<size_t>(4096, length - fed);
      ZSTD_inBuffer in{frame + fed, step, 0};
      bool failed = false;
      while (in.pos < in.size && piece.size() < kBackupFrame) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        const size_t rc = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(rc)) {
          failed = true;
          break;
        }
        piece.insert(piece.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(o.pos));
        if (rc == 0) return fed + in.pos;  // the frame ended
        if (o.pos == 0 && in.pos == in.size) break;
      }
      if (failed) break;
      fed += in.pos;
      if (in.pos < in.size) break;
    }
    if (piece.size() > kBackupFrame) piece.resize(kBackupFrame);
    return 0;
  });
}

namespace {

// Stops the frame-by-frame decode: the plain decoder takes over.
struct HandOver {};

}  // namespace

std::optional<uint64_t> decode_backup_range(int fd, uint64_t offset, uint64_t size, uint64_t limit,
                                            size_t workers,
                                            const std::function<void(std::span<const uint8_t>)>& emit,
                                            const std::function<void(std::span<const uint8_t>)>& on_input) {
  // The plain decoder's reads, so that the pieces shown are the same.
  constexpr size_t kRead = size_t{1} << 20;
  // Output a worker decodes a frame into; backup frames hold kBackupFrame.
  constexpr uint64_t kFrameOutput = 4 * kBackupFrame;
  // Compressed bytes held while the end of a frame is looked for.
  constexpr size_t kFrameInput = size_t{8} << 20;
  if (size == 0) return 0;
  workers = std::max<size_t>(1, workers);
  const size_t ahead = 4 * workers;  // frames read but not yet emitted

  struct Slot {
    explicit Slot() : decoder(ErrorKind::Compression) {}
    ZstdDecoder decoder;
    std::vector<uint8_t> out;
    std::optional<size_t> length;  // nothing: left to the plain decoder
  };
  std::vector<std::unique_ptr<Slot>> slots;
  for (size_t w = 0; w < workers; ++w) slots.push_back(std::make_unique<Slot>());

  std::mutex mu;
  std::condition_variable room;
  std::map<size_t, std::vector<uint8_t>> frames;  // by number; an empty frame hands over
  size_t committed = 0;
  bool halted = false;
  uint64_t produced = 0;  // emitted so far
  size_t shown = 0;       // pieces shown to on_input
  // A keyed digest of each piece shown: the plain decoder that takes over
  // reads them again, and must read the same bytes.
  if (sodium_init() < 0) throw CoreError::plain("libsodium initialisation failed");
  std::array<uint8_t, crypto_shorthash_KEYBYTES> key{};
  randombytes_buf(key.data(), key.size());
  using PieceSum = std::array<uint8_t, crypto_shorthash_BYTES>;
  const auto sum_of = [&key](std::span<const uint8_t> piece) {
    PieceSum sum{};
    crypto_shorthash(sum.data(), piece.data(), piece.size(), key.data());
    return sum;
  };
  std::vector<PieceSum> shown_sums;

  OrderedWork work;
  work.compute = [&](size_t i, size_t w) {
    Slot& slot = *slots[w];
    const std::vector<uint8_t>* frame = nullptr;
    {
      std::lock_guard lock(mu);
      frame = &frames.at(i);
    }
    slot.length.reset();
    if (frame->empty()) return;
    try {
      slot.length = slot.decoder.decode(*frame, kFrameOutput, slot.out);
    } catch (...) {
      // Damage, or no memory for the frame: the plain decoder's to tell. A
      // compute that threw would stop the commits while the reader waits
      // for room.
      slot.length.reset();
    }
  };
  work.commit = [&](size_t i, size_t w) {
    try {
      const Slot& slot = *slots[w];
      if (!slot.length || *slot.length > limit - produced) throw HandOver{};
      emit(std::span<const uint8_t>(slot.out.data(), *slot.length));
      produced += *slot.length;
      std::lock_guard lock(mu);
      frames.erase(i);
      ++committed;
    } catch (...) {
      {
        std::lock_guard lock(mu);
        halted = true;
      }
      room.notify_all();
      throw;
    }
    room.notify_all();
  };

  bool handed_over = false;
  try {
    run_ordered_stream(workers, work, [&](const std::function<void(size_t)>& announce) {
      size_t count = 0;
      // Queues a frame (an empty one hands over) and waits while too many
      // are ahead of the writer; false once the work has stopped.
      auto queue = [&](std::vector<uint8_t> frame) {
        std::unique_lock lock(mu);
        room.wait(lock, [&] { return halted || count - committed < ahead; });
        if (halted) return false;
        frames.emplace(count, std::move(frame));
        lock.unlock();
        announce(++count);
        return true;
      };
      std::vector<uint8_t> pending;
      size_t start = 0;  // of the next frame in pending
      std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size, kRead)));
      for (uint64_t read = 0; read < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - read));
        if (pread_full(fd, piece.data(), want, offset + read) != want) {
          throw CoreError::io("unexpected end of file while decoding");
        }
        read += want;
        on_input(std::span<const uint8_t>(piece.data(), want));
        ++shown;
        shown_sums.push_back(sum_of(std::span<const uint8_t>(piece.data(), want)));
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(start));
        start = 0;
        pending.insert(pending.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(want));
        while (start < pending.size()) {
          const size_t frame_size = ZSTD_findFrameCompressedSize(pending.data() + start, pending.size() - start);
          if (ZSTD_isError(frame_size)) {
            // A frame cut by the read ends with the next one; anything else
            // is the plain decoder's to tell.
            if (ZSTD_getErrorCode(frame_size) == ZSTD_error_srcSize_wrong && read < size &&
                pending.size() - start < kFrameInput) {
              break;
            }
            queue({});
            return;
          }
          const uint8_t* at = pending.data() + start;
          start += frame_size;
          if (ZSTD_isSkippableFrame(at, frame_size)) continue;
          if (!queue(std::vector<uint8_t>(at, at + frame_size))) return;
        }
      }
    });
  } catch (const HandOver&) {
    handed_over = true;
  }
  if (!handed_over) {
    // Every frame decoded and emitted; an input without one is the plain
    // decoder's case too.
    std::lock_guard lock(mu);
    if (committed > 0) return produced;
  }
  // The plain decoder over the whole range, passing over what was done.
  const uint64_t skip = produced;
  const size_t skip_pieces = shown;
  uint64_t seen = 0;
  size_t pieces = 0;
  ZstdDecoder decoder(ErrorKind::Compression);
  const std::optional<uint64_t> total = decoder.decode_range(
      fd, offset, size, limit,
      [&](std::span<const uint8_t> out) {
        const uint64_t before = seen;
        seen += out.size();
        if (seen <= skip) return;
        const size_t from = before < skip ? static_cast<size_t>(skip - before) : 0;
        emit(out.subspan(from));
      },
      [&](std::span<const uint8_t> in) {
        const size_t n = pieces++;
        if (n >= skip_pieces) {
          on_input(in);
        } else if (sum_of(in) != shown_sums[n]) {
          throw CoreError::invalid_data("the archive changed while it was read");
        }
      });
  return total;
}

}  // namespace zu
