#include "zu/tar_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/tar_header.h"
#include "zu/utf8.h"

namespace zu {
namespace {

constexpr uint64_t kBlock = 512;
// Long names, link names and PAX record sets larger than this are refused:
// no tar writer produces them and they would only serve to exhaust memory.
constexpr uint64_t kMaxExtensionSize = 64ULL << 20;
constexpr uint64_t kUnknownEnd = std::numeric_limits<uint64_t>::max();

// A GNU sparse extension block: 21 slots of 24 bytes, then its own
// is-extended flag.
constexpr size_t kExtSparseSlots = 21, kExtIsExtendedOff = 504;

using Records = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void fail(const std::string& message) { throw CoreError::invalid_data(message); }

// a + b, failing when the sum does not fit.
uint64_t checked_add(uint64_t a, uint64_t b, const char* what) {
  if (b > std::numeric_limits<uint64_t>::max() - a) fail(what);
  return a + b;
}

bool is_zero_block(const uint8_t* p) {
  return std::all_of(p, p + kBlock, [](uint8_t b) { return b == 0; });
}

// Splits PAX extended-header data into (key, value) records. A malformed
// record ends the parse; the records before it are kept.
void parse_pax_records(std::string_view data, Records& out) {
  size_t p = 0;
  while (p < data.size()) {
    size_t q = p;
    uint64_t len = 0;
    while (q < data.size() && data[q] >= '0' && data[q] <= '9') {
      if (len > (std::numeric_limits<uint64_t>::max() - 9) / 10) return;
      len = len * 10 + static_cast<uint64_t>(data[q] - '0');
      ++q;
    }
    if (q == p || q >= data.size() || data[q] != ' ') return;
    if (len > data.size() - p || len < (q - p) + 3) return;
    std::string_view rec = data.substr(p, len);
    if (rec.back() != '\n') return;
    std::string_view kv = rec.substr(q - p + 1, rec.size() - (q - p + 1) - 1);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    p += len;
  }
}

std::optional<uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A PAX time value "[-]seconds[.fraction]" as whole seconds.
std::optional<int64_t> parse_pax_time(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  if (dot != std::string_view::npos) {
    std::string_view frac = s.substr(dot + 1);
    if (!std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  auto v = parse_decimal(whole);
  if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  int64_t secs = static_cast<int64_t>(*v);
  if (!negative) return secs;
  // Whole seconds round toward negative infinity: -1.5 is second -2.
  bool has_fraction = dot != std::string_view::npos &&
                      s.substr(dot + 1).find_first_not_of('0') != std::string_view::npos;
  if (has_fraction) {
    if (secs == std::numeric_limits<int64_t>::max()) return std::nullopt;
    ++secs;
  }
  return -secs;
}

// The effective records of one member: its own, then the global ones.
class PaxView {
 public:
  PaxView(const Records& local, const Records& global) : local_(local), global_(global) {}

  const std::string* find(std::string_view key) const {
    for (auto it = local_.rbegin(); it != local_.rend(); ++it)
      if (it->first == key) return &it->second;
    for (auto it = global_.rbegin(); it != global_.rend(); ++it)
      if (it->first == key) return &it->second;
    return nullptr;
  }

 private:
  const Records& local_;
  const Records& global_;
};

// Validates a sparse map against the real size and the stored data, drops
// zero-length regions and returns the result.
std::vector<SparseRegion> check_sparse_map(const std::vector<SparseRegion>& raw, uint64_t real_size,
                                           uint64_t stored_bytes) {
  std::vector<SparseRegion> out;
  uint64_t prev_end = 0;
  uint64_t total = 0;
  for (const auto& r : raw) {
    uint64_t end = checked_add(r.offset, r.length, "sparse region overflows");
    if (end > real_size) fail("sparse region lies past the real size");
    if (r.length == 0) continue;
    if (r.offset < prev_end) fail("sparse regions overlap or are out of order");
    prev_end = end;
    total = checked_add(total, r.length, "sparse regions overflow");
    out.push_back(r);
  }
  if (total != stored_bytes) fail("sparse map does not match the stored data size");
  return out;
}

SparseRegion parse_sparse_slot(const TarBlock& block, size_t slot_offset) {
  auto offset = get_numeric(block, TarField{slot_offset, 12});
  auto length = get_numeric(block, TarField{slot_offset + 12, 12});
  if (!offset || !length) fail("invalid sparse map entry");
  return {*offset, *length};
}

// Parses GNU.sparse.map: "offset,length,offset,length,...".
std::vector<SparseRegion> parse_sparse_map_text(std::string_view s) {
  std::vector<SparseRegion> out;
  if (s.empty()) return out;
  std::vector<uint64_t> numbers;
  size_t p = 0;
  for (;;) {
    size_t comma = s.find(',', p);
    auto v = parse_decimal(s.substr(p, comma == std::string_view::npos ? s.npos : comma - p));
    if (!v) fail("invalid GNU.sparse.map record");
    numbers.push_back(*v);
    if (comma == std::string_view::npos) break;
    p = comma + 1;
  }
  if (numbers.size() % 2 != 0) fail("invalid GNU.sparse.map record");
  for (size_t i = 0; i < numbers.size(); i += 2) out.push_back({numbers[i], numbers[i + 1]});
  return out;
}

}  // namespace

TarReader::TarReader(std::span<const uint8_t> stream) : mem_(stream), stream_end_(stream.size()) {}

TarReader::TarReader(int fd) : fd_(fd), stream_end_(kUnknownEnd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (here >= 0) {
      seekable_ = true;
      uint64_t total = static_cast<uint64_t>(st.st_size);
      uint64_t start = static_cast<uint64_t>(here);
      stream_end_ = total > start ? total - start : 0;
    }
  }
}

size_t TarReader::source_read(uint8_t* buf, size_t n) {
  if (fd_ < 0) {
    uint64_t avail = mem_.size() - std::min<uint64_t>(pos_, mem_.size());
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, avail));
    if (k > 0) std::memcpy(buf, mem_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t k = read_full(fd_, buf, n);
  pos_ += k;
  return k;
}

void TarReader::source_skip(uint64_t n) {
  if (fd_ < 0 || seekable_) {
    uint64_t avail = stream_end_ - std::min(pos_, stream_end_);
    uint64_t k = std::min(n, avail);
    if (fd_ >= 0 && k > 0) {
      if (k > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
          ::lseek(fd_, static_cast<off_t>(k), SEEK_CUR) < 0)
        throw CoreError::io_errno(errno == 0 ? EINVAL : errno);
    }
    pos_ += k;
    return;
  }
  uint8_t scratch[65536];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    size_t got = source_read(scratch, want);
    n -= got;
    if (got < want) return;
  }
}

// Reads one 512-byte block. `at_end` is set when the stream ended exactly
// at the block boundary; a partial block is an error.
TarBlock TarReader::read_exact_block(bool* at_end) {
  TarBlock block{};
  size_t got = source_read(block.data(), kBlock);
  *at_end = got == 0;
  if (got != 0 && got != kBlock) fail("truncated tar header");
  return block;
}

std::vector<uint8_t> TarReader::read_extension_data(uint64_t size) {
  if (size > kMaxExtensionSize) fail("tar extension record too large");
  if (stream_end_ != kUnknownEnd && size > stream_end_ - std::min(pos_, stream_end_))
    fail("truncated tar extension record");
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  uint64_t left = size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof chunk));
    size_t got = source_read(chunk, want);
    data.insert(data.end(), chunk, chunk + got);
    if (got < want) fail("truncated tar extension record");
    left -= got;
  }
  source_skip(up512(size) - size);
  return data;
}

void TarReader::finish_member() {
  if (!have_member_) return;
  have_member_ = false;
  if (fd_ < 0) {
    pos_ = std::min(cur_.end_offset, static_cast<uint64_t>(mem_.size()));
    return;
  }
  uint64_t data_end = cur_.data_offset + cur_.size;
  if (pos_ < data_end) {
    uint64_t before = pos_;
    source_skip(data_end - pos_);
    if (pos_ - before < data_end - before) fail("truncated tar member data");
  }
  // Padding missing at the very end of the stream is tolerated.
  if (pos_ < cur_.end_offset) source_skip(cur_.end_offset - pos_);
}

std::optional<TarMember> TarReader::next() {
  if (done_) return std::nullopt;
  finish_member();

  TarMember m;
  m.start_offset = pos_;
  std::optional<std::string> long_name, long_link;
  Records local;
  bool have_extension = false;

  for (;;) {
    m.header_offset = pos_;
    bool at_end = false;
    m.header = read_exact_block(&at_end);
    if (at_end || is_zero_block(m.header.data())) {
      if (have_extension) fail("tar extension record without a member");
      done_ = true;
      return std::nullopt;
    }
    if (!checksum_valid(m.header)) fail("archive header checksum mismatch");
    char type = get_type(m.header);
    if (type != 'L' && type != 'K' && type != 'x' && type != 'X' && type != 'g') {
      m.type = type;
      break;
    }
    auto size = get_numeric(m.header, kTarSize);
    if (!size) fail("invalid size field in tar header");
    std::vector<uint8_t> data = read_extension_data(*size);
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    have_extension = true;
    if (type == 'L' || type == 'K') {
      std::string name(text.substr(0, text.find('\0')));
      (type == 'L' ? long_name : long_link) = std::move(name);
    } else if (type == 'g') {
      parse_pax_records(text, globals_);
    } else {
      parse_pax_records(text, local);
    }
  }

  PaxView pax(local, globals_);
  const auto& h = m.header;
  bool posix_ustar = is_ustar_header(h);

  // Names.
  if (const std::string* p = pax.find("path")) {
    m.raw_path = *p;
  } else if (long_name) {
    m.raw_path = *long_name;
  } else {
    m.raw_path = get_text(h, kTarName);
    std::string prefix = posix_ustar ? get_text(h, kTarUstarPrefix) : std::string();
    if (!prefix.empty()) m.raw_path = prefix + "/" + m.raw_path;
  }
  if (const std::string* p = pax.find("linkpath")) {
    m.raw_link_name = *p;
  } else if (long_link) {
    m.raw_link_name = *long_link;
  } else {
    std::string link = get_text(h, kTarLinkname);
    if (!link.empty()) m.raw_link_name = std::move(link);
  }

  // Metadata.
  if (auto mode = get_numeric(h, kTarMode); mode && *mode <= std::numeric_limits<uint32_t>::max())
    m.mode = static_cast<uint32_t>(*mode);
  m.uid = get_numeric(h, kTarUid);
  m.gid = get_numeric(h, kTarGid);
  m.mtime = get_signed_numeric(h, kTarMtime);
  m.dev_major = get_numeric(h, kTarDevMajor);
  m.dev_minor = get_numeric(h, kTarDevMinor);
  if (const std::string* p = pax.find("uid")) m.uid = parse_decimal(*p);
  if (const std::string* p = pax.find("gid")) m.gid = parse_decimal(*p);
  if (const std::string* p = pax.find("mtime")) m.mtime = parse_pax_time(*p);

  if (const std::string* p = pax.find("size")) {
    auto v = parse_decimal(*p);
    if (!v) fail("invalid size record in pax header");
    m.size = *v;
  } else {
    auto v = get_numeric(h, kTarSize);
    if (!v) fail("invalid size field in tar header");
    m.size = *v;
  }

  static constexpr std::string_view kXattrPrefix = "SCHILY.xattr.";
  for (const Records* set : {&globals_, &local}) {
    for (const auto& [key, value] : *set) {
      if (key.size() > kXattrPrefix.size() &&
          key.compare(0, kXattrPrefix.size(), kXattrPrefix) == 0)
        m.xattrs.emplace_back(key.substr(kXattrPrefix.size()), value);
    }
  }

  // GNU sparse members: the map in the header and its extension blocks.
  std::vector<SparseRegion> raw_map;
  if (m.type == 'S') {
    m.sparse = true;
    bool extended = h[kTarGnuIsExtended.offset] != 0;
    for (size_t i = 0; i < kTarGnuSparseSlots; ++i) {
      size_t slot = tar_gnu_sparse_offset_field(i).offset;
      if (h[slot] == 0) break;
      raw_map.push_back(parse_sparse_slot(h, slot));
    }
    while (extended) {
      bool end = false;
      TarBlock ext = read_exact_block(&end);
      if (end) fail("truncated sparse header");
      for (size_t i = 0; i < kExtSparseSlots; ++i) {
        size_t slot = i * 24;
        if (ext[slot] == 0) break;
        raw_map.push_back(parse_sparse_slot(ext, slot));
      }
      extended = ext[kExtIsExtendedOff] != 0;
    }
    auto real = get_numeric(h, kTarGnuRealSize);
    if (real) {
      m.real_size = *real;
    } else {
      for (const auto& r : raw_map)
        m.real_size =
            std::max(m.real_size, checked_add(r.offset, r.length, "sparse region overflows"));
    }
  }

  // PAX sparse forms written by GNU tar for regular members.
  bool pax_sparse_1 = false;
  if (m.type == '0' || m.type == '\0') {
    const std::string* major = pax.find("GNU.sparse.major");
    const std::string* minor = pax.find("GNU.sparse.minor");
    const std::string* map = pax.find("GNU.sparse.map");
    const std::string* real = pax.find("GNU.sparse.realsize");
    if (!real) real = pax.find("GNU.sparse.size");
    bool has_offsets = std::any_of(local.begin(), local.end(),
                                   [](const auto& r) { return r.first == "GNU.sparse.offset"; });
    if (major || map || has_offsets) {
      if (major && !(*major == "1" && minor && *minor == "0"))
        fail("unsupported GNU sparse format version");
      if (!real) fail("sparse member without a real size");
      auto rs = parse_decimal(*real);
      if (!rs) fail("invalid sparse real size");
      m.sparse = true;
      m.real_size = *rs;
      if (major) {
        pax_sparse_1 = true;
      } else if (map) {
        raw_map = parse_sparse_map_text(*map);
      } else {
        // Version 0.0: GNU.sparse.offset / GNU.sparse.numbytes pairs in order.
        bool have_offset = false;
        uint64_t offset = 0;
        for (const auto& [key, value] : local) {
          if (key == "GNU.sparse.offset") {
            auto v = parse_decimal(value);
            if (have_offset || !v) fail("invalid GNU.sparse.offset record");
            offset = *v;
            have_offset = true;
          } else if (key == "GNU.sparse.numbytes") {
            auto length = parse_decimal(value);
            if (!have_offset || !length) fail("invalid GNU.sparse.numbytes record");
            raw_map.push_back({offset, *length});
            have_offset = false;
          }
        }
        if (have_offset) fail("invalid GNU.sparse.offset record");
      }
      if (const std::string* blocks = pax.find("GNU.sparse.numblocks"); blocks && !pax_sparse_1) {
        auto count = parse_decimal(*blocks);
        if (!count || *count != raw_map.size())
          fail("sparse map does not match GNU.sparse.numblocks");
      }
      if (const std::string* name = pax.find("GNU.sparse.name")) m.raw_path = *name;
    }
  }

  m.data_offset = pos_;
  if (m.size > std::numeric_limits<uint64_t>::max() - kBlock) fail("tar member size overflows");
  uint64_t data_end = checked_add(m.data_offset, m.size, "tar member size overflows");
  m.end_offset = checked_add(data_end, up512(m.size) - m.size, "tar member size overflows");
  if (stream_end_ != kUnknownEnd && data_end > stream_end_) fail("truncated tar member data");

  data_read_ = 0;
  content_pos_ = 0;
  region_index_ = 0;
  map_prefix_.clear();

  if (pax_sparse_1) {
    // The map leads the data: decimal numbers, one per line (the region
    // count, then offset and length of each region), padded to 512 bytes.
    std::vector<uint8_t> map_bytes;
    std::vector<uint64_t> numbers;
    std::optional<uint64_t> count;
    size_t parsed = 0;
    uint64_t value = 0;
    size_t digits = 0;
    while (!count || numbers.size() / 2 < *count) {
      if (map_bytes.size() + kBlock > m.size) fail("truncated sparse map");
      size_t base = map_bytes.size();
      map_bytes.resize(base + kBlock);
      if (source_read(map_bytes.data() + base, kBlock) != kBlock) fail("truncated sparse map");
      for (; parsed < map_bytes.size() && (!count || numbers.size() / 2 < *count); ++parsed) {
        uint8_t c = map_bytes[parsed];
        if (c == '\n') {
          if (digits == 0) fail("invalid sparse map");
          if (!count) {
            count = value;
          } else {
            numbers.push_back(value);
          }
          value = 0;
          digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 20) {
          uint64_t d = static_cast<uint64_t>(c - '0');
          if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) fail("invalid sparse map");
          value = value * 10 + d;
          ++digits;
        } else {
          fail("invalid sparse map");
        }
      }
    }
    for (size_t i = 0; i + 1 < numbers.size(); i += 2)
      raw_map.push_back({numbers[i], numbers[i + 1]});
    m.sparse_map_size = map_bytes.size();
    if (fd_ >= 0) {
      map_prefix_ = std::move(map_bytes);
    } else {
      pos_ = m.data_offset;  // the view serves the data; the map stays part of it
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

size_t TarReader::read_data(void* buf, size_t n) {
  if (!have_member_) return 0;
  auto* out = static_cast<uint8_t*>(buf);
  uint64_t left = cur_.size - data_read_;
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, left));
  size_t done = 0;
  if (fd_ < 0) {
    if (want > 0) std::memcpy(out, mem_.data() + cur_.data_offset + data_read_, want);
    done = want;
  } else {
    if (data_read_ < map_prefix_.size()) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(want, map_prefix_.size() - data_read_));
      std::memcpy(out, map_prefix_.data() + data_read_, k);
      done = k;
    }
    if (done < want) {
      size_t got = source_read(out + done, want - done);
      done += got;
      if (done < want) fail("truncated tar member data");
    }
  }
  data_read_ += done;
  return done;
}

std::vector<uint8_t> TarReader::read_data() {
  std::vector<uint8_t> out;
  if (!have_member_) return out;
  uint64_t left = cur_.size - data_read_;
  if (fd_ < 0 || seekable_) {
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
  if (fd_ >= 0) throw std::logic_error("data_view needs a reader over memory");
  if (!have_member_) return {};
  return mem_.subspan(cur_.data_offset, cur_.size);
}

size_t TarReader::read_expanded(void* buf, size_t n) {
  if (!have_member_) return 0;
  if (!cur_.sparse) return read_data(buf, n);
  auto* out = static_cast<uint8_t*>(buf);
  if (content_pos_ == 0 && data_read_ < cur_.sparse_map_size) {
    if (data_read_ != 0) throw std::logic_error("read_expanded after read_data");
    data_read_ = cur_.sparse_map_size;  // the map was taken apart in next()
  }
  const auto& map = cur_.sparse_map;
  size_t done = 0;
  while (done < n && content_pos_ < cur_.real_size) {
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
  if (cur_.real_size - std::min(content_pos_, cur_.real_size) > limit)
    fail("member content exceeds size limit");
  if (!cur_.sparse && (fd_ < 0 || seekable_))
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
