/*
 * Wraps POSIX file calls: an owning descriptor, temporary files removed on destruction unless
 * kept, read and write loops that retry on EINTR and throw CoreError, and whole-file reads.
 * write_file_atomically joins them: it resolves symbolic links when asked, creates a TempFile
 * beside the target, sets its mode and owner, writes what the producer hands over, syncs it, then
 * renames it onto the target. Until that rename succeeds, a throw leaves the TempFile destructor
 * to remove the partial file, so the target is either the old file or the complete new one.
 */
#include "zu/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "zu/env.h"
#include "zu/error.h"

namespace zu {

// Moving in closes the descriptor held so far (through reset) and takes over the other's.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// Only a non-negative descriptor is closed, so reset(-1) simply leaves the object empty.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// A relative TMPDIR is anchored to the current directory, e.g. "tmp" under /home/x gives
// /home/x/tmp, so later directory changes do not move it; if the current directory cannot be read
// it stays relative.
std::filesystem::path temp_directory() {
  auto env = env_text("TMPDIR");
  if (!env || env->empty()) return "/tmp";
  std::filesystem::path dir(*env);
  if (dir.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) dir = cwd / dir;
  }
  return dir;
}

TempFile::TempFile(const std::filesystem::path& dir, const std::string& prefix, ErrorKind errors) {
  std::string pattern = (dir / (prefix + "XXXXXX")).string();
  // mkostemp rewrites the six X's in place, so `pattern` holds the real file name afterwards.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw CoreError::os(errno, dir.string(), errors);
  fd_.reset(fd);
  path_ = pattern;
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), kept_(other.kept_) {
  // The moved-from object is marked kept with no path, so its destructor unlinks nothing.
  other.kept_ = true;
  other.path_.clear();
}

TempFile::~TempFile() {
  // The descriptor is closed before the name is removed.
  fd_.reset();
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
}

UniqueFd open_or_throw(const std::filesystem::path& path, int flags, unsigned mode, ErrorKind errors) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw CoreError::os(errno, path.string(), errors);
  return UniqueFd(fd);
}

UniqueFd open_named_input(const std::filesystem::path& path, ErrorKind errors) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw CoreError::os_at(errno, path.string(), errors);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw CoreError::os_at(errno, path.string(), errors);
  // Opening a directory read-only succeeds, so directories are refused here after fstat, reported
  // as EISDIR with the path.
  if (S_ISDIR(st.st_mode)) throw CoreError::os_at(EISDIR, path.string(), errors);
  return fd;
}

void write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CoreError::io_errno(errno);
    }
    // A short write advances past the bytes taken and writes the rest; EINTR retries the same
    // call.
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void pwrite_all(int fd, const void* data, size_t size, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CoreError::io_errno(errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
    // The offset moves with the data pointer so a retried pwrite continues where the last one
    // stopped.
    offset += static_cast<uint64_t>(n);
  }
}

namespace {

// Repeats `read_some(buffer, count, done)` until `size` bytes are in or it
// reports the end of the file.
template <typename ReadSome>
size_t read_until_full(void* data, size_t size, ReadSome read_some) {
  auto* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = read_some(p + done, size - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CoreError::io_errno(errno);
    }
    // A zero return is end of file, leaving a short count for the caller to see.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

size_t read_full(int fd, void* data, size_t size) {
  return read_until_full(data, size, [fd](uint8_t* p, size_t n, size_t) { return ::read(fd, p, n); });
}

size_t read_at_least(int fd, void* data, size_t size, size_t enough) {
  auto* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CoreError::io_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    // Stops as soon as `enough` bytes are in, even below `size`: with size 4096 and enough 512,
    // the first read bringing the total to 512 or more ends the loop.
    if (done >= enough) break;
  }
  return done;
}

size_t pread_full(int fd, void* data, size_t size, uint64_t offset) {
  return read_until_full(data, size, [fd, offset](uint8_t* p, size_t n, size_t done) {
    // Each call reads at offset + done, so pieces land in order and the descriptor's own position
    // is never moved.
    return ::pread(fd, p, n, static_cast<off_t>(offset + done));
  });
}

UniqueFd open_for_reading(const std::filesystem::path& path, uint64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CoreError::io_errno(errno);
  UniqueFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw CoreError::io_errno(errno);
  if (S_ISDIR(st.st_mode)) throw CoreError::io_errno(EISDIR);
  // Only a regular file's st_size is a content length; pipes and devices report 0.
  size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return owner;
}

namespace {

// The whole file at `path`; `error(errno)` makes the error thrown, so that
// each caller keeps the display its output has always had.
template <typename Error>
std::vector<uint8_t> read_whole_file(const std::filesystem::path& path, Error error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw error(errno);
  if (S_ISDIR(st.st_mode)) throw error(EISDIR);
  std::vector<uint8_t> out;
  // The reserve is only a hint: reading runs until read returns 0, so a file that grows or shrinks
  // meanwhile is read as it is.
  out.reserve(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0);
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw error(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  return read_whole_file(path, [](int err) { return CoreError::io_errno(err); });
}

std::string read_file_text(const std::string& path) {
  const std::vector<uint8_t> bytes =
      read_whole_file(path, [&](int err) { return CoreError::os(err, path); });
  return std::string(bytes.begin(), bytes.end());
}

namespace {

// The kernel's rule for following a symbolic link in a sticky directory
// that everyone may write to (fs.protected_symlinks): only a link owned by
// the follower or by the directory's owner is followed. Applied here too
// because renaming over the link's target is not an open the kernel checks.
void check_link_may_be_followed(const std::filesystem::path& link, const struct stat& st) {
  const std::filesystem::path dir = link.has_parent_path() ? link.parent_path() : ".";
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) throw CoreError::io_errno(errno);
  // The rule applies only when the directory is both sticky and writable by others; any other
  // directory allows every link.
  const bool shared = (dst.st_mode & S_ISVTX) != 0 && (dst.st_mode & S_IWOTH) != 0;
  if (!shared || st.st_uid == ::geteuid() || st.st_uid == dst.st_uid) return;
  throw CoreError::io("refusing to follow symbolic link " + link.string() + ": it belongs to uid " +
                      std::to_string(st.st_uid) + ", neither the caller nor the owner of the " +
                      "sticky world-writable directory " + dir.string());
}

}  // namespace

std::filesystem::path follow_symlinks(std::filesystem::path path) {
  // At most 40 links are followed; the loop stops early at the first path that is no link or
  // cannot be examined and returns the path reached. A relative target is joined to the link's
  // directory without normalizing, so /a/l pointing to ../b gives /a/../b.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    check_link_may_be_followed(path, st);
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

mode_t current_umask() {
  // umask(2) can only be read by setting it; it is set straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

void write_file_atomically(const std::filesystem::path& path, const TextProducer& produce,
                           const AtomicWriteOptions& options) {
  // Following links makes the rename replace the file a link points to instead of the link itself.
  const std::filesystem::path target = options.follow_links ? follow_symlinks(path) : path;
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  struct stat st {};
  // The existing file's mode is reused only when no mode is given; otherwise a new file gets 0666
  // less the umask, 0644 under umask 022.
  const bool keep_existing = !options.mode && ::stat(target.c_str(), &st) == 0;
  // A short prefix of the name keeps the temporary name within limits.
  TempFile temp(dir, "." + target.filename().string().substr(0, 64) + ".zu-tmp-", options.errors);
  const unsigned mode = options.mode    ? *options.mode
                        : keep_existing ? st.st_mode & 07777
                                        : 0666 & ~current_umask();
  if (::fchmod(temp.fd(), mode) != 0) throw CoreError::os(errno, temp.path().string(), options.errors);
  if (keep_existing) {
    // Keeping the owner needs privileges; without them the new file simply
    // belongs to us, which is not worth failing over.
    [[maybe_unused]] int ignored = ::fchown(temp.fd(), st.st_uid, st.st_gid);
  }
  produce([&](std::string_view data) {
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::write(temp.fd(), data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw CoreError::os(errno, temp.path().string(), options.errors);
      done += static_cast<size_t>(n);
    }
  });
  // Syncing before the rename keeps the target name from ever naming content not yet on disk.
  if (::fsync(temp.fd()) != 0) throw CoreError::os(errno, temp.path().string(), options.errors);
  // Without `replace`, RENAME_NOREPLACE makes an existing target a failure, and the temporary file
  // is then removed by its destructor.
  const int rc = options.replace
                     ? ::rename(temp.path().c_str(), target.c_str())
                     : ::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, target.c_str(),
                                   RENAME_NOREPLACE);
  if (rc != 0) throw CoreError::os(errno, target.string(), options.errors);
  // Marked kept only after the rename, since the temporary name no longer holds the file.
  temp.keep();
  if (options.sync_directory) {
    // A directory that cannot be synced does not undo the write.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.valid()) (void)::fsync(dir_fd.get());
  }
}

void write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           const AtomicWriteOptions& options) {
  write_file_atomically(path, [&](const auto& write) { write(data); }, options);
}

void replace_file_atomically(const std::filesystem::path& path, const TextProducer& produce) {
  // Replacement follows links, syncs the directory and reports failures as Io errors, while
  // keeping the existing file's mode.
  AtomicWriteOptions options;
  options.follow_links = true;
  options.sync_directory = true;
  options.errors = ErrorKind::Io;
  write_file_atomically(path, produce, options);
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view data) {
  replace_file_atomically(path, [&](const auto& write) { write(data); });
}

uint64_t file_size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw CoreError::io_errno(errno);
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace zu
