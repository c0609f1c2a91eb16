// Directory listing and walk rules shared by every walk of an input tree.
#include "tar_stream/walk.h"

#include <dirent.h>

#include <cerrno>

namespace zu {

CoreError walk_error(const std::filesystem::path& path, int err) {
  return CoreError::os_at(err, path.string());
}

std::vector<std::string> list_directory(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw walk_error(dir, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared first and only a
    // nonzero errno afterwards marks a failure.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may overwrite errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) throw walk_error(dir, err);
      return names;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

bool walk_descends(const std::filesystem::path& disk, unsigned mode, bool is_root) {
  if (S_ISDIR(mode)) return true;
  // Only a root symbolic link is followed, with stat, and only when its target is a directory.
  if (!is_root || !S_ISLNK(mode)) return false;
  struct stat target {};
  return ::stat(disk.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}

int64_t modified_unix(const struct stat& st) {
  // A modification time of -5 seconds gives 0, as does a nanosecond part of 1000000000 or more.
  bool valid = st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_nsec < 1000000000;
  return valid ? st.st_mtim.tv_sec : 0;
}

}  // namespace zu
