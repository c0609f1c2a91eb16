#include "container/archive_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zu/error.h"

namespace zu {
namespace {

mode_t process_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

ArchiveOutput::ArchiveOutput(const std::filesystem::path& output) {
  // Links are followed only as the kernel's own rule allows.
  const std::filesystem::path resolved = follow_symlinks(output);
  struct stat st {};
  const bool exists = ::stat(output.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // Opened by its own name: /dev/stdout and the like lead to objects
    // that have no path of their own.
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw CoreError::io_errno(errno);
    direct_.reset(fd);
    return;
  }
  target_ = resolved;
  std::filesystem::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  // A short prefix of the name keeps the temporary name within limits.
  temp_.emplace(dir, "." + target_.filename().string().substr(0, 64) + ".zu-tmp-", ErrorKind::Io);
  guard_.emplace(temp_->path());
  // A replaced archive keeps its permissions, as it would if it were
  // truncated and rewritten in place; a new one gets 0666 less the umask.
  const mode_t mode = exists ? (st.st_mode & 0777) : (0666 & ~process_umask());
  replaces_ = exists;
  if (::fchmod(temp_->fd(), mode) != 0) throw CoreError::io_errno(errno);
}

void ArchiveOutput::commit() {
  if (!temp_) return;
  // An archive that replaces another reaches the disk before the rename,
  // so that a crash leaves one of the two whole. A new one is left to the
  // system's write-back like any other new file.
  if (replaces_ && ::fsync(temp_->fd()) != 0) throw CoreError::io_errno(errno);
  if (::rename(temp_->path().c_str(), target_.c_str()) != 0) throw CoreError::io_errno(errno);
  temp_->keep();
}

TempFile make_pack_temp() {
  return TempFile(temp_directory(), "zu-pack-", ErrorKind::Io);
}

}  // namespace zu
