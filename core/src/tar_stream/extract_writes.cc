/*
 * Implements the file-system writes of extraction: complete and positioned writes that retry short
 * and interrupted calls, setting a file's length, copying contents, setting owner and mode through
 * a descriptor, and opening files to create or read back. write_exact and pwrite_exact both run
 * through write_until_done. Its running count of bytes written also moves pwrite_exact's offset
 * forward. Failed system calls become Os CoreErrors, and with_context places them beneath an Io
 * message where the caller names the object. Extended-attribute calls throw away their results.
 */
#include "tar_stream/extract_writes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>

namespace zu::extraction {
namespace {

// Repeats `write_some(data, count, done)` until all `n` bytes are written.
template <typename WriteSome>
void write_until_done(const uint8_t* p, size_t n, WriteSome write_some) {
  // The writer is passed the count already written, so a positioned writer can add it to its base
  // offset; a plain write ignores it.
  size_t done = 0;
  while (done < n) {
    ssize_t k = write_some(p + done, n - done, done);
    if (k < 0) {
      // A signal that interrupted the call is retried with the same remaining range.
      if (errno == EINTR) continue;
      throw CoreError::os(errno);
    }
    // A zero return with bytes still pending would loop forever, so it ends the write with an Io
    // error.
    if (k == 0) throw_io("failed to write entire file");
    done += static_cast<size_t>(k);
  }
}

// Formats a mode in octal for messages, e.g. 0644 as "644"; sixteen bytes hold the eleven octal
// digits of any 32-bit value.
std::string octal(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", v);
  return buf;
}

}  // namespace

void throw_io(std::string message) { throw CoreError::io(std::move(message)); }

std::string backquoted(const std::string& p) { return "`" + p + "`"; }

void set_xattrs_at(int dirfd, const std::string& name, const Xattrs& xattrs) {
  // With no attributes, no /proc path is built.
  if (xattrs.empty()) return;
  // E.g. dirfd 5 and name "a" give "/proc/self/fd/5/a"; lsetxattr then acts on a symbolic link
  // itself rather than its target.
  const std::string p = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
  for (const auto& [key, value] : xattrs)
    (void)::lsetxattr(p.c_str(), key.c_str(), value.data(), value.size(), 0);
}

void set_xattrs_fd(int fd, const Xattrs& xattrs) {
  for (const auto& [name, value] : xattrs)
    (void)::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
}

void write_exact(int fd, const uint8_t* p, size_t n) {
  // The done count is ignored here, because the kernel advances the descriptor's own file
  // position.
  write_until_done(p, n, [fd](const uint8_t* q, size_t k, size_t) { return ::write(fd, q, k); });
}

void pwrite_exact(int fd, const uint8_t* p, size_t n, uint64_t offset) {
  write_until_done(p, n, [fd, offset](const uint8_t* q, size_t k, size_t done) {
    // Checked before each call because the base offset plus the bytes done must fit off_t; past
    // its maximum the write fails with EFBIG instead of passing a wrapped offset.
    if (offset + done > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) throw CoreError::os(EFBIG);
    return ::pwrite(fd, q, k, static_cast<off_t>(offset + done));
  });
}

void set_length(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) throw CoreError::os(EFBIG);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw CoreError::os(errno);
}

void copy_contents(int from, int to, uint64_t size) {
  // A clone shares extents and copies no bytes; if it fails for any reason, the code falls through
  // to copying.
  if (::ioctl(to, FICLONE, from) == 0) return;
  loff_t in = 0, out = 0;
  bool kernel_copy = true;
  // The offsets are local variables, so neither descriptor's file position moves; in records how
  // far the source has been copied.
  while (kernel_copy && static_cast<uint64_t>(in) < size) {
    const uint64_t left = size - static_cast<uint64_t>(in);
    // Each call asks for at most 1 << 30 bytes, or fewer when less is left.
    ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<size_t>(std::min<uint64_t>(left, 1 << 30)), 0);
    if (n > 0) continue;
    if (n == 0) break;  // the source shrank
    if (errno == EINTR) continue;
    // These errors mean the kernel cannot copy between these two files, so the buffered copy takes
    // over from in; any other error is thrown.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) throw CoreError::os(errno);
    kernel_copy = false;
  }
  if (kernel_copy) return;
  std::vector<uint8_t> buf(kCopyPiece);
  // The buffered copy reads until end of file rather than up to size, and writes each piece at the
  // same offset it was read from.
  for (uint64_t at = static_cast<uint64_t>(in);;) {
    size_t n = pread_full(from, buf.data(), buf.size(), at);
    if (n == 0) break;
    pwrite_exact(to, buf.data(), n, at);
    at += n;
  }
}

// Only whole seconds are kept; tv_nsec stays zero.
timespec to_timespec(int64_t secs) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(secs);
  return t;
}

void apply_owner(int fd, const std::string& target, const TarMember& m) {
  // Both ids must have been read from the header; a missing one is an error, not a default.
  if (!m.uid || !m.gid) throw_io("unreadable uid or gid for " + backquoted(target));
  // The maximum is refused too, because (uid_t)-1 tells fchownat to leave the id unchanged.
  if (*m.uid >= std::numeric_limits<uid_t>::max())
    throw_io("UID " + std::to_string(*m.uid) + " is too large!");
  if (*m.gid >= std::numeric_limits<gid_t>::max())
    throw_io("GID " + std::to_string(*m.gid) + " is too large!");
  uid_t uid = static_cast<uid_t>(*m.uid);
  gid_t gid = static_cast<gid_t>(*m.gid);
  // AT_EMPTY_PATH with an empty name acts on the descriptor itself, so this works for O_PATH
  // descriptors and follows no link.
  if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) {
    // errno is saved before the message strings are built, since building them could change it.
    int err = errno;
    with_context(CoreError::io("failed to set ownerships to uid=" + std::to_string(uid) +
                     ", gid=" + std::to_string(gid) + " for " + backquoted(target)),
                 [&] { throw CoreError::os(err); });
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
    with_context(CoreError::io("failed to set permissions to " + octal(mode) + " for " + backquoted(target)),
                 [&] { throw CoreError::os(err); });
  }
}

UniqueFd create_replacing(int dirfd, const std::string& name, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    // O_EXCL fails with EEXIST on anything already at the name, a dangling symbolic link included.
    int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    int err = errno;
    // Only one removal is tried: a second EEXIST means something reappeared. Any other error, such
    // as EISDIR from a directory in the way, is thrown at once.
    if (err != EEXIST || attempt > 0) throw CoreError::os(err);
    // ENOENT means the entry vanished in the meantime, so the next open can go ahead.
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) throw CoreError::os(errno);
  }
}

UniqueFd open_written_file(int dirfd, const std::string& name) {
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Only a permission denial gets a second attempt; success and every other error return as they
  // are, with errno still set.
  if (fd.valid() || errno != EACCES) return fd;
  // Reached again through a path descriptor, so that the mode changed is
  // the one of the file checked: a regular file of this process's owner.
  UniqueFd at(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Each refusal reports EACCES, the error of the first open. A file that already grants its owner
  // read was denied for some other reason and is left alone.
  if (!at.valid() || ::fstat(at.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & S_IRUSR) != 0) {
    errno = EACCES;
    return UniqueFd();
  }
  const std::string self = "/proc/self/fd/" + std::to_string(at.get());
  // Only owner read is added and the other bits are kept; e.g. a mode of 0200 becomes 0600 for the
  // open.
  if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IRUSR) != 0) {
    errno = EACCES;
    return UniqueFd();
  }
  // The open goes through the same /proc entry, so it reaches the inode that fstat checked.
  fd.reset(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // The open's errno is saved so that the restoring chmod cannot hide why the open failed.
  const int err = errno;
  (void)::chmod(self.c_str(), st.st_mode & 07777);
  errno = err;
  return fd;
}

}  // namespace zu::extraction
