/*
 * Builds, reads and writes 512-byte tar header blocks: GNU and ustar magic, numeric fields in
 * octal or base-256, text fields, the checksum, stored paths and link names, GNU sparse slots,
 * Linux device numbers and PAX records. Writers fill a TarBlock field by field and call
 * set_checksum last, since the sum covers every byte. A name or link target too long for its field
 * is first written to the ByteSink as a GNU long-name or long-link member. Functions that take a
 * sink therefore write that member before the header and count its bytes in their result.
 */
#include "zu/tar_header.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "zu/error.h"

namespace zu {
namespace {

// Each magic is eight bytes, written over the magic field and the bytes after it; the header
// checks compare all eight, and byte 5 differs, so the two never both match.
constexpr char kGnuMagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};
constexpr char kUstarMagic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};

void put_bytes(TarBlock& h, size_t offset, const char* bytes, size_t size) {
  std::memcpy(h.data() + offset, bytes, size);
}

void clear_field(TarBlock& h, TarField f) {
  std::fill_n(h.begin() + static_cast<std::ptrdiff_t>(f.offset), f.length, uint8_t{0});
}

// Normalises `name` into `out` as stored in a header: empty and "."
// components go, a name made only of "." components keeps one ".", a trailing
// "/" stays. Returns the reason a name cannot be stored, or nullptr.
const char* normalise_path(std::string_view name, std::string& out) {
  // An absolute name is refused before any component is examined. Examples: "a//./b/" becomes
  // "a/b/", "./." becomes ".", and "" has no components, so it gets that reason.
  if (!name.empty() && name.front() == '/') return "paths in archives must be relative";
  out.clear();
  bool saw_dot = false;
  size_t pos = 0;
  // Using <= visits the last component, the one after the final slash or the whole name when there
  // is no slash; pos then moves one past each slash.
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    if (part == ".") {
      saw_dot = true;
      continue;
    }
    if (part == "..") return "paths in archives must not have `..`";
    if (part.find('\0') != std::string_view::npos) return "provided value contains a nul byte";
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) {
    if (!saw_dot) return "paths in archives must have at least one component";
    out = ".";
  }
  // name is not empty here, since an empty name returned above. The length is checked after the
  // slash is put back, so the slash counts.
  if (name.back() == '/') out += '/';
  if (out.size() > kTarName.length) return "provided value is too long";
  return nullptr;
}

// Number of bytes of `name` at most `limit` that end on a whole UTF-8
// character.
size_t utf8_prefix_length(std::string_view name, size_t limit) {
  // name[limit] is the first byte cut off; while it is a continuation byte (10xxxxxx) the cut
  // moves back. Example: limit 100 with a two-byte character at bytes 99 and 100 gives 99.
  if (name.size() <= limit) return name.size();
  size_t n = limit;
  while (n > 0 && (static_cast<uint8_t>(name[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

TarBlock gnu_header() {
  TarBlock h{};
  put_bytes(h, kTarMagic.offset, kGnuMagic, sizeof kGnuMagic);
  return h;
}

bool is_gnu_header(const TarBlock& h) {
  return std::memcmp(h.data() + kTarMagic.offset, kGnuMagic, sizeof kGnuMagic) == 0;
}

bool is_ustar_header(const TarBlock& h) {
  return std::memcmp(h.data() + kTarMagic.offset, kUstarMagic, sizeof kUstarMagic) == 0;
}

void set_numeric(TarBlock& h, TarField f, uint64_t value) {
  uint8_t* p = h.data() + f.offset;
  // One byte is kept for the terminating NUL, so a 12-byte field holds 11 digits, values below
  // 8^11 = 8589934592. From 22 digits on every uint64_t fits, which also keeps the shift under 64.
  const size_t digits = f.length - 1;
  // Octal holds values below 8^digits.
  if (digits >= 22 || value < (uint64_t{1} << (3 * digits))) {
    for (size_t i = digits; i-- > 0;) {
      p[i] = static_cast<uint8_t>('0' + (value & 7));
      value >>= 3;
    }
    p[digits] = 0;
    return;
  }
  // Base-256: the value in the last eight bytes, the marker bit on the first
  // byte. An 8-byte field leaves only 63 bits for the value.
  if (f.length < 8 || (f.length == 8 && value >> 63 != 0)) {
    throw CoreError::invalid_data("numeric value " + std::to_string(value) +
                                  " does not fit a tar header field");
  }
  // Big-endian in the last eight bytes; in an 8-byte field the marker falls on the value's top
  // byte, hence bit 63 must be clear.
  std::memset(p, 0, f.length);
  for (size_t i = 0; i < 8; ++i) p[f.length - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  p[0] |= 0x80;
}

// A set top bit means base-256: the first byte's low six bits and then every later byte are
// shifted in, giving nullopt once a shift would lose set bits. Otherwise octal follows leading
// spaces; an empty field, a non-octal digit or overflow gives nullopt.
std::optional<uint64_t> get_numeric(const TarBlock& h, TarField f) {
  const uint8_t* p = h.data() + f.offset;
  if (p[0] & 0x80) {
    if (p[0] & 0x40) return std::nullopt;  // negative
    uint64_t value = p[0] & 0x3F;
    for (size_t i = 1; i < f.length; ++i) {
      if (value > (std::numeric_limits<uint64_t>::max() >> 8)) return std::nullopt;
      value = (value << 8) | p[i];
    }
    return value;
  }
  size_t i = 0;
  while (i < f.length && p[i] == ' ') ++i;
  size_t end = i;
  while (end < f.length && p[end] != 0 && p[end] != ' ') ++end;
  if (end == i) return std::nullopt;
  // Only spaces and NULs may follow the digits.
  for (size_t j = end; j < f.length; ++j) {
    if (p[j] != 0 && p[j] != ' ') return std::nullopt;
  }
  uint64_t value = 0;
  for (size_t j = i; j < end; ++j) {
    if (p[j] < '0' || p[j] > '7') return std::nullopt;
    if (value > (std::numeric_limits<uint64_t>::max() >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<uint64_t>(p[j] - '0');
  }
  return value;
}

// A first byte of 0xff marks a negative base-256 value; anything else is read as unsigned and must
// fit int64_t.
std::optional<int64_t> get_signed_numeric(const TarBlock& h, TarField f) {
  const uint8_t* p = h.data() + f.offset;
  if (p[0] != 0xff) {
    auto value = get_numeric(h, f);
    if (!value || *value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return static_cast<int64_t>(*value);
  }
  // Negative: every byte before the last eight is 0xff, the last eight hold
  // the value in two's complement.
  uint64_t bits = ~uint64_t{0};
  // Each of the last eight bytes is shifted into all ones, so a field of eight bytes or fewer
  // keeps 0xff as its missing top byte. In a 12-byte field, bytes 1 to 3 must be 0xff and bytes 4
  // to 11 are kept.
  for (size_t i = 1; i < f.length; ++i) {
    if (f.length - i > 8) {
      if (p[i] != 0xff) return std::nullopt;
      continue;
    }
    bits = (bits << 8) | p[i];
  }
  auto value = static_cast<int64_t>(bits);
  if (value >= 0) return std::nullopt;
  return value;
}

// Stops at the first NUL or the field's end, since a full field has no terminator.
std::string get_text(const TarBlock& h, TarField f) {
  const char* p = reinterpret_cast<const char*>(h.data() + f.offset);
  return std::string(p, strnlen(p, f.length));
}

void set_raw_text(TarBlock& h, TarField f, std::string_view bytes) {
  clear_field(h, f);
  std::memcpy(h.data() + f.offset, bytes.data(), std::min(bytes.size(), f.length));
}

// The checksum field's own bytes count as spaces, so the sum does not depend on what the field
// holds.
uint32_t tar_checksum(const TarBlock& h) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kTarBlockSize; ++i) {
    bool in_field = i >= kTarChecksum.offset && i < kTarChecksum.offset + kTarChecksum.length;
    sum += in_field ? uint32_t{' '} : h[i];
  }
  return sum;
}

// Must come after every other field, or the stored sum goes stale.
void set_checksum(TarBlock& h) { set_numeric(h, kTarChecksum, tar_checksum(h)); }

// If the unsigned sum differs, the sum with each byte taken as signed is also accepted; a negative
// signed sum can never match.
bool checksum_valid(const TarBlock& h) {
  auto stored = get_numeric(h, kTarChecksum);
  if (!stored) return false;
  if (*stored == tar_checksum(h)) return true;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kTarBlockSize; ++i) {
    bool in_field = i >= kTarChecksum.offset && i < kTarChecksum.offset + kTarChecksum.length;
    signed_sum += in_field ? int64_t{' '} : int64_t{static_cast<int8_t>(h[i])};
  }
  return signed_sum >= 0 && *stored == static_cast<uint64_t>(signed_sum);
}

// The error quotes the header's current name, read before it is overwritten. Clearing a ustar
// prefix keeps a leftover prefix from being joined to the new name.
void set_path(TarBlock& h, std::string_view name) {
  std::string stored;
  if (const char* reason = normalise_path(name, stored)) {
    throw CoreError::io(std::string(reason) + " when setting path for " + get_text(h, kTarName));
  }
  set_raw_text(h, kTarName, stored);
  if (is_ustar_header(h)) clear_field(h, kTarUstarPrefix);
}

// Targets are not normalised: only a NUL or excess length is refused, and a target of exactly the
// field's length is stored without a NUL.
void set_link_name(TarBlock& h, std::string_view target) {
  const char* reason = nullptr;
  if (target.find('\0') != std::string_view::npos) {
    reason = "provided value contains a nul byte";
  } else if (target.size() > kTarLinkname.length) {
    reason = "provided value is too long";
  }
  if (reason != nullptr) {
    throw CoreError::invalid_data(std::string(reason) + " when setting link name for " +
                                  get_text(h, kTarName));
  }
  set_raw_text(h, kTarLinkname, target);
}

// All slots are cleared first, so unused slots stay zero, and the extended flag is cleared: only
// the header's own slots are written.
void set_gnu_sparse(TarBlock& h, uint64_t real_size, std::span<const SparseRegion> slots) {
  if (!is_gnu_header(h)) throw CoreError::invalid_data("expected GNU header");
  if (slots.size() > kTarGnuSparseRegions) {
    throw CoreError::invalid_data("too many sparse regions for a GNU header");
  }
  for (size_t i = 0; i < kTarGnuSparseRegions; ++i) {
    clear_field(h, tar_gnu_sparse_offset_field(i));
    clear_field(h, tar_gnu_sparse_length_field(i));
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    set_numeric(h, tar_gnu_sparse_offset_field(i), slots[i].offset);
    set_numeric(h, tar_gnu_sparse_length_field(i), slots[i].length);
  }
  h[kTarGnuIsExtended.offset] = 0;
  set_numeric(h, kTarGnuRealSize, real_size);
}

// Major comes from bits 8 to 19 and from 32 up; minor from bits 0 to 7 and 20 to 43. Example:
// linux_makedev(8, 1) gives 0x801, from which these return 8 and 1.
uint64_t linux_dev_major(uint64_t rdev) {
  return ((rdev >> 8) & 0xFFF) | ((rdev >> 32) & ~uint64_t{0xFFF});
}

uint64_t linux_dev_minor(uint64_t rdev) { return (rdev & 0xFF) | ((rdev >> 12) & 0xFFFFFF00); }

uint64_t linux_makedev(uint64_t major, uint64_t minor) {
  return ((major & 0xFFF) << 8) | ((major & ~uint64_t{0xFFF}) << 32) | (minor & 0xFF) |
         ((minor & 0xFFFFFF00) << 12);
}

// The length counts its own digits. Example: key "path" with a 10-byte value gives a body of 17,
// then 18 with one digit; 18 reaches 10, so 19, below 100, and "19 path=" plus value and newline
// is 19 bytes.
uint64_t pax_record_length(uint64_t key_size, uint64_t value_size) {
  // Count the body (space, "=", newline) plus one digit, then add a digit
  // each time the running length reaches the next power of ten.
  uint64_t length = key_size + value_size + 3 + 1;
  for (uint64_t power = 10; length >= power; power *= 10) {
    ++length;
    if (power > std::numeric_limits<uint64_t>::max() / 10) break;
  }
  return length;
}

void append_pax_record(std::vector<uint8_t>& out, std::string_view key,
                       std::span<const uint8_t> value) {
  std::string head = std::to_string(pax_record_length(key.size(), value.size()));
  head += ' ';
  head += key;
  head += '=';
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), value.begin(), value.end());
  out.push_back('\n');
}

// Only magic, mtime, size, type and checksum are set; the name, mode and owners stay zero, and the
// caller writes the records and padding.
TarBlock pax_header(uint64_t data_size) {
  TarBlock h{};
  put_bytes(h, kTarMagic.offset, kUstarMagic, sizeof kUstarMagic);
  set_numeric(h, kTarMtime, 0);
  set_size(h, data_size);
  set_type(h, kTarTypePax);
  set_checksum(h);
  return h;
}

void write_zeros(ByteSink& sink, uint64_t count) {
  static const uint8_t kZeros[kTarBlockSize] = {};
  while (count > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof kZeros));
    sink.write(kZeros, n);
    count -= n;
  }
}

// A size of 700 gives 324 zeros; a multiple of 512 gives none.
void write_padding(ByteSink& sink, uint64_t size) { write_zeros(sink, up512(size) - size); }

void write_end_of_archive(ByteSink& sink) { write_zeros(sink, 2 * kTarBlockSize); }

namespace {

// Writes a GNU long-name ("L") or long-link ("K") member holding `text` and
// a NUL. Returns the bytes written.
uint64_t write_gnu_long_member(ByteSink& sink, char type, std::string_view text) {
  // The text plus a NUL is the data. Example: a 150-byte name makes 151 bytes, so 512 + 512 = 1024
  // is returned.
  TarBlock link = gnu_header();
  set_raw_text(link, kTarName, kTarLongLinkName);
  set_numeric(link, kTarMode, 0644);
  set_numeric(link, kTarUid, 0);
  set_numeric(link, kTarGid, 0);
  set_numeric(link, kTarMtime, 0);
  set_type(link, type);
  const uint64_t data_size = text.size() + 1;
  set_size(link, data_size);
  set_checksum(link);
  sink.write(link.data(), link.size());
  sink.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  write_zeros(sink, 1);
  write_padding(sink, data_size);
  return kTarBlockSize + up512(data_size);
}

}  // namespace

// A name that normalises, or any name shorter than the field, goes to set_path, which stores it or
// throws, and 0 is returned. Otherwise the name as given becomes a long-name member written first.
// The header keeps a prefix cut on a character boundary.
uint64_t put_member_name(ByteSink& sink, TarBlock& h, std::string_view name) {
  std::string stored;
  if (normalise_path(name, stored) == nullptr || name.size() < kTarName.length) {
    set_path(h, name);  // stores the name, or throws its error
    return 0;
  }
  uint64_t written = write_gnu_long_member(sink, kTarTypeGnuLongName, name);
  set_raw_text(h, kTarName, name.substr(0, utf8_prefix_length(name, kTarName.length)));
  if (is_ustar_header(h)) clear_field(h, kTarUstarPrefix);
  return written;
}

// A target containing NUL goes to set_link_name so that it throws.
uint64_t put_member_link_name(ByteSink& sink, TarBlock& h, std::string_view target) {
  if (target.size() <= kTarLinkname.length || target.find('\0') != std::string_view::npos) {
    set_link_name(h, target);  // stores the target, or throws its error
    return 0;
  }
  uint64_t written = write_gnu_long_member(sink, kTarTypeGnuLongLink, target);
  set_raw_text(h, kTarLinkname, target.substr(0, utf8_prefix_length(target, kTarLinkname.length)));
  return written;
}

uint64_t write_named_member_header(ByteSink& sink, TarBlock h, std::string_view name, uint64_t size) {
  set_size(h, size);
  set_checksum(h);
  uint64_t written = put_member_name(sink, h, name);
  // The stored name changes the summed bytes, so the sum is taken again.
  set_checksum(h);
  sink.write(h.data(), h.size());
  return written + kTarBlockSize;
}

// 700 data bytes with a short name give 512 + 1024 = 1536.
uint64_t write_named_member(ByteSink& sink, TarBlock h, std::string_view name,
                            std::span<const uint8_t> data) {
  const uint64_t written = write_named_member_header(sink, h, name, data.size());
  write_bytes(sink, data);
  write_padding(sink, data.size());
  return written + up512(data.size());
}

namespace {

TarBlock data_member_header(uint32_t mode) {
  TarBlock h = gnu_header();
  set_numeric(h, kTarMode, mode);
  set_numeric(h, kTarMtime, 0);
  set_type(h, kTarTypeRegularOld);
  return h;
}

}  // namespace

uint64_t append_data_member(ByteSink& sink, std::string_view name, std::span<const uint8_t> bytes,
                            uint32_t mode) {
  return write_named_member(sink, data_member_header(mode), name, bytes);
}

// Writes only the header and any long-name member; the caller must follow with `size` bytes and
// their padding.
uint64_t append_data_member_header(ByteSink& sink, std::string_view name, uint64_t size,
                                   uint32_t mode) {
  TarBlock h = data_member_header(mode);
  set_size(h, size);
  set_checksum(h);
  uint64_t written = put_member_name(sink, h, name);
  set_checksum(h);
  sink.write(h.data(), h.size());
  return written + kTarBlockSize;
}

}  // namespace zu
