// The size a tar stream of a tree will have, guessed from the tree's
// metadata before it is written.
#include <sys/stat.h>

#include "tar_stream/walk.h"
#include "zu/tar_header.h"
#include "zu/tar_writer.h"
#include "zu/utf8.h"

namespace zu {
namespace {

uint64_t estimate_below(const TarRoot& root, const std::filesystem::path& disk, const std::string& rel,
                        const std::vector<std::string>& exclude, const PassOver& pass_over) {
  const std::string name = rel.empty() ? root.name : root.name + "/" + utf8_lossy(rel);
  if (is_excluded(name, exclude)) return 0;
  struct stat st {};
  if (::lstat(disk.c_str(), &st) != 0) return 0;
  uint64_t size = 0;
  if (!pass_over || !pass_over(name, st)) {
    size = kTarBlockSize;
    if (S_ISREG(st.st_mode)) size += up512(static_cast<uint64_t>(st.st_size));
  }
  if ((rel.empty() && !root.descend) || !walk_descends(disk, st.st_mode, rel.empty())) return size;
  std::vector<std::string> children;
  try {
    children = list_directory(disk);
  } catch (const CoreError&) {
    return size;  // the stream's own walk reports it
  }
  for (const std::string& child : children) {
    size += estimate_below(root, disk / child, rel.empty() ? child : rel + "/" + child, exclude, pass_over);
  }
  return size;
}

}  // namespace

uint64_t estimate_stream_size(const RootSource& roots, const std::vector<std::string>& exclude,
                              const PassOver& pass_over) {
  uint64_t size = 2 * kTarBlockSize;  // the end of the stream
  for (size_t i = 0; i < roots.size(); ++i) {
    const TarRoot root = roots.at(i);
    size += estimate_below(root, root.path, std::string(), exclude, pass_over);
  }
  return size;
}

}  // namespace zu
