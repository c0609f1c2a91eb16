// The member listing of `zu list`: one record per member of a tar stream,
// collected before anything is printed, and the two line formats (name only,
// and the long form with mode, owner, size and date).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu/tar_reader.h"

namespace zu::cli {

struct ListingRecord {
  std::string path;                 // non-UTF-8 bytes replaced by U+FFFD
  std::optional<std::string> link;  // link target, when the header has a readable one
  uint64_t size = 0;
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t mtime = 0;  // seconds since 1970; 0 when unreadable or before 1970
  uint32_t mode = 0;
  char type = '?';  // d l h p c b - ?

  bool operator==(const ListingRecord&) const = default;
};

ListingRecord listing_record(const TarMember& member);

// The archive's own metadata, which listings leave out: ".zu" and
// everything below ".zu/".
bool is_own_metadata(std::string_view path);

// "{path}\n", or with `long_format`
// "{mode} {uid:>5}/{gid:<5} {size:>10} {date} {name}\n"; wider values are
// printed in full.
std::string format_listing_line(const ListingRecord& record, bool long_format);

// "YYYY-MM-DD HH:MM" of `seconds` after the Unix epoch in UTC, proleptic
// Gregorian calendar; years past 9999 are printed in full.
std::string format_utc_minute(uint64_t seconds);

}  // namespace zu::cli
