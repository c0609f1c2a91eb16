/*
 * Turns tar members into the records and lines of a listing. listing_record copies a member's
 * fields, with 0 for any that are absent, and maps its tar type to a letter through
 * type_character. format_listing_line prints a record either as its bare path or in the long form.
 * The long form puts mode_text, the padded numbers and format_utc_minute together, and
 * format_utc_minute gets its calendar date from civil_from_days.
 */
#include "listing.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "zu/tar_header.h"

namespace zu::cli {
namespace {

// GNU sparse members count as regular files ('-'); any type not listed here shows as '?'.
char type_character(char entry_type) {
  switch (entry_type) {
    case kTarTypeDirectory: return 'd';
    case kTarTypeSymlink: return 'l';
    case kTarTypeHardLink: return 'h';
    case kTarTypeFifo: return 'p';
    case kTarTypeCharDevice: return 'c';
    case kTarTypeBlockDevice: return 'b';
    case kTarTypeRegular:
    case kTarTypeRegularOld:
    case kTarTypeGnuSparse: return '-';
    default:
      return '?';
  }
}

std::string mode_text(char type, uint32_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out(1, type);
  // Bit i runs from 0400 down to 0001, so mode 0755 gives "rwxr-xr-x"; only these nine bits are
  // shown, so setuid, setgid and sticky never appear.
  for (int i = 0; i < 9; ++i) out += (mode & (0400u >> i)) ? kLetters[i] : '-';
  return out;
}

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// The proleptic Gregorian date `days` days after 1970-01-01. Works in
// 400-year eras counted from 0000-03-01, so that the leap day ends a year.
CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;  // days since 0000-03-01
  // Subtracting 146096 before dividing makes the division round down for negative z, so a day
  // before the era's start falls in the previous era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<uint64_t>(z - era * 146097);                    // [0, 146096]
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const uint64_t mp = (5 * doy + 2) / 153;                                     // March = 0
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February of the next civil year,
  // which is why the year below adds 1. For days = 0: z = 719468, era 4, doe 135080, yoe 369, doy
  // 306, mp 10, giving 1970-01-01.
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

// substr(0, 4) is fine on shorter strings, and ".zux" does not match; only ".zu" itself or a path
// below it does.
bool is_own_metadata(std::string_view path) { return path == ".zu" || path.substr(0, 4) == ".zu/"; }

ListingRecord listing_record(const TarMember& member) {
  ListingRecord r;
  r.path = member.path;
  r.link = member.link_name;
  r.size = member.size;
  // A missing uid, gid or mode shows as 0 rather than failing the listing.
  r.uid = member.uid.value_or(0);
  r.gid = member.gid.value_or(0);
  // A missing, zero or negative mtime leaves 0, which prints as 1970-01-01 00:00.
  if (member.mtime && *member.mtime > 0) r.mtime = static_cast<uint64_t>(*member.mtime);
  r.mode = member.mode.value_or(0);
  r.type = type_character(member.type);
  return r;
}

std::string format_utc_minute(uint64_t seconds) {
  // Whole days go to the calendar and the remainder to the clock; 86399 gives "1970-01-01 23:59",
  // since seconds are dropped.
  const CivilDate date = civil_from_days(static_cast<int64_t>(seconds / 86400));
  const uint64_t in_day = seconds % 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02u %02u:%02u", date.year, date.month,
                date.day, static_cast<unsigned>(in_day / 3600),
                static_cast<unsigned>(in_day % 3600 / 60));
  return buf;
}

std::string format_listing_line(const ListingRecord& r, bool long_format) {
  if (!long_format) return r.path + "\n";
  char numbers[96];
  // uid is right-aligned and gid left-aligned in five columns each, and size takes ten columns;
  // wider numbers push the rest of the line right.
  std::snprintf(numbers, sizeof numbers, " %5" PRIu64 "/%-5" PRIu64 " %10" PRIu64 " ", r.uid, r.gid,
                r.size);
  std::string line = mode_text(r.type, r.mode) + numbers + format_utc_minute(r.mtime) + " ";
  line += r.path;
  // A link target is printed only for symlinks and hard links; a link name on any other type is
  // not shown.
  if (r.link && r.type == 'l') {
    line += " -> " + *r.link;
  } else if (r.link && r.type == 'h') {
    line += " link to " + *r.link;
  }
  return line + "\n";
}

}  // namespace zu::cli
