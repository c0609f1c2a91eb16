#include "zu/extract.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "tar_stream/beneath.h"
#include "zu/byte_sink.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"
#include "zu/tar_writer.h"

namespace zu {
namespace fs = std::filesystem;
namespace {

constexpr size_t kSparseBlock = 4096;
// Member data read from a descriptor passes through a buffer of this size.
constexpr size_t kCopyPiece = 1048576;

using Xattrs = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void throw_io(std::string message) { throw CoreError::io(std::move(message)); }

std::string backquoted(const std::string& p) { return "`" + p + "`"; }

// The text before the last "/" (the whole text when there is none).
std::string parent_of(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(0, slash);
}

// Runs `step`; any error it throws is nested beneath `message`.
template <typename Step>
void with_context(const std::string& message, Step&& step) {
  try {
    step();
  } catch (...) {
    std::throw_with_nested(CoreError::io(message));
  }
}

std::vector<std::string_view> split_name(std::string_view name) {
  std::vector<std::string_view> out;
  size_t p = 0;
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

// The permission bits a restored object gets, as GNU tar applies them: an
// ordinary user's umask narrows the stored mode and set-user-ID and
// set-group-ID are dropped, unless the permissions are to be preserved; the
// superuser keeps the stored mode, but set-ID bits only on objects whose
// stored owner is restored too (never on an object that would otherwise
// belong to the superuser).
class ModeRule {
 public:
  ModeRule(const UnpackOptions& options, mode_t umask)
      : privileged_(::geteuid() == 0), options_(options), umask_(umask) {}

  mode_t apply(uint32_t stored) const {
    mode_t mode = stored & 07777;
    if (privileged_) {
      if (!options_.preserve_owner) mode &= ~mode_t{S_ISUID | S_ISGID};
    } else if (!options_.preserve_permissions) {
      mode &= ~(umask_ | S_ISUID | S_ISGID);
    }
    return mode;
  }
  // True when creating with `mode` leaves exactly `mode` (no bit the umask
  // takes away, no special bit the creation calls ignore).
  bool created_exactly(mode_t mode) const { return (mode & 07000) == 0 && (mode & umask_) == 0; }
  mode_t umask() const { return umask_; }

 private:
  bool privileged_;
  const UnpackOptions& options_;
  mode_t umask_;
};

// Sets each attribute on the object `name` in `dirfd` itself, never through
// a symbolic link: the directory is reached through its descriptor's
// /proc entry, which names that very directory. Failures are ignored.
void set_xattrs_at(int dirfd, const std::string& name, const Xattrs& xattrs) {
  if (xattrs.empty()) return;
  const std::string p = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
  for (const auto& [key, value] : xattrs)
    (void)::lsetxattr(p.c_str(), key.c_str(), value.data(), value.size(), 0);
}

void set_xattrs_fd(int fd, const Xattrs& xattrs) {
  for (const auto& [name, value] : xattrs)
    (void)::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
}

// Repeats `write_some(data, count, done)` until all `n` bytes are written.
template <typename WriteSome>
void write_until_done(const uint8_t* p, size_t n, WriteSome write_some) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = write_some(p + done, n - done, done);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    if (k == 0) throw_io("failed to write entire file");
    done += static_cast<size_t>(k);
  }
}

void write_exact(int fd, const uint8_t* p, size_t n) {
  write_until_done(p, n, [fd](const uint8_t* q, size_t k, size_t) { return ::write(fd, q, k); });
}

void pwrite_exact(int fd, const uint8_t* p, size_t n, uint64_t offset) {
  write_until_done(p, n, [fd, offset](const uint8_t* q, size_t k, size_t done) {
    if (offset + done > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) throw OsError(EFBIG);
    return ::pwrite(fd, q, k, static_cast<off_t>(offset + done));
  });
}

void set_length(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) throw OsError(EFBIG);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw OsError(errno);
}

// Copies the whole of the regular file `from` into the empty file `to`:
// a shared-extent clone where the file system offers one, else an in-kernel
// copy, else through a buffer.
void copy_contents(int from, int to, uint64_t size) {
  if (::ioctl(to, FICLONE, from) == 0) return;
  loff_t in = 0, out = 0;
  bool kernel_copy = true;
  while (kernel_copy && static_cast<uint64_t>(in) < size) {
    const uint64_t left = size - static_cast<uint64_t>(in);
    ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<size_t>(std::min<uint64_t>(left, 1 << 30)), 0);
    if (n > 0) continue;
    if (n == 0) break;  // the source shrank
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) throw OsError(errno);
    kernel_copy = false;
  }
  if (kernel_copy) return;
  std::vector<uint8_t> buf(kCopyPiece);
  for (uint64_t at = static_cast<uint64_t>(in);;) {
    size_t n = pread_full(from, buf.data(), buf.size(), at);
    if (n == 0) break;
    pwrite_exact(to, buf.data(), n, at);
    at += n;
  }
}

timespec to_timespec(int64_t secs) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(secs);
  return t;
}

std::string octal(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", v);
  return buf;
}

// Owner and permission bits of one extracted object, set through a
// descriptor opened on it (O_PATH descriptors included) so that a symbolic
// link is never followed.
void apply_owner(int fd, const std::string& target, const TarMember& m) {
  if (!m.uid || !m.gid) throw_io("unreadable uid or gid for " + backquoted(target));
  if (*m.uid >= std::numeric_limits<uid_t>::max())
    throw_io("UID " + std::to_string(*m.uid) + " is too large!");
  if (*m.gid >= std::numeric_limits<gid_t>::max())
    throw_io("GID " + std::to_string(*m.gid) + " is too large!");
  uid_t uid = static_cast<uid_t>(*m.uid);
  gid_t gid = static_cast<gid_t>(*m.gid);
  if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) {
    int err = errno;
    with_context("failed to set ownerships to uid=" + std::to_string(uid) +
                     ", gid=" + std::to_string(gid) + " for " + backquoted(target),
                 [&] { throw OsError(err); });
  }
}

void apply_mode(int fd, const std::string& target, mode_t mode) {
  int rc = ::fchmod(fd, mode);
  if (rc != 0 && errno == EBADF) {
    // An O_PATH descriptor: its /proc entry names the object itself.
    rc = ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
  }
  if (rc != 0) {
    int err = errno;
    with_context("failed to set permissions to " + octal(mode) + " for " + backquoted(target),
                 [&] { throw OsError(err); });
  }
}

// Opens a new file `name` in `dirfd` for writing, replacing whatever
// non-directory is there. O_EXCL and O_NOFOLLOW keep the open from
// following a link or writing into an inode that was already there.
UniqueFd create_replacing(int dirfd, const std::string& name, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    int err = errno;
    if (err != EEXIST || attempt > 0) throw OsError(err);
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) throw OsError(errno);
  }
}

struct DeferredDir {
  TarMember member;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Where one member goes: the directory it lands in (reached through the
// walker) and its own name there.
struct Place {
  NameParts name;
  std::string target;  // for messages
  std::string leaf;
  std::span<const std::string_view> dirs() const {
    return std::span<const std::string_view>(name.parts).first(name.parts.size() - 1);
  }
};

class Extractor {
 public:
  Extractor(const fs::path& destination, const UnpackOptions& options)
      : walker_(destination), options_(options), modes_(options, current_umask()),
        copies_(options.copies.begin(), options.copies.end()) {}

  void member(TarReader& reader, const TarMember& m);
  void finish();

 private:
  static mode_t current_umask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }
  // The place of a member name; nothing when it is to be skipped (a ".."
  // component, nothing left, or an absolute name where `absolute_ok` is
  // false).
  std::optional<Place> place_of(std::string_view raw, bool absolute_ok) const;
  // The member's directory, created where missing.
  int reach_parent(const Place& at);
  void ordinary(TarReader& reader, const TarMember& m, const Xattrs& xattrs);
  void regular_file(TarReader& reader, const TarMember& m, const Place& at, int dirfd,
                    const Xattrs& xattrs);
  void finish_file(int fd, const TarMember& m, const std::string& target, bool created_exact,
                   const Xattrs& xattrs);
  void directory(const TarMember& m, const Place& at, int dirfd, const Xattrs& xattrs);
  void symlink(const TarMember& m, const Place& at, int dirfd, const Xattrs& xattrs);
  void hard_link(const TarMember& m, const Place& at, const Xattrs& xattrs);
  void sparse_file(TarReader& reader, const TarMember& m, const Xattrs& xattrs);
  void special_file(const TarMember& m, const Xattrs& xattrs);
  void copy_member_data(TarReader& reader, const TarMember& m, int fd);

  BeneathWalker walker_;
  const UnpackOptions& options_;
  ModeRule modes_;
  std::unordered_set<std::string> copies_;
  std::vector<DeferredDir> deferred_;
  std::vector<uint8_t> buffer_;  // member data read from a descriptor
};

std::optional<Place> Extractor::place_of(std::string_view raw, bool absolute_ok) const {
  if (!absolute_ok && !raw.empty() && raw[0] == '/') return std::nullopt;
  Place at;
  at.name = split_member_name(raw);
  if (at.name.dotdot || at.name.parts.empty()) return std::nullopt;
  at.target = walker_.display(at.name.parts);
  at.leaf = std::string(at.name.parts.back());
  return at;
}

int Extractor::reach_parent(const Place& at) {
  int dirfd = -1;
  with_context("failed to create " + backquoted(parent_of(at.target)),
               [&] { dirfd = walker_.reach(at.dirs(), true); });
  return dirfd;
}

void Extractor::member(TarReader& reader, const TarMember& m) {
  if (options_.verbose) {
    std::string line = m.path + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (m.raw_path.find('\0') != std::string::npos ||
      (m.raw_link_name && m.raw_link_name->find('\0') != std::string::npos))
    throw_io("file name contained an unexpected NUL byte: " + m.path);
  Xattrs xattrs;
  if (options_.xattrs) xattrs = m.xattrs;
  switch (m.type) {
    case '3':
    case '4':
    case '6': special_file(m, xattrs); return;
    case '0':
    case '\0':
    case 'S':
      if (options_.sparse) {
        sparse_file(reader, m, xattrs);
        return;
      }
      break;
    case 'L':
    case 'K':
    case 'x':
    case 'X':
    case 'g': return;
    default: break;
  }
  ordinary(reader, m, xattrs);
}

void Extractor::ordinary(TarReader& reader, const TarMember& m, const Xattrs& xattrs) {
  auto at = place_of(m.raw_path, true);
  if (!at) return;
  // Attributes only for names that are not absolute.
  const Xattrs none;
  const Xattrs& attrs = !m.raw_path.empty() && m.raw_path[0] == '/' ? none : xattrs;
  if (m.type == '1') {
    // The link's source is reached first: reaching the target's directory
    // afterwards keeps that descriptor valid for the link call.
    with_context("failed to unpack " + backquoted(at->target), [&] { hard_link(m, *at, attrs); });
    return;
  }
  const int dirfd = reach_parent(*at);
  with_context("failed to unpack " + backquoted(at->target), [&] {
    switch (m.type) {
      case '5': directory(m, *at, dirfd, attrs); return;
      case '2': symlink(m, *at, dirfd, attrs); return;
      default: regular_file(reader, m, *at, dirfd, attrs);
    }
  });
}

void Extractor::regular_file(TarReader& reader, const TarMember& m, const Place& at, int dirfd,
                             const Xattrs& xattrs) {
  // A file created with its final permissions needs no change after; any
  // other starts private to its owner.
  const mode_t wanted = m.mode ? modes_.apply(*m.mode) : 0666;
  const bool exact = !m.mode || modes_.created_exactly(wanted);
  UniqueFd fd;
  with_context("failed to unpack `" + m.path + "` into " + backquoted(at.target), [&] {
    fd = create_replacing(dirfd, at.leaf, exact ? wanted : 0600);
    if (!reader.in_memory()) {
      copy_member_data(reader, m, fd.get());
      return;
    }
    std::span<const uint8_t> data = reader.data_view();
    if (m.sparse) {
      // Regions go to their offsets; the final length leaves the holes.
      uint64_t pos = m.sparse_map_size;
      for (const auto& r : m.sparse_map) {
        pwrite_exact(fd.get(), data.data() + pos, static_cast<size_t>(r.length), r.offset);
        pos += r.length;
      }
      set_length(fd.get(), m.real_size);
    } else {
      write_exact(fd.get(), data.data(), data.size());
    }
  });
  finish_file(fd.get(), m, at.target, exact, xattrs);
}

void Extractor::finish_file(int fd, const TarMember& m, const std::string& target, bool created_exact,
                            const Xattrs& xattrs) {
  if (m.mtime) {
    timespec times[2] = {to_timespec(*m.mtime), to_timespec(*m.mtime)};
    if (::futimens(fd, times) != 0) {
      int err = errno;
      with_context("failed to set mtime for " + backquoted(target), [&] { throw OsError(err); });
    }
  }
  // The owner first (changing it clears set-id bits and capabilities), then
  // the attributes while the file is still writable, then the permissions.
  if (options_.preserve_owner) apply_owner(fd, target, m);
  set_xattrs_fd(fd, xattrs);
  if (!created_exact) apply_mode(fd, target, modes_.apply(*m.mode));
}

// The same as the writes above, for a stream read from a descriptor: the
// data passes through one buffer in pieces.
void Extractor::copy_member_data(TarReader& reader, const TarMember& m, int fd) {
  buffer_.resize(kCopyPiece);
  auto read_piece = [&](uint64_t most) {
    size_t n = reader.read_data(buffer_.data(), static_cast<size_t>(std::min<uint64_t>(most, buffer_.size())));
    if (n == 0) throw_io("truncated tar member data");
    return n;
  };
  if (!m.sparse) {
    while (size_t n = reader.read_data(buffer_.data(), buffer_.size())) write_exact(fd, buffer_.data(), n);
    return;
  }
  for (uint64_t skip = m.sparse_map_size; skip > 0;) skip -= read_piece(skip);
  for (const auto& r : m.sparse_map) {
    uint64_t at = r.offset;
    for (uint64_t left = r.length; left > 0;) {
      size_t n = read_piece(left);
      pwrite_exact(fd, buffer_.data(), n, at);
      at += n;
      left -= n;
    }
  }
  set_length(fd, m.real_size);
}

void Extractor::directory(const TarMember& m, const Place& at, int dirfd, const Xattrs& xattrs) {
  struct stat st {};
  if (::mkdirat(dirfd, at.leaf.c_str(), 0777) != 0) {
    int err = errno;
    if (!(err == EEXIST && ::fstatat(dirfd, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode)))
      throw_io(os_error_text(err) + " when creating dir " + at.target);
  } else if (::fstatat(dirfd, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    throw_io(os_error_text(errno ? errno : ENOTDIR) + " when creating dir " + at.target);
  }
  if (!xattrs.empty()) {
    UniqueFd fd(::openat(dirfd, at.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) set_xattrs_fd(fd.get(), xattrs);
  }
  // Owner and permissions wait until every member is in place, so that a
  // read-only directory can still receive its contents.
  deferred_.push_back({m, st.st_dev, st.st_ino});
}

void Extractor::symlink(const TarMember& m, const Place& at, int dirfd, const Xattrs& xattrs) {
  if (!m.raw_link_name) throw_io("hard link listed for " + m.path + " but no link name found");
  const std::string& link = *m.raw_link_name;
  if (link.empty()) throw_io("symlink destination for " + m.path + " is empty");
  if (::symlinkat(link.c_str(), dirfd, at.leaf.c_str()) != 0) {
    int err = errno;
    if (err == EEXIST) {
      if (::unlinkat(dirfd, at.leaf.c_str(), 0) == 0 || errno == ENOENT) {
        err = ::symlinkat(link.c_str(), dirfd, at.leaf.c_str()) == 0 ? 0 : errno;
      } else {
        err = errno;
      }
    }
    if (err != 0)
      throw_io(os_error_text(err) + " when symlinking " + link + " to " + at.target);
  }
  if (m.mtime) {
    timespec times[2] = {to_timespec(*m.mtime), to_timespec(*m.mtime)};
    if (::utimensat(dirfd, at.leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      with_context("failed to set mtime for " + backquoted(at.target), [&] { throw OsError(err); });
    }
  }
  set_xattrs_at(dirfd, at.leaf, xattrs);
}

void Extractor::hard_link(const TarMember& m, const Place& at, const Xattrs& xattrs) {
  if (!m.raw_link_name) throw_io("hard link listed for " + m.path + " but no link name found");
  // The source is named relative to the destination and reached the same
  // way as every target: below it, through no symbolic link.
  const NameParts source = split_member_name(*m.raw_link_name);
  if (source.dotdot) throw_io("trying to unpack outside of destination path: " + walker_.root().string());
  if (source.parts.empty()) throw_io("hard link " + m.path + " names the destination itself");
  const std::string source_path = walker_.display(source.parts);
  const std::string source_leaf(source.parts.back());
  const bool copy = copies_.count(m.path) != 0;
  const std::string action = copy ? " when copying " : " when hard linking ";
  auto fail = [&](int err) {
    throw_io(os_error_text(err) + action + source_path + " to " + at.target);
  };

  UniqueFd source_dir;
  try {
    int fd = walker_.reach(std::span<const std::string_view>(source.parts).first(source.parts.size() - 1), false);
    source_dir.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!source_dir.valid()) fail(errno);
  } catch (const OsError& e) {
    fail(e.error_number());
  }
  if (!copy) {
    const int dirfd = reach_parent(at);
    if (::linkat(source_dir.get(), source_leaf.c_str(), dirfd, at.leaf.c_str(), 0) != 0) fail(errno);
    return;
  }
  // A copy of identical content stored as a link: restored as a file of its
  // own, with the link member's own metadata. Only a regular file is
  // opened as its source (opening a device can have effects of its own).
  struct stat st {};
  if (::fstatat(source_dir.get(), source_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
  if (!S_ISREG(st.st_mode)) fail(EINVAL);
  UniqueFd from(::openat(source_dir.get(), source_leaf.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!from.valid()) fail(errno);
  if (::fstat(from.get(), &st) != 0) fail(errno);
  if (!S_ISREG(st.st_mode)) fail(EINVAL);
  const int dirfd = reach_parent(at);
  const mode_t wanted = m.mode ? modes_.apply(*m.mode) : 0666;
  const bool exact = !m.mode || modes_.created_exactly(wanted);
  UniqueFd to;
  try {
    to = create_replacing(dirfd, at.leaf, exact ? wanted : 0600);
    copy_contents(from.get(), to.get(), static_cast<uint64_t>(st.st_size));
  } catch (const OsError& e) {
    fail(e.error_number());
  }
  finish_file(to.get(), m, at.target, exact, xattrs);
}

void Extractor::sparse_file(TarReader& reader, const TarMember& m, const Xattrs& xattrs) {
  uint64_t size = m.sparse ? m.real_size : m.size;
  const mode_t mode = modes_.apply(m.mode.value_or(0644));
  auto at = place_of(m.raw_path, false);
  if (!at) return;
  const int dirfd = reach_parent(*at);
  with_context("failed to unpack " + backquoted(at->target), [&] {
    UniqueFd fd = create_replacing(dirfd, at->leaf, 0600);
    // Whole zero blocks become holes by moving the position over them.
    uint8_t block[kSparseBlock];
    uint64_t pos = 0;
    for (;;) {
      size_t n = 0;
      while (n < sizeof block) {
        size_t got = reader.read_expanded(block + n, sizeof block - n);
        if (got == 0) break;
        n += got;
      }
      if (n == 0) break;
      if (!std::all_of(block, block + n, [](uint8_t b) { return b == 0; }))
        pwrite_exact(fd.get(), block, n, pos);
      pos += n;
      if (n < sizeof block) break;
    }
    set_length(fd.get(), size);
    if (options_.preserve_owner) apply_owner(fd.get(), at->target, m);
    set_xattrs_fd(fd.get(), xattrs);
    apply_mode(fd.get(), at->target, mode);
    timespec times[2] = {{0, UTIME_OMIT}, to_timespec(m.mtime.value_or(0))};
    (void)::futimens(fd.get(), times);
  });
}

void Extractor::special_file(const TarMember& m, const Xattrs& xattrs) {
  auto at = place_of(m.raw_path, false);
  if (!at) return;
  const int dirfd = reach_parent(*at);
  (void)::unlinkat(dirfd, at->leaf.c_str(), 0);
  const mode_t perms = modes_.apply(m.mode.value_or(0644));
  mode_t mode = perms;
  dev_t dev = 0;
  if (m.type == '6') {
    mode |= S_IFIFO;
  } else {
    if (!m.dev_major)
      throw_io("numeric field cannot be read when getting device_major for " + m.path);
    if (!m.dev_minor)
      throw_io("numeric field cannot be read when getting device_minor for " + m.path);
    mode |= m.type == '3' ? S_IFCHR : S_IFBLK;
    dev = static_cast<dev_t>(linux_makedev(*m.dev_major, *m.dev_minor));
  }
  if (::mknodat(dirfd, at->leaf.c_str(), mode, dev) != 0) {
    int err = errno;
    if (err == EPERM) {
      std::string line =
          "zu: skipping " + at->target + " (insufficient privilege to create device node)\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      return;
    }
    with_context("failed to unpack " + backquoted(at->target), [&] { throw OsError(err); });
  }
  // Creation applied the umask and ignored special bits; where that is not
  // the mode wanted, it is set on the node itself (never through a link).
  // A failure leaves the creation mode.
  if (!modes_.created_exactly(perms)) (void)::fchmodat(dirfd, at->leaf.c_str(), perms, AT_SYMLINK_NOFOLLOW);
  set_xattrs_at(dirfd, at->leaf, xattrs);
}

void Extractor::finish() {
  // Children before their parents, so a parent losing its write or search
  // permission does not stop the rest. Each directory is reached again
  // below the destination and must still be the one this extraction made
  // or accepted.
  for (auto it = deferred_.rbegin(); it != deferred_.rend(); ++it) {
    auto at = place_of(it->member.raw_path, true);
    if (!at) continue;
    with_context("failed to unpack " + backquoted(at->target), [&] {
      const int dirfd = walker_.reach(at->dirs(), false);
      UniqueFd fd(::openat(dirfd, at->leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid() && errno == EACCES)
        fd.reset(::openat(dirfd, at->leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) throw OsError(errno);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) throw OsError(errno);
      if (st.st_dev != it->dev || st.st_ino != it->ino)
        throw_io("directory " + backquoted(at->target) + " was replaced during extraction");
      if (options_.preserve_owner) apply_owner(fd.get(), at->target, it->member);
      if (it->member.mode) apply_mode(fd.get(), at->target, modes_.apply(*it->member.mode));
    });
  }
}

void extract_members(TarReader& reader, const fs::path& destination,
                     const UnpackOptions& options) {
  Extractor extractor(destination, options);
  while (auto m = reader.next()) extractor.member(reader, *m);
  extractor.finish();
}

void extract_members(std::span<const uint8_t> stream, const fs::path& destination,
                     const UnpackOptions& options) {
  TarReader reader(stream);
  extract_members(reader, destination, options);
}

bool selects_everything(const UnpackOptions& options) {
  return options.paths.empty() && options.exclude.empty() && options.strip_components == 0;
}

void create_destination(const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) throw CoreError::io(os_error_text(ec.value()));
}

void count_members(TarReader& reader, TarCounts& counts) {
  while (auto m = reader.next()) {
    if (m->is_directory()) {
      ++counts.directories;
    } else {
      ++counts.files;
      counts.bytes += m->size;
    }
  }
}

}  // namespace

std::optional<fs::path> safe_join(const fs::path& destination, std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  return join_below(destination, name);
}

std::optional<std::string> strip_leading_components(std::string_view name, uint64_t n) {
  if (n == 0) return std::string(name);
  std::vector<std::string_view> pieces = split_name(name);
  if (pieces.size() <= n) return std::nullopt;
  std::string out;
  for (size_t i = static_cast<size_t>(n); i < pieces.size(); ++i) {
    if (!out.empty()) out += '/';
    out += pieces[i];
  }
  return out;
}

void extract_tar_stream(std::span<const uint8_t> stream, const fs::path& destination,
                        const UnpackOptions& options) {
  create_destination(destination);
  if (selects_everything(options)) {
    extract_members(stream, destination, options);
    return;
  }
  SelectedMembers selected = select_members(stream, options);
  UnpackOptions renamed = options;
  renamed.copies = std::move(selected.copies);
  extract_members(selected.stream, destination, renamed);
}

namespace {

bool passes_paths(const std::string& raw_path, const std::vector<std::string>& paths) {
  if (paths.empty()) return true;
  std::string_view name = raw_path;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  for (const std::string& p : paths) {
    if (name == p) return true;
    if (name.size() > p.size() && name.compare(0, p.size(), p) == 0 && name[p.size()] == '/')
      return true;
  }
  return false;
}

// Members that extract as a file with content of their own.
bool holds_file_content(char type) {
  switch (type) {
    case kTarTypeHardLink:
    case kTarTypeSymlink:
    case kTarTypeCharDevice:
    case kTarTypeBlockDevice:
    case kTarTypeDirectory:
    case kTarTypeFifo:
      return false;
    default:
      return true;
  }
}

// The expanded content of the member whose first block is at `offset`.
std::vector<uint8_t> content_at(std::span<const uint8_t> stream, uint64_t offset, uint64_t limit) {
  TarReader reader(stream.subspan(static_cast<size_t>(offset)));
  if (!reader.next()) throw CoreError::invalid_data("hard link source vanished from the stream");
  return reader.read_content(limit);
}

}  // namespace

SelectedMembers select_members(std::span<const uint8_t> stream, const UnpackOptions& options) {
  SelectedMembers out;
  VectorSink sink(out.stream);
  const std::unordered_set<std::string> copies(options.copies.begin(), options.copies.end());
  // By stored name: where the content that name extracts to is stored (a
  // file member, or the file a chain of hard links leads to), and the new
  // name of members that were selected.
  std::unordered_map<std::string, uint64_t> content_of;
  std::unordered_map<std::string, std::string> selected_as;
  TarReader reader(stream);
  while (auto m = reader.next()) {
    const std::string& stored = m->raw_path;
    std::optional<uint64_t> content;
    if (m->type == kTarTypeHardLink) {
      if (m->raw_link_name) {
        auto it = content_of.find(*m->raw_link_name);
        if (it != content_of.end()) content = it->second;
      }
    } else if (holds_file_content(m->type)) {
      content = m->start_offset;
    }
    if (content) content_of.insert_or_assign(stored, *content);
    else content_of.erase(stored);
    selected_as.erase(stored);

    if (!passes_paths(stored, options.paths)) continue;
    if (is_excluded(m->path, options.exclude)) continue;
    auto name = strip_leading_components(stored, options.strip_components);
    if (!name) continue;

    TarBlock h = m->header;
    if (get_type(h) == kTarTypeGnuSparse) set_type(h, kTarTypeRegular);
    std::optional<std::string> link = m->raw_link_name;
    // The selected stream as a whole stays within the restore ceiling, and
    // sparse content is only expanded as far as that allows.
    const uint64_t room = kMaxMemberContent - std::min<uint64_t>(out.stream.size(), kMaxMemberContent);
    std::vector<uint8_t> data;
    if (m->type == kTarTypeHardLink && link) {
      auto target = selected_as.find(*link);
      if (target != selected_as.end()) {
        link = target->second;
      } else if (content) {
        // The link's source was left out: the member carries the content.
        data = content_at(stream, *content, room);
        link.reset();
        set_raw_text(h, kTarLinkname, "");
        set_type(h, kTarTypeRegular);
      } else if (options.strip_components > 0) {
        link = strip_leading_components(*link, options.strip_components);
        if (!link) continue;
      }
    } else {
      data = reader.read_content(room);
    }
    // Link names are stored again in full: the long-link records of the
    // input are not copied.
    if (link && (get_type(h) == kTarTypeHardLink || get_type(h) == kTarTypeSymlink))
      put_member_link_name(sink, h, *link);
    write_named_member(sink, h, *name, data);
    if (get_type(h) == kTarTypeHardLink && copies.count(m->path) != 0) out.copies.push_back(*name);
    selected_as.insert_or_assign(stored, *name);
  }
  write_end_of_archive(sink);
  return out;
}

TarSink with_copies(const TarSink& sink, const std::vector<std::string>& copies) {
  TarSink out = sink;
  if (auto* e = std::get_if<TarSink::Extract>(&out.target)) e->options.copies = copies;
  return out;
}

void consume_tar_stream(std::vector<uint8_t> stream, const TarSink& sink) {
  if (const auto* e = std::get_if<TarSink::Extract>(&sink.target)) {
    extract_tar_stream(stream, e->destination, e->options);
  } else if (const auto* c = std::get_if<TarSink::Count>(&sink.target)) {
    TarReader reader(stream);
    count_members(reader, *c->counts);
  } else if (const auto* cap = std::get_if<TarSink::Capture>(&sink.target)) {
    *cap->buffer = std::move(stream);
  }
}

void consume_tar_fd(int fd, const TarSink& sink) {
  const auto* e = std::get_if<TarSink::Extract>(&sink.target);
  if (e && selects_everything(e->options)) {
    create_destination(e->destination);
    TarReader reader(fd);
    extract_members(reader, e->destination, e->options);
  } else if (const auto* c = std::get_if<TarSink::Count>(&sink.target)) {
    TarReader reader(fd);
    count_members(reader, *c->counts);
  } else {
    // A selection or a capture needs the whole stream at once.
    std::vector<uint8_t> stream;
    uint8_t piece[65536];
    while (size_t n = read_full(fd, piece, sizeof piece)) stream.insert(stream.end(), piece, piece + n);
    consume_tar_stream(std::move(stream), sink);
  }
}

}  // namespace zu
