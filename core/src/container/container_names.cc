/*
 * Builds the container's shard member names and parses member names back into numbers. Both
 * parsers split a name into pieces and pass the numeric piece to parse_member_number, which strips
 * one leading "+" and leaves the rest to parse_decimal.
 */
#include "container/container_names.h"

#include <cstdio>
#include <vector>

#include "zu/text.h"

namespace zu {
namespace {

// Empty pieces are kept, so "a//b" gives "a", "", "b", and any text gives at least one piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

std::string shard_member_name(uint64_t group, uint64_t index) {
  char buf[96];
  // %03llu pads only to three digits: index 7 gives "shard.007", while 1234 gives "shard.1234".
  std::snprintf(buf, sizeof buf, ".zu/groups/%llu/shard.%03llu.bin",
                static_cast<unsigned long long>(group), static_cast<unsigned long long>(index));
  return buf;
}

std::optional<uint64_t> parse_member_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal(text);
}

std::optional<GroupedShardName> parse_grouped_shard_name(std::string_view name) {
  auto pieces = split(name, '/');
  if (pieces.size() < 4 || pieces[0] != ".zu" || pieces[1] != "groups") return std::nullopt;
  constexpr std::string_view kPrefix = "shard.";
  if (pieces[3].substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  auto group = parse_member_number(pieces[2]);
  std::string_view rest = pieces[3].substr(kPrefix.size());
  // When there is no ".", find gives npos and substr takes the whole remainder, so "shard.12"
  // yields 12.
  auto index = parse_member_number(rest.substr(0, rest.find('.')));
  if (!group || !index) return std::nullopt;
  return GroupedShardName{*group, *index};
}

std::optional<uint64_t> parse_flat_shard_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".zu/shard.";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  // The whole name is split, so ".zu/shard.5.bin" gives "", "zu/shard", "5", "bin", and pieces[2]
  // holds the number; ".zu/shard." leaves it empty, which parses to nothing.
  auto pieces = split(name, '.');
  if (pieces.size() < 3) return std::nullopt;
  return parse_member_number(pieces[2]);
}

}  // namespace zu
