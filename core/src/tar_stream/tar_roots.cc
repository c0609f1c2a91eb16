// Roots of a walk: the name of a single input and roots from a list file.
#include <map>
#include <string>

#include "zu/tar_writer.h"
#include "zu/utf8.h"

namespace zu {

std::optional<std::string> last_normal_component(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string_view last;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + pos, end - pos);
    pos = end + 1;
    if (!part.empty() && part != ".") last = part;
  }
  // A trailing ".." means the path has no last normal component.
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

std::string root_member_name(const std::filesystem::path& input) {
  std::optional<std::string> last = last_normal_component(input);
  if (!last || !is_valid_utf8(*last)) return "data";
  return *last;
}

namespace {

// A member name as extraction places it: its components without the empty
// and "." ones.
std::string placed_name(std::string_view name) {
  std::string out;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Marks the roots whose members can come out under another root's member
// names: equal placed names, or one root's beneath another that is walked.
void mark_shared_names(std::vector<TarRoot>& roots) {
  std::map<std::string, std::vector<size_t>> by_name;
  for (size_t i = 0; i < roots.size(); ++i) by_name[placed_name(roots[i].name)].push_back(i);
  for (const auto& [name, same] : by_name) {
    if (same.size() > 1) {
      for (size_t i : same) roots[i].shared_names = true;
    }
    // Every root named above this one and walked holds this name too.
    for (size_t cut = name.find('/'); cut != std::string::npos; cut = name.find('/', cut + 1)) {
      auto above = by_name.find(name.substr(0, cut));
      if (above == by_name.end()) continue;
      bool walked = false;
      for (size_t i : above->second) walked = walked || roots[i].descend;
      if (!walked) continue;
      for (size_t i : above->second) roots[i].shared_names = true;
      for (size_t i : same) roots[i].shared_names = true;
    }
  }
}

}  // namespace

std::vector<TarRoot> roots_from_list(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::vector<TarRoot> roots;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t first = line.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);

    std::string_view name = line;
    while (name.starts_with("./")) name.remove_prefix(2);
    while (name.starts_with("/")) name.remove_prefix(1);
    while (name.ends_with("/")) name.remove_suffix(1);
    roots.push_back(TarRoot{std::filesystem::path(std::string(line)), std::string(name)});
  }
  mark_shared_names(roots);
  return roots;
}

bool drops_leading_slash(const TarRoot& root) {
  std::string_view line = root.path.native();
  while (line.starts_with("./")) line.remove_prefix(2);
  return line.starts_with("/");
}

}  // namespace zu
