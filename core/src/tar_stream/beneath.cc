/*
 * Lets tar extraction reach directories under a destination through directory descriptors,
 * refusing symbolic links at every step. split_member_name turns a member name into components.
 * reach then moves the walker's stack from the previous path to the new one by popping and pushing
 * only the components that differ. pop reopens a closed level through ".." when device and inode
 * still match, and otherwise rewalk rebuilds the stack from the root. remove_tree_at deletes a
 * subtree through the same *at calls.
 */
#include "tar_stream/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zu/error.h"

namespace zu {
namespace {

// O_PATH gives a descriptor fit only for navigation and the *at calls; O_NOFOLLOW makes a link in
// the final component fail instead of being followed.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Used after a failed open to tell a refused symbolic link apart from any other error.
bool is_symlink_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// "a//./b/../c" gives a, b, .., c with dotdot set; ".." stays in parts. Empty pieces, including
// one from a trailing slash, are dropped.
NameParts split_member_name(std::string_view name) {
  NameParts out;
  size_t p = 0;
  while (p <= name.size()) {
    size_t slash = name.find('/', p);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view piece = name.substr(p, slash - p);
    if (piece == "..") out.dotdot = true;
    if (!piece.empty() && piece != ".") out.parts.push_back(piece);
    p = slash + 1;
  }
  return out;
}

BeneathWalker::BeneathWalker(const std::filesystem::path& root) : root_(root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw CoreError::io(os_error_text(errno) + " when opening " + root.string());
  Level level;
  level.fd.reset(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw CoreError::io_errno(errno);
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  stack_.push_back(std::move(level));
}

// With root "/dst" and parts a, b the result is "/dst/a/b"; with root "/" it is "/a/b", because no
// second slash is added.
std::string BeneathWalker::display(std::span<const std::string_view> parts) const {
  // Joined as text in one pass: deep trees ask for this with thousands of
  // parts for every member.
  std::string out = root_.native();
  size_t total = out.size();
  for (std::string_view p : parts) total += p.size() + 1;
  out.reserve(total);
  for (std::string_view p : parts) {
    if (out.empty() || out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

// stack_[i + 1] holds dirs[i]. From root/a/b/c to a/b/d, the common prefix is 2, so c is popped
// and only d is pushed.
int BeneathWalker::reach(std::span<const std::string_view> dirs, bool create) {
  size_t common = 0;
  while (common < dirs.size() && common + 1 < stack_.size() && stack_[common + 1].name == dirs[common])
    ++common;
  while (stack_.size() > common + 1) pop();
  for (size_t i = common; i < dirs.size(); ++i) push(dirs[i], create);
  return stack_.back().fd.get();
}

void BeneathWalker::push(std::string_view name_view, bool create) {
  const std::string name(name_view);
  const int parent = stack_.back().fd.get();
  int fd = ::openat(parent, name.c_str(), kDirFlags);
  // EEXIST is tolerated because another process may create the directory between the open and the
  // mkdir; the second open still refuses a link.
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) throw CoreError::os(errno);
    fd = ::openat(parent, name.c_str(), kDirFlags);
  }
  if (fd < 0) {
    const int err = errno;
    // A link in the last component fails with ELOOP or ENOTDIR; the lstat-style check confirms it
    // before the dedicated message is used.
    if ((err == ENOTDIR || err == ELOOP) && is_symlink_at(parent, name)) {
      std::filesystem::path where = root_;
      for (size_t i = 1; i < stack_.size(); ++i) where /= stack_[i].name;
      where /= name;
      throw CoreError::io("not following symbolic link `" + where.string() + "`");
    }
    throw CoreError::os(err);
  }
  Level level;
  level.name = name;
  level.fd.reset(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw CoreError::os(errno);
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  stack_.push_back(std::move(level));
  // The root is never closed: the index is at least 1 whenever the stack is longer than the window
  // plus one.
  if (stack_.size() > kOpenWindow + 1) stack_[stack_.size() - 1 - kOpenWindow].fd.reset();
}

// The level below the top may have lost its descriptor to the window and must be reopened before
// it becomes the top.
void BeneathWalker::pop() {
  Level& below = stack_[stack_.size() - 2];
  if (!below.fd.valid()) {
    // The directory above is the one met on the way down only if it is
    // the same object; a moved directory makes ".." lead elsewhere.
    UniqueFd up(::openat(stack_.back().fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (up.valid() && ::fstat(up.get(), &st) == 0 && st.st_dev == below.dev && st.st_ino == below.ino) {
      below.fd = std::move(up);
    } else {
      // The top is dropped before rewalking, so the rewalk ends at the level that pop is moving
      // to.
      stack_.pop_back();
      rewalk();
      return;
    }
  }
  stack_.pop_back();
}

// Each level is reopened from the root without creating anything, so a directory that has moved
// away makes push throw.
void BeneathWalker::rewalk() {
  std::vector<std::string> names;
  for (size_t i = 1; i < stack_.size(); ++i) names.push_back(std::move(stack_[i].name));
  stack_.resize(1);
  for (const std::string& n : names) push(n, false);
}

bool remove_tree_at(int dirfd, const std::string& name) {
  // unlinkat without AT_REMOVEDIR removes a symbolic link itself, so links are never traversed.
  // EISDIR or EPERM signals a directory.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  // Names are collected before any removal so the listing is not read while its directory changes.
  std::vector<std::string> children;
  while (dirent* e = ::readdir(dir)) {
    std::string child = e->d_name;
    if (child != "." && child != "..") children.push_back(std::move(child));
  }
  // Removal continues past a failed child, and the final result reports whether every child
  // succeeded.
  for (const std::string& child : children) ok = remove_tree_at(::dirfd(dir), child) && ok;
  ::closedir(dir);
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

}  // namespace zu
