// The file-system writes of extraction, each on an object reached through
// a descriptor of its directory (or a descriptor of the object itself),
// never by a path from the root and never through a symbolic link.
//
// Failures of the system calls are thrown as Os CoreErrors, or as CoreError of
// kind Io where a message says what was being done; with_context nests a
// lower error beneath such a message. Extended attributes are set where the
// file system allows and silently left out where it does not.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "zu/error.h"
#include "zu/extract.h"
#include "zu/file_util.h"
#include "zu/tar_reader.h"

namespace zu::extraction {

// Member data read from a descriptor, and copies of files, pass through
// buffers of this size.
inline constexpr size_t kCopyPiece = 1048576;

using Xattrs = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void throw_io(std::string message);

// "`{p}`", as paths appear in messages.
std::string backquoted(const std::string& p);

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
void set_xattrs_at(int dirfd, const std::string& name, const Xattrs& xattrs);
void set_xattrs_fd(int fd, const Xattrs& xattrs);

// All `n` bytes at the file position, or at `offset`.
void write_exact(int fd, const uint8_t* p, size_t n);
void pwrite_exact(int fd, const uint8_t* p, size_t n, uint64_t offset);
// Sets the file's length (holes where nothing was written).
void set_length(int fd, uint64_t size);

// Copies the whole of the regular file `from` into the empty file `to`:
// a shared-extent clone where the file system offers one, else an in-kernel
// copy, else through a buffer.
void copy_contents(int from, int to, uint64_t size);

timespec to_timespec(int64_t secs);

// Owner and permission bits of one extracted object, set through a
// descriptor opened on it (O_PATH descriptors included) so that a symbolic
// link is never followed. `target` names the object in messages.
void apply_owner(int fd, const std::string& target, const TarMember& m);
void apply_mode(int fd, const std::string& target, mode_t mode);

// Opens a new file `name` in `dirfd` for writing, replacing whatever
// non-directory is there. O_EXCL and O_NOFOLLOW keep the open from
// following a link or writing into an inode that was already there.
UniqueFd create_replacing(int dirfd, const std::string& name, mode_t mode);

// Opens `name` in `dirfd` for reading, no symbolic link followed: a file
// the extraction wrote and then gave a mode that denies its owner reading
// (write-only files restored for their owner) is opened all the same, its
// mode lifted for the open and put back. Invalid with errno set on failure.
UniqueFd open_written_file(int dirfd, const std::string& name);

}  // namespace zu::extraction
