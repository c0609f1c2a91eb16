/*
 * Reads and checks the sparse maps of GNU sparse tar members in the header form and the PAX forms.
 * Old-style headers go through read_gnu_sparse_map, which also pulls any extension blocks from the
 * source. For PAX members, resolve_pax_sparse takes the map from records. It returns true when the
 * map instead sits at the start of the data, which read_leading_sparse_map then consumes. Either
 * way, check_sparse_map finally tests the regions against the real size and the stored byte count;
 * every rejection goes through fail_tar.
 */
#include "tar_stream/sparse_maps.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "zu/tar_header.h"

namespace zu {
namespace {

constexpr uint64_t kBlock = 512;

// A GNU sparse extension block: 21 slots of 24 bytes, then its own
// is-extended flag.
constexpr size_t kExtSparseRegions = 21, kExtIsExtendedOff = 504;

// Each slot is two 12-byte numeric fields, offset then length; if either does not parse, the
// member is rejected.
SparseRegion parse_sparse_slot(const TarBlock& block, size_t slot_offset) {
  auto offset = get_numeric(block, TarField{slot_offset, 12});
  auto length = get_numeric(block, TarField{slot_offset + 12, 12});
  if (!offset || !length) fail_tar("invalid sparse map entry");
  return {*offset, *length};
}

// GNU.sparse.map: "offset,length,offset,length,...".
std::vector<SparseRegion> parse_sparse_map_text(std::string_view s) {
  std::vector<SparseRegion> out;
  // An empty map means no regions. Otherwise "0,512,4096,100" splits into {0,512} and {4096,100},
  // and an odd count of numbers fails.
  if (s.empty()) return out;
  std::vector<uint64_t> numbers;
  size_t p = 0;
  for (;;) {
    size_t comma = s.find(',', p);
    auto v = parse_decimal(s.substr(p, comma == std::string_view::npos ? s.npos : comma - p));
    if (!v) fail_tar("invalid GNU.sparse.map record");
    numbers.push_back(*v);
    if (comma == std::string_view::npos) break;
    p = comma + 1;
  }
  if (numbers.size() % 2 != 0) fail_tar("invalid GNU.sparse.map record");
  for (size_t i = 0; i < numbers.size(); i += 2) out.push_back({numbers[i], numbers[i + 1]});
  return out;
}

// Version 0.0: GNU.sparse.offset / GNU.sparse.numbytes pairs in order.
std::vector<SparseRegion> parse_sparse_record_pairs(const PaxRecords& local) {
  // Only local records count, taken in order. Each offset must be followed by its numbytes before
  // the next offset, so a numbytes with no offset, or an offset left open at the end, fails.
  std::vector<SparseRegion> out;
  bool have_offset = false;
  uint64_t offset = 0;
  for (const auto& [key, value] : local) {
    if (key == "GNU.sparse.offset") {
      auto v = parse_decimal(value);
      if (have_offset || !v) fail_tar("invalid GNU.sparse.offset record");
      offset = *v;
      have_offset = true;
    } else if (key == "GNU.sparse.numbytes") {
      auto length = parse_decimal(value);
      if (!have_offset || !length) fail_tar("invalid GNU.sparse.numbytes record");
      out.push_back({offset, *length});
      have_offset = false;
    }
  }
  if (have_offset) fail_tar("invalid GNU.sparse.offset record");
  return out;
}

}  // namespace

std::vector<SparseRegion> read_gnu_sparse_map(ByteSource& source, TarMember& m) {
  const TarBlock& h = m.header;
  std::vector<SparseRegion> raw_map;
  m.sparse = true;
  // The header's flag says that extension blocks follow it in the stream.
  bool extended = h[kTarGnuIsExtended.offset] != 0;
  for (size_t i = 0; i < kTarGnuSparseRegions; ++i) {
    size_t slot = tar_gnu_sparse_offset_field(i).offset;
    // A slot whose first byte is zero ends the list.
    if (h[slot] == 0) break;
    raw_map.push_back(parse_sparse_slot(h, slot));
  }
  // Each extension block holds up to 21 slots at 24-byte steps, and its byte at 504 says whether
  // another block follows.
  while (extended) {
    bool end = false;
    TarBlock ext = read_tar_block(source, &end);
    if (end) fail_tar("truncated sparse header");
    for (size_t i = 0; i < kExtSparseRegions; ++i) {
      size_t slot = i * 24;
      if (ext[slot] == 0) break;
      raw_map.push_back(parse_sparse_slot(ext, slot));
    }
    extended = ext[kExtIsExtendedOff] != 0;
  }
  // Without a readable real-size field, the real size is the furthest region end: {0,512} and
  // {8192,100} give 8292.
  if (auto real = get_numeric(h, kTarGnuRealSize)) {
    m.real_size = *real;
  } else {
    for (const auto& r : raw_map)
      m.real_size =
          std::max(m.real_size, sum_or_fail(r.offset, r.length, "sparse region overflows"));
  }
  return raw_map;
}

bool resolve_pax_sparse(TarMember& m, const PaxRecords& local, const PaxRecords& globals,
                        std::vector<SparseRegion>& raw_map) {
  PaxView pax(local, globals);
  const std::string* major = pax.find("GNU.sparse.major");
  const std::string* minor = pax.find("GNU.sparse.minor");
  const std::string* map = pax.find("GNU.sparse.map");
  const std::string* real = pax.find("GNU.sparse.realsize");
  if (!real) real = pax.find("GNU.sparse.size");
  bool has_offsets = std::any_of(local.begin(), local.end(),
                                 [](const auto& r) { return r.first == "GNU.sparse.offset"; });
  // Without any sparse marker, the member is left untouched and false is returned.
  if (!major && !map && !has_offsets) return false;

  // A major version is accepted only as 1 with minor 0; a missing minor fails.
  if (major && !(*major == "1" && minor && *minor == "0"))
    fail_tar("unsupported GNU sparse format version");
  if (!real) fail_tar("sparse member without a real size");
  auto rs = parse_decimal(*real);
  if (!rs) fail_tar("invalid sparse real size");
  m.sparse = true;
  m.real_size = *rs;
  const bool map_in_data = major != nullptr;
  // For version 1.0, raw_map is left for the caller, and GNU.sparse.numblocks is checked only
  // against maps taken from records.
  if (!map_in_data) raw_map = map ? parse_sparse_map_text(*map) : parse_sparse_record_pairs(local);
  if (const std::string* blocks = pax.find("GNU.sparse.numblocks"); blocks && !map_in_data) {
    auto count = parse_decimal(*blocks);
    if (!count || *count != raw_map.size()) fail_tar("sparse map does not match GNU.sparse.numblocks");
  }
  if (const std::string* name = pax.find("GNU.sparse.name")) m.raw_path = *name;
  return map_in_data;
}

std::vector<uint8_t> read_leading_sparse_map(ByteSource& source, uint64_t stored_size,
                                             std::vector<SparseRegion>& raw_map) {
  // The data opens with decimal numbers, each ended by a newline: first the region count, then
  // offset and length pairs. For example, "2\n0\n512\n4096\n100\n" yields {0,512} and {4096,100}.
  // Whole 512-byte blocks are read and returned, never beyond stored_size, and the bytes after the
  // last needed newline are not examined.
  std::vector<uint8_t> map_bytes;
  std::vector<uint64_t> numbers;
  std::optional<uint64_t> count;
  size_t parsed = 0;
  uint64_t value = 0;
  size_t digits = 0;
  while (!count || numbers.size() / 2 < *count) {
    if (map_bytes.size() + kBlock > stored_size) fail_tar("truncated sparse map");
    size_t base = map_bytes.size();
    map_bytes.resize(base + kBlock);
    if (source.read(map_bytes.data() + base, kBlock) != kBlock) fail_tar("truncated sparse map");
    for (; parsed < map_bytes.size() && (!count || numbers.size() / 2 < *count); ++parsed) {
      uint8_t c = map_bytes[parsed];
      if (c == '\n') {
        if (digits == 0) fail_tar("invalid sparse map");
        if (!count) {
          count = value;
        } else {
          numbers.push_back(value);
        }
        value = 0;
        digits = 0;
      } else if (c >= '0' && c <= '9' && digits < 20) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) fail_tar("invalid sparse map");
        value = value * 10 + d;
        ++digits;
      } else {
        fail_tar("invalid sparse map");
      }
    }
  }
  for (size_t i = 0; i + 1 < numbers.size(); i += 2) raw_map.push_back({numbers[i], numbers[i + 1]});
  return map_bytes;
}

std::vector<SparseRegion> check_sparse_map(const std::vector<SparseRegion>& raw, uint64_t real_size,
                                           uint64_t stored_bytes) {
  // Each region must end within real_size. Zero-length regions are dropped without the order
  // check, while the rest must rise without overlap, though touching is allowed. Their lengths
  // must sum to stored_bytes: {0,512}, {512,0} and {4096,100} with 612 stored bytes keep two
  // regions.
  std::vector<SparseRegion> out;
  uint64_t prev_end = 0;
  uint64_t total = 0;
  for (const auto& r : raw) {
    uint64_t end = sum_or_fail(r.offset, r.length, "sparse region overflows");
    if (end > real_size) fail_tar("sparse region lies past the real size");
    if (r.length == 0) continue;
    if (r.offset < prev_end) fail_tar("sparse regions overlap or are out of order");
    prev_end = end;
    total = sum_or_fail(total, r.length, "sparse regions overflow");
    out.push_back(r);
  }
  if (total != stored_bytes) fail_tar("sparse map does not match the stored data size");
  return out;
}

}  // namespace zu
