// A member is read in three steps: its header blocks and extension records
// (tar_records), its sparse map when it has one (sparse_maps), then its data
// from the byte source, expanded on request.
#include "zu/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "tar_stream/byte_source.h"
#include "tar_stream/sparse_maps.h"
#include "tar_stream/tar_records.h"
#include "zu/tar_header.h"
#include "zu/utf8.h"

namespace zu {
namespace {

constexpr uint64_t kBlock = 512;

[[noreturn]] void fail(const std::string& message) { fail_tar(message); }

// Places the member's data: its offsets, checked against the end of the
// stream where that is known.
void place_data(TarMember& m, const ByteSource& source) {
  // The size is bounded first so rounding it up cannot wrap. Example: data at 1024 of size 700
  // ends at 1724, and the member ends at 2048. Truncation is caught here only when the source
  // knows its end.
  m.data_offset = source.position();
  if (m.size > std::numeric_limits<uint64_t>::max() - kBlock) fail("tar member size overflows");
  uint64_t data_end = sum_or_fail(m.data_offset, m.size, "tar member size overflows");
  m.end_offset = sum_or_fail(data_end, up512(m.size) - m.size, "tar member size overflows");
  if (source.end_known() && data_end > source.end()) fail("truncated tar member data");
}

}  // namespace

TarReader::TarReader(std::span<const uint8_t> stream)
    : source_(std::make_unique<ByteSource>(stream)) {}

TarReader::TarReader(int fd) : source_(std::make_unique<ByteSource>(fd)) {}

TarReader::TarReader(int fd, uint64_t start, uint64_t length)
    : source_(std::make_unique<ByteSource>(fd, start, length)) {}

TarReader::TarReader(PieceFeed& feed) : source_(std::make_unique<ByteSource>(feed)) {}

TarReader::~TarReader() = default;

bool TarReader::in_memory() const { return source_->in_memory(); }

uint64_t TarReader::position() const { return source_->position(); }

// A view over memory seeks straight to the member's end; other sources skip the unread data and
// fail if it runs short.
void TarReader::finish_member() {
  if (!have_member_) return;
  have_member_ = false;
  ByteSource& src = *source_;
  if (src.in_memory()) {
    src.seek_in_memory(cur_.end_offset);
    return;
  }
  uint64_t data_end = cur_.data_offset + cur_.size;
  if (src.position() < data_end) {
    uint64_t before = src.position();
    src.skip(data_end - before);
    if (src.position() < data_end) fail("truncated tar member data");
  }
  // Padding missing at the very end of the stream is tolerated.
  if (src.position() < cur_.end_offset) src.skip(cur_.end_offset - src.position());
}

std::optional<TarMember> TarReader::next() {
  if (done_) return std::nullopt;
  // Finishing the previous member first lets callers stop reading its data anywhere.
  finish_member();
  ByteSource& src = *source_;

  TarMember m;
  m.start_offset = src.position();
  MemberExtensions ext;
  if (!read_member_header(src, globals_, m, ext)) {
    done_ = true;
    return std::nullopt;
  }
  resolve_member_fields(m, ext, globals_);

  std::vector<SparseRegion> raw_map;
  bool map_in_data = false;
  // GNU extension blocks follow the header, so they are read before place_data fixes where the
  // data starts.
  if (m.type == kTarTypeGnuSparse) {
    raw_map = read_gnu_sparse_map(src, m);
  } else if (m.type == kTarTypeRegular || m.type == kTarTypeRegularOld) {
    map_in_data = resolve_pax_sparse(m, ext.local, globals_, raw_map);
  }

  place_data(m, src);
  // Per-member cursors for read_data and read_expanded restart here.
  data_read_ = 0;
  content_pos_ = 0;
  region_index_ = 0;
  map_prefix_.clear();

  // A 1.0 map is part of the stored data. A memory source seeks back to the data's start. A
  // streamed one cannot, so the map bytes are kept in map_prefix_ for read_data to return first.
  if (map_in_data) {
    std::vector<uint8_t> map_bytes = read_leading_sparse_map(src, m.size, raw_map);
    m.sparse_map_size = map_bytes.size();
    if (src.in_memory()) {
      src.seek_in_memory(m.data_offset);  // the view serves the data; the map stays part of it
    } else {
      map_prefix_ = std::move(map_bytes);
    }
  }

  if (m.sparse) {
    m.sparse_map = check_sparse_map(raw_map, m.real_size, m.size - m.sparse_map_size);
  } else {
    m.real_size = m.size;
  }

  m.path = utf8_lossy(m.raw_path);
  if (m.raw_link_name) m.link_name = utf8_lossy(*m.raw_link_name);

  cur_ = m;
  have_member_ = true;
  return m;
}

// Returns stored bytes, a 1.0 map included, never past the member's size. A short streamed read
// throws, so the result is n or the remainder.
size_t TarReader::read_data(void* buf, size_t n) {
  if (!have_member_) return 0;
  auto* out = static_cast<uint8_t*>(buf);
  uint64_t left = cur_.size - data_read_;
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, left));
  size_t done = 0;
  if (source_->in_memory()) {
    if (want > 0) std::memcpy(out, source_->memory().data() + cur_.data_offset + data_read_, want);
    done = want;
  } else {
    if (data_read_ < map_prefix_.size()) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(want, map_prefix_.size() - data_read_));
      std::memcpy(out, map_prefix_.data() + data_read_, k);
      done = k;
    }
    if (done < want) {
      size_t got = source_->read(out + done, want - done);
      done += got;
      if (done < want) fail("truncated tar member data");
    }
  }
  data_read_ += done;
  return done;
}

// With a known end the rest is allocated once; otherwise it grows in 64 KiB chunks.
std::vector<uint8_t> TarReader::read_data() {
  std::vector<uint8_t> out;
  if (!have_member_) return out;
  uint64_t left = cur_.size - data_read_;
  if (source_->end_known()) {
    // The data is known to be present (checked in next()): read it in place.
    out.resize(static_cast<size_t>(left));
    size_t done = 0;
    while (done < out.size()) done += read_data(out.data() + done, out.size() - done);
    return out;
  }
  uint8_t chunk[65536];
  while (data_read_ < cur_.size) {
    size_t got = read_data(chunk, sizeof chunk);
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

std::span<const uint8_t> TarReader::data_view() const {
  if (!source_->in_memory()) throw std::logic_error("data_view needs a reader over memory");
  if (!have_member_) return {};
  return source_->memory().subspan(cur_.data_offset, cur_.size);
}

// Holes come back as zeros and regions from stored data. Example: real size 10000, one region at
// 4096 of length 100, n = 8192: 4096 zeros, 100 stored bytes, then 3996 zeros.
size_t TarReader::read_expanded(void* buf, size_t n) {
  if (!have_member_) return 0;
  if (!cur_.sparse) return read_data(buf, n);
  auto* out = static_cast<uint8_t*>(buf);
  // next() already parsed the map, so the first call skips it; if read_data consumed part of it,
  // positions cannot match and it throws.
  if (content_pos_ == 0 && data_read_ < cur_.sparse_map_size) {
    if (data_read_ != 0) throw std::logic_error("read_expanded after read_data");
    data_read_ = cur_.sparse_map_size;  // the map was taken apart in next()
  }
  const auto& map = cur_.sparse_map;
  size_t done = 0;
  while (done < n && content_pos_ < cur_.real_size) {
    // Regions are ascending, so the index only moves forward past those ending at or before the
    // position.
    while (region_index_ < map.size() &&
           map[region_index_].offset + map[region_index_].length <= content_pos_)
      ++region_index_;
    uint64_t take;
    if (region_index_ < map.size() && map[region_index_].offset <= content_pos_) {
      const auto& r = map[region_index_];
      take = std::min<uint64_t>(n - done, r.offset + r.length - content_pos_);
      if (read_data(out + done, static_cast<size_t>(take)) != take)
        fail("truncated tar member data");
    } else {
      uint64_t next_data = region_index_ < map.size() ? map[region_index_].offset : cur_.real_size;
      take = std::min<uint64_t>(n - done, next_data - content_pos_);
      std::memset(out + done, 0, static_cast<size_t>(take));
    }
    done += static_cast<size_t>(take);
    content_pos_ += take;
  }
  return done;
}

std::vector<uint8_t> TarReader::read_content(uint64_t limit) {
  std::vector<uint8_t> out;
  if (!have_member_) return out;
  // The limit applies to the expanded bytes still to come and is checked before any is read.
  if (cur_.real_size - std::min(content_pos_, cur_.real_size) > limit)
    fail("member content exceeds size limit");
  if (!cur_.sparse && (source_->end_known()))
    out.reserve(static_cast<size_t>(cur_.size - data_read_));
  uint8_t chunk[65536];
  for (;;) {
    size_t got = read_expanded(chunk, sizeof chunk);
    if (got == 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

}  // namespace zu
