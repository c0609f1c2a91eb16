/*
 * Reads one tar member's header blocks from a ByteSource and turns them into the member's fields.
 * read_member_header loops block by block: each extension record ('L', 'K', 'x', 'g') is read
 * whole and stored in MemberExtensions, or appended to the caller's globals list, until a real
 * member header or the archive end appears. resolve_member_fields then takes that same ext and
 * globals. It builds a PaxView in which a member's own records shadow global ones, and fills in
 * names, metadata, size and xattrs. Any malformed input throws through fail_tar.
 */
#include "tar_stream/tar_records.h"

#include <algorithm>
#include <limits>

#include "zu/error.h"

namespace zu {
namespace {

constexpr uint64_t kBlock = 512;

bool is_zero_block(const uint8_t* p) {
  return std::all_of(p, p + kBlock, [](uint8_t b) { return b == 0; });
}

bool is_extension_type(char type) {
  return type == kTarTypeGnuLongName || type == kTarTypeGnuLongLink || type == kTarTypePax || type == kTarTypePaxSolaris || type == kTarTypePaxGlobal;
}

// The data of one extension record, its padding skipped.
std::vector<uint8_t> read_extension_data(ByteSource& source, uint64_t size) {
  // Both limits are checked before anything is allocated or read. The second one fails at once
  // when the source already knows fewer bytes remain.
  if (size > kMaxExtensionSize) fail_tar("tar extension record too large");
  if (source.end_known() && size > source.known_left()) fail_tar("truncated tar extension record");
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  uint64_t left = size;
  // The vector grows only by what actually arrives, so a large claimed size reserves no memory
  // ahead of the data.
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof chunk));
    size_t got = source.read(chunk, want);
    data.insert(data.end(), chunk, chunk + got);
    if (got < want) fail_tar("truncated tar extension record");
    left -= got;
  }
  source.skip(up512(size) - size);
  return data;
}

void resolve_names(TarMember& m, const MemberExtensions& ext, const PaxView& pax) {
  const TarBlock& h = m.header;
  // The path comes from a PAX "path" record first, then a GNU long name, then the header. A ustar
  // prefix "a/b" with name "c" gives "a/b/c".
  if (const std::string* p = pax.find("path")) {
    m.raw_path = *p;
  } else if (ext.long_name) {
    m.raw_path = *ext.long_name;
  } else {
    m.raw_path = get_text(h, kTarName);
    std::string prefix = is_ustar_header(h) ? get_text(h, kTarUstarPrefix) : std::string();
    if (!prefix.empty()) m.raw_path = prefix + "/" + m.raw_path;
  }
  if (const std::string* p = pax.find("linkpath")) {
    m.raw_link_name = *p;
  } else if (ext.long_link) {
    m.raw_link_name = *ext.long_link;
  } else {
    std::string link = get_text(h, kTarLinkname);
    // An empty link field leaves raw_link_name as it was.
    if (!link.empty()) m.raw_link_name = std::move(link);
  }
}

void resolve_metadata(TarMember& m, const PaxView& pax) {
  const TarBlock& h = m.header;
  // A mode that is missing or wider than 32 bits leaves m.mode unchanged.
  if (auto mode = get_numeric(h, kTarMode); mode && *mode <= std::numeric_limits<uint32_t>::max())
    m.mode = static_cast<uint32_t>(*mode);
  m.uid = get_numeric(h, kTarUid);
  m.gid = get_numeric(h, kTarGid);
  m.mtime = get_signed_numeric(h, kTarMtime);
  m.dev_major = get_numeric(h, kTarDevMajor);
  m.dev_minor = get_numeric(h, kTarDevMinor);
  // A PAX value that fails to parse replaces the header value with an empty optional rather than
  // keeping it.
  if (const std::string* p = pax.find("uid")) m.uid = parse_decimal(*p);
  if (const std::string* p = pax.find("gid")) m.gid = parse_decimal(*p);
  if (const std::string* p = pax.find("mtime")) m.mtime = parse_pax_time(*p);

  // Unlike uid or mtime, the size is required: a missing or invalid value from either source
  // fails.
  if (const std::string* p = pax.find("size")) {
    auto v = parse_decimal(*p);
    if (!v) fail_tar("invalid size record in pax header");
    m.size = *v;
  } else {
    auto v = get_numeric(h, kTarSize);
    if (!v) fail_tar("invalid size field in tar header");
    m.size = *v;
  }
}

// "SCHILY.xattr." records, the global ones first.
void resolve_xattrs(TarMember& m, const PaxRecords& local, const PaxRecords& globals) {
  static constexpr std::string_view kXattrPrefix = "SCHILY.xattr.";
  // A key equal to the bare prefix is skipped, and local entries are appended after global ones.
  for (const PaxRecords* set : {&globals, &local}) {
    for (const auto& [key, value] : *set) {
      if (key.size() > kXattrPrefix.size() &&
          key.compare(0, kXattrPrefix.size(), kXattrPrefix) == 0)
        m.xattrs.emplace_back(key.substr(kXattrPrefix.size()), value);
    }
  }
}

}  // namespace

void fail_tar(const std::string& message) { throw CoreError::invalid_data(message); }

uint64_t sum_or_fail(uint64_t a, uint64_t b, const char* what) {
  // a + b overflows exactly when b exceeds max - a.
  if (b > std::numeric_limits<uint64_t>::max() - a) fail_tar(what);
  return a + b;
}

std::optional<int64_t> parse_pax_time(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  if (dot != std::string_view::npos) {
    // Fraction digits are only validated; their value matters only in whether they are all zeros.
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
    // Incrementing max would overflow.
    if (secs == std::numeric_limits<int64_t>::max()) return std::nullopt;
    ++secs;
  }
  return -secs;
}

// Each record is "<len> key=value\n", where len counts the whole record. For "11 path=ab\n", two
// digits, a space, seven bytes and the newline make 11, and kv is "path=ab".
void parse_pax_records(std::string_view data, PaxRecords& out) {
  size_t p = 0;
  while (p < data.size()) {
    size_t q = p;
    uint64_t len = 0;
    while (q < data.size() && data[q] >= '0' && data[q] <= '9') {
      // Stops before len * 10 + 9 could overflow.
      if (len > (std::numeric_limits<uint64_t>::max() - 9) / 10) return;
      len = len * 10 + static_cast<uint64_t>(data[q] - '0');
      ++q;
    }
    if (q == p || q >= data.size() || data[q] != ' ') return;
    // The minimum length leaves room for the digits, the space, at least one key byte and the
    // newline. Any failed check returns and keeps the records already appended.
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

// Both lists are searched from the back, so the last record of a key wins. The returned pointer
// points into the vectors and stays valid only while they are unchanged.
const std::string* PaxView::find(std::string_view key) const {
  for (auto it = local_.rbegin(); it != local_.rend(); ++it)
    if (it->first == key) return &it->second;
  for (auto it = global_.rbegin(); it != global_.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

TarBlock read_tar_block(ByteSource& source, bool* at_end) {
  TarBlock block{};
  size_t got = source.read(block.data(), kBlock);
  *at_end = got == 0;
  if (got != 0 && got != kBlock) fail_tar("truncated tar header");
  return block;
}

bool read_member_header(ByteSource& source, PaxRecords& globals, TarMember& m,
                        MemberExtensions& ext) {
  bool have_extension = false;
  for (;;) {
    // This is overwritten on every pass, so it ends up holding the offset of the member's own
    // header, not its extensions.
    m.header_offset = source.position();
    bool at_end = false;
    m.header = read_tar_block(source, &at_end);
    // A single zero block counts as the end of the archive.
    if (at_end || is_zero_block(m.header.data())) {
      if (have_extension) fail_tar("tar extension record without a member");
      return false;
    }
    if (!checksum_valid(m.header)) fail_tar("archive header checksum mismatch");
    char type = get_type(m.header);
    if (!is_extension_type(type)) {
      m.type = type;
      return true;
    }
    auto size = get_numeric(m.header, kTarSize);
    if (!size) fail_tar("invalid size field in tar header");
    std::vector<uint8_t> data = read_extension_data(source, *size);
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    have_extension = true;
    if (type == kTarTypeGnuLongName || type == kTarTypeGnuLongLink) {
      // A GNU name runs up to its first NUL, or over the whole text if there is none.
      std::string name(text.substr(0, text.find('\0')));
      (type == kTarTypeGnuLongName ? ext.long_name : ext.long_link) = std::move(name);
    } else if (type == kTarTypePaxGlobal) {
      // Global records go into the caller's list, so they keep applying to later members.
      parse_pax_records(text, globals);
    } else {
      parse_pax_records(text, ext.local);
    }
  }
}

void resolve_member_fields(TarMember& m, const MemberExtensions& ext, const PaxRecords& globals) {
  PaxView pax(ext.local, globals);
  resolve_names(m, ext, pax);
  resolve_metadata(m, pax);
  resolve_xattrs(m, ext.local, globals);
}

}  // namespace zu
