// Header blocks and the extension records in front of a member: GNU long
// names and link names ('L', 'K'), PAX records for one member ('x') and for
// all later members ('g').
//
// PAX records are kept as (key, value) pairs in the order they were read; a
// later record of the same key wins, a member's own records win over the
// global ones. A malformed PAX record ends its set and the records before it
// are kept. Extension data larger than kMaxExtensionSize is refused before
// any of it is read. Malformed input throws CoreError::invalid_data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tar_stream/byte_source.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"
#include "zu/text.h"  // parse_decimal

namespace zu {

using PaxRecords = std::vector<std::pair<std::string, std::string>>;

// Long names, link names and PAX record sets larger than this are refused:
// no tar writer produces them and they would only serve to exhaust memory.
inline constexpr uint64_t kMaxExtensionSize = 64ULL << 20;

[[noreturn]] void fail_tar(const std::string& message);

// a + b; fails with `what` when the sum does not fit.
uint64_t sum_or_fail(uint64_t a, uint64_t b, const char* what);

// A PAX time value "[-]seconds[.fraction]" as whole seconds, rounded toward
// negative infinity.
std::optional<int64_t> parse_pax_time(std::string_view s);
// Appends the records of PAX extended-header data to `out`.
void parse_pax_records(std::string_view data, PaxRecords& out);

// The effective records of one member: its own, then the global ones.
class PaxView {
 public:
  PaxView(const PaxRecords& local, const PaxRecords& global) : local_(local), global_(global) {}
  const std::string* find(std::string_view key) const;

 private:
  const PaxRecords& local_;
  const PaxRecords& global_;
};

// One 512-byte block. `at_end` is set when the stream ended exactly at the
// block boundary; a partial block fails.
TarBlock read_tar_block(ByteSource& source, bool* at_end);

// The extension records read in front of one member.
struct MemberExtensions {
  std::optional<std::string> long_name;  // 'L'
  std::optional<std::string> long_link;  // 'K'
  PaxRecords local;                      // 'x'
};

// Reads header blocks up to and including the member's own header, which it
// stores in `m` with its offset and type; 'g' records go to `globals`.
// Returns false at the end of the archive (a zero block, or the stream
// ending where a header would begin); extension records followed by the end
// fail.
bool read_member_header(ByteSource& source, PaxRecords& globals, TarMember& m,
                        MemberExtensions& ext);

// Sets the member's names, metadata, size and extended attributes from its
// header and the records that apply (PAX over GNU long names over the
// header).
void resolve_member_fields(TarMember& m, const MemberExtensions& ext, const PaxRecords& globals);

}  // namespace zu
