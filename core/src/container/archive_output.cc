#include "container/archive_output.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "zu/error.h"

namespace zu {
namespace {

mode_t process_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

// Every failure of setting up the output concerns the output: it is named.
ArchiveOutput::ArchiveOutput(const std::filesystem::path& output) try {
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
} catch (const CoreError& e) {
  if (!is_bare_os_error(e)) throw;
  throw CoreError::os_at(e.error_number(), output.string(), e.kind());
}

void ArchiveOutput::commit() {
  if (!temp_) return;
  // An archive that replaces another reaches the disk before the rename,
  // so that a crash leaves one of the two whole. A new one is left to the
  // system's write-back like any other new file.
  if (replaces_ && ::fsync(temp_->fd()) != 0) throw CoreError::os_at(errno, target_.string(), ErrorKind::Io);
  if (::rename(temp_->path().c_str(), target_.c_str()) != 0) {
    throw CoreError::os_at(errno, target_.string(), ErrorKind::Io);
  }
  temp_->keep();
}

TempFile ArchiveOutput::scratch() const {
  if (!temp_) return make_pack_temp();
  return TempFile(temp_->path().parent_path(), "." + target_.filename().string().substr(0, 64) + ".zu-tmp-",
                  ErrorKind::Io);
}

void shift_file_tail(int fd, uint64_t from, uint64_t to) {
  if (from == to) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw CoreError::io_errno(errno);
  const uint64_t end = static_cast<uint64_t>(st.st_size);
  if (from > end) throw CoreError::io("archive being written is shorter than expected");
  // Blocks cut out of, or put in at, the front of the file.
  const int how = to < from ? FALLOC_FL_COLLAPSE_RANGE : FALLOC_FL_INSERT_RANGE;
  const uint64_t span = to < from ? from - to : to - from;
  if (span <= static_cast<uint64_t>(INT64_MAX) && ::fallocate(fd, how, 0, static_cast<off_t>(span)) == 0) {
    return;
  }
  // Copied piece by piece, in the order that never overwrites bytes not
  // yet moved.
  std::vector<uint8_t> piece(1 << 20);
  const uint64_t length = end - from;
  auto move = [&](uint64_t at) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - at));
    if (pread_full(fd, piece.data(), n, from + at) != n) throw CoreError::io("archive being written ended early");
    pwrite_all(fd, piece.data(), n, to + at);
  };
  if (to < from) {
    for (uint64_t at = 0; at < length; at += piece.size()) move(at);
    if (::ftruncate(fd, static_cast<off_t>(to + length)) != 0) throw CoreError::io_errno(errno);
  } else {
    for (uint64_t left = length; left > 0;) {
      const uint64_t at = left > piece.size() ? left - piece.size() : 0;
      const size_t n = static_cast<size_t>(left - at);
      if (pread_full(fd, piece.data(), n, from + at) != n) throw CoreError::io("archive being written ended early");
      pwrite_all(fd, piece.data(), n, to + at);
      left = at;
    }
  }
}

TempFile make_pack_temp() {
  return TempFile(temp_directory(), "zu-pack-", ErrorKind::Io);
}

}  // namespace zu
