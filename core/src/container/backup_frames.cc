#include "container/backup_frames.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_findFrameCompressedSize, ZSTD_getFrameContentSize
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "container/blocks.h"

namespace zu {
namespace {

// A skippable frame: magic, payload length, then the payload: a tag and the
// stream offset of the frame that follows, little-endian.
constexpr uint8_t kRecordHead[] = {0x5e, 0x2a, 0x4d, 0x18, 12, 0, 0, 0, 'z', 'u', 'B', 'F'};
constexpr size_t kRecordSize = sizeof kRecordHead + 8;

void put_record(std::vector<uint8_t>& out, uint64_t offset) {
  out.insert(out.end(), std::begin(kRecordHead), std::end(kRecordHead));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(offset >> (8 * i)));
}

uint64_t record_offset(const uint8_t* record) {
  uint64_t offset = 0;
  for (int i = 7; i >= 0; --i) offset = offset << 8 | record[sizeof kRecordHead + i];
  return offset;
}

}  // namespace

std::vector<uint8_t> compress_backup(std::span<const uint8_t> stream) {
  BlockCompressor compressor;
  std::vector<uint8_t> out;
  std::vector<uint8_t> frame;
  uint64_t at = 0;
  do {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBackupFrame, stream.size() - at));
    put_record(out, at);
    const size_t len = compressor.compress_into(stream.subspan(static_cast<size_t>(at), n), frame, true);
    out.insert(out.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(len));
    at += n;
  } while (at < stream.size());
  return out;
}

namespace {

using Take = std::function<void(uint64_t offset, std::span<const uint8_t> bytes)>;

// Walks the offset records of `backup`; for each, `decode(frame, available,
// content, piece)` puts the frame's stream bytes into `piece` (at most
// `content`) and returns the frame's compressed length, or 0 when it gives
// nothing.
size_t walk_frames(std::span<const uint8_t> backup, uint64_t limit, const Take& take,
                   const std::function<size_t(const uint8_t*, size_t, std::vector<uint8_t>&)>& decode) {
  size_t taken = 0;
  std::vector<uint8_t> piece;
  // The writer puts one frame at each multiple of kBackupFrame, so each such
  // place is tried once: records that repeat a place (or name another) cannot
  // make a small backup decode to far more than the stream.
  std::vector<bool> tried(static_cast<size_t>(limit / kBackupFrame + 1));
  const uint8_t* const end = backup.data() + backup.size();
  const uint8_t* at = backup.data();
  for (;;) {
    at = std::search(at, end, std::begin(kRecordHead), std::end(kRecordHead));
    if (end - at < static_cast<ptrdiff_t>(kRecordSize)) break;
    const uint64_t offset = record_offset(at);
    const uint8_t* frame = at + kRecordSize;
    at += 1;  // on damage, the search goes on past this record
    if (offset >= limit || offset % kBackupFrame != 0 || tried[offset / kBackupFrame]) continue;
    tried[offset / kBackupFrame] = true;
    piece.clear();
    const size_t used = decode(frame, static_cast<size_t>(end - frame), piece);
    if (piece.empty()) continue;
    if (piece.size() > limit - offset) piece.resize(static_cast<size_t>(limit - offset));
    take(offset, piece);
    ++taken;
    if (used > 0) at = frame + used;
  }
  return taken;
}

using DCtx = std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)>;

}  // namespace

size_t for_each_intact_backup_piece(std::span<const uint8_t> backup, uint64_t limit, const Take& take) {
  DCtx dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return 0;
  return walk_frames(backup, limit, take, [&](const uint8_t* frame, size_t available, std::vector<uint8_t>& piece) -> size_t {
    const size_t frame_size = ZSTD_findFrameCompressedSize(frame, available);
    if (ZSTD_isError(frame_size)) return 0;
    const unsigned long long content = ZSTD_getFrameContentSize(frame, frame_size);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > kBackupFrame) {
      return 0;
    }
    piece.resize(static_cast<size_t>(content));
    const size_t n = ZSTD_decompressDCtx(dctx.get(), piece.data(), piece.size(), frame, frame_size);
    if (ZSTD_isError(n) || n != content) piece.clear();
    return piece.empty() ? 0 : frame_size;
  });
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

}  // namespace zu
