/*
 * Turns tar member names into places below a destination. split_name cuts a name at each "/" and
 * drops empty pieces, and join_below appends those pieces to a path, refusing "..". safe_join also
 * refuses a leading "/" or an embedded NUL before joining. place_member instead relies on
 * split_member_name and the walker. strip_leading_components drops the first n pieces and rejoins
 * the rest with single slashes.
 */
#include "tar_stream/member_place.h"

#include <vector>

#include "zu/extract.h"

namespace zu {
namespace fs = std::filesystem;
namespace {

// The pieces of a name between "/", empty ones dropped.
std::vector<std::string_view> split_name(std::string_view name) {
  std::vector<std::string_view> out;
  size_t p = 0;
  // The `<=` lets the piece after the last slash be taken; for "a//b/" this yields "a" and "b",
  // and p ends past the end after the trailing slash.
  while (p <= name.size()) {
    size_t slash = name.find('/', p);
    if (slash == std::string_view::npos) slash = name.size();
    if (slash > p) out.push_back(name.substr(p, slash - p));
    p = slash + 1;
  }
  return out;
}

// The destination with the name's components appended: root and "."
// dropped; nothing for a ".." component or when no component remains.
std::optional<fs::path> join_below(const fs::path& destination, std::string_view name) {
  fs::path out = destination;
  bool any = false;
  for (std::string_view c : split_name(name)) {
    if (c == ".") continue;
    if (c == "..") return std::nullopt;
    out /= std::string(c);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

namespace extraction {

std::optional<Place> place_member(const BeneathWalker& walker, std::string_view raw,
                                  bool absolute_ok) {
  if (!absolute_ok && !raw.empty() && raw[0] == '/') return std::nullopt;
  Place at;
  at.name = split_member_name(raw);
  if (at.name.dotdot || at.name.parts.empty()) return std::nullopt;
  at.target = walker.display(at.name.parts);
  at.leaf = std::string(at.name.parts.back());
  return at;
}

}  // namespace extraction

std::optional<fs::path> safe_join(const fs::path& destination, std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  return join_below(destination, name);
}

std::optional<std::string> strip_leading_components(std::string_view name, uint64_t n) {
  if (n == 0) return std::string(name);
  std::vector<std::string_view> pieces = split_name(name);
  // With n or fewer pieces nothing is left and the name is dropped: "a/b" gives nothing for n = 2
  // and "b" for n = 1; a "." piece counts like any other.
  if (pieces.size() <= n) return std::nullopt;
  std::string out;
  for (size_t i = static_cast<size_t>(n); i < pieces.size(); ++i) {
    if (!out.empty()) out += '/';
    out += pieces[i];
  }
  return out;
}

}  // namespace zu
