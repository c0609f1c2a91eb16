/*
 * Provides POSIX file helpers. UniqueFd owns a descriptor. TempFile creates a temporary file and
 * unlinks it on destruction unless it is kept. The read and write loops retry after EINTR and keep
 * going through partial transfers.
 */
#include "zu/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zu/env.h"
#include "zu/error.h"

namespace zu {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Releasing and then resetting closes the old descriptor. The self check stops a self-move from
  // closing the descriptor that is being kept.
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::filesystem::path temp_directory() {
  auto env = env_text("TMPDIR");
  // An unset or empty TMPDIR gives /tmp. A relative one is made absolute against the current
  // directory, and stays relative if that cannot be found.
  if (!env || env->empty()) return "/tmp";
  std::filesystem::path dir(*env);
  if (dir.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) dir = cwd / dir;
  }
  return dir;
}

TempFile::TempFile(const std::filesystem::path& dir, const std::string& prefix) {
  std::string pattern = (dir / (prefix + "XXXXXX")).string();
  // mkostemp rewrites the X's in place, so `pattern` then holds the created file's path.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw OsError(errno);
  fd_.reset(fd);
  path_ = pattern;
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), kept_(other.kept_) {
  // The moved-from object is left kept and pathless, so its destructor unlinks nothing.
  other.kept_ = true;
  other.path_.clear();
}

TempFile::~TempFile() {
  fd_.reset();
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
}

UniqueFd open_or_throw(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw OsError(errno);
  return UniqueFd(fd);
}

void write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CoreError::io_errno(errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

size_t read_full(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CoreError::io_errno(errno);
    }
    // Returns fewer than `size` bytes only at end of input.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

UniqueFd open_for_reading(const std::filesystem::path& path, uint64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CoreError::io_errno(errno);
  UniqueFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw CoreError::io_errno(errno);
  if (S_ISDIR(st.st_mode)) throw CoreError::io_errno(EISDIR);
  // Non-regular inputs such as pipes report size 0. The size only sets read_file's initial
  // reservation.
  size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return owner;
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  uint64_t size = 0;
  UniqueFd owner = open_for_reading(path, size);
  const int fd = owner.get();
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(size));
  uint8_t buf[65536];
  for (;;) {
    size_t n = read_full(fd, buf, sizeof buf);
    out.insert(out.end(), buf, buf + n);
    // A short read means end of file, because read_full stops early only there.
    if (n < sizeof buf) break;
  }
  return out;
}

}  // namespace zu
