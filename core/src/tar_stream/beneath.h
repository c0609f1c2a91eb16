// Reaching directories below a destination through descriptors only.
//
// The destination is opened once; every directory below it is opened one
// component at a time with openat(O_NOFOLLOW | O_DIRECTORY) from the
// descriptor of the directory above, so a symbolic link anywhere on the way
// is refused rather than followed, whoever planted it and whenever. Objects
// are then created and changed with the *at calls against the descriptor of
// their directory, never by a path.
//
// Members of a tar stream come in walk order, so consecutive members share
// most of their directories. The walker keeps the directories of the last
// path reached as a stack and moves from one path to the next by popping and
// pushing components: a deep tree costs time linear in its size. Only the
// top kOpenWindow levels (and the destination) hold open descriptors; a
// level below the window is reopened through ".." of the level above it,
// accepted only when it is the very directory (device and inode) that was
// opened on the way down, and otherwise walked again from the destination.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/file_util.h"

namespace zu {

// The components of a member name: empty pieces and "." dropped. `dotdot`
// is set when a ".." component was met (the pieces are then incomplete).
struct NameParts {
  std::vector<std::string_view> parts;
  bool dotdot = false;
};
NameParts split_member_name(std::string_view name);

class BeneathWalker {
 public:
  // Opens `root` (symbolic links in that path itself are followed: it is
  // the caller's choice of destination). Throws CoreError(Io).
  explicit BeneathWalker(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  int root_fd() const { return stack_.front().fd.get(); }

  // The descriptor (O_PATH) of the directory `dirs` below the root, valid
  // until the next call. With `create`, missing directories are made with
  // mode 0777 less the umask. A component that is a symbolic link fails
  // with CoreError(Io) "not following symbolic link `{path}`"; other
  // failures throw an Os CoreError.
  int reach(std::span<const std::string_view> dirs, bool create);

  // The display path of `parts` below the root, for messages.
  std::string display(std::span<const std::string_view> parts) const;

 private:
  static constexpr size_t kOpenWindow = 64;

  struct Level {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    UniqueFd fd;  // may be closed below the window
  };

  void push(std::string_view name, bool create);
  void pop();
  void rewalk();

  std::filesystem::path root_;
  std::vector<Level> stack_;  // stack_[0] is the root
};

// Removes the object `name` in the directory `dirfd`, a directory with
// everything beneath it, without following any symbolic link. Returns false
// when something could not be removed.
bool remove_tree_at(int dirfd, const std::string& name);

}  // namespace zu
