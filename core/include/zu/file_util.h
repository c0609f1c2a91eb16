// Small owners of operating-system resources shared by every layer: file
// descriptors, named temporary files, and whole-file reads and writes.
// Failures are CoreError values of kind Io carrying the system's text.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.h"

namespace zu {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's temporary directory: TMPDIR when set (relative values are
// taken from the current directory), else /tmp.
std::filesystem::path temp_directory();

// A uniquely named file, created empty in `dir` (the system temporary
// directory by default) and removed when the owner is destroyed unless it
// was kept. Creation failures throw an operating-system CoreError shown
// as `errors` (Os: no prefix; Io: "io error: ...").
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& dir = temp_directory(),
                    const std::string& prefix = "zu-", ErrorKind errors = ErrorKind::Os);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // The descriptor opened read-write at creation.
  int fd() const { return fd_.get(); }
  // Stop owning the file: it stays on disk after destruction.
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  bool kept_ = false;
};

// Opens `path` with open(2); a failure throws an operating-system CoreError
// shown as `errors` (Os: no prefix; Io: "io error: ...").
UniqueFd open_or_throw(const std::filesystem::path& path, int flags, unsigned mode = 0644,
                       ErrorKind errors = ErrorKind::Os);

// Opens the file a command was given by name for reading. A directory is
// refused with EISDIR, and every failure names the path: "{path}:
// {description} (os error {err})" shown as `errors` (CoreError::os_at).
UniqueFd open_named_input(const std::filesystem::path& path, ErrorKind errors = ErrorKind::Os);

// Writes all of `data`, retrying short writes and EINTR. Throws CoreError(Io).
void write_all(int fd, const void* data, size_t size);
// The same at `offset`, with pwrite(2); the file position is left alone.
void pwrite_all(int fd, const void* data, size_t size, uint64_t offset);

// Reads up to `size` bytes, stopping early only at end of file. Returns the
// count read. Throws CoreError(Io).
size_t read_full(int fd, void* data, size_t size);
// The same at `offset`, leaving the descriptor's position alone.
size_t pread_full(int fd, void* data, size_t size, uint64_t offset);
// read_full that also stops once `enough` bytes are in, without the read
// that would confirm the end of the file: for a regular file of known size
// read with room for one byte more, that one byte tells a file that grew.
size_t read_at_least(int fd, void* data, size_t size, size_t enough);

// The size of the file open as `fd`; an Io CoreError when it cannot be had.
uint64_t file_size_of(int fd);

// Opens `path` for reading and reports its size. A directory is refused
// with EISDIR. Throws CoreError(Io).
UniqueFd open_for_reading(const std::filesystem::path& path, uint64_t& size);

// Reads the whole file. Throws CoreError(Io) on failure.
std::vector<uint8_t> read_file(const std::filesystem::path& path);

// Reads the whole file as text; a failure throws an Os CoreError, shown
// without a prefix as the signing commands report it.
std::string read_file_text(const std::string& path);

// The path a chain of symbolic links at `path` ends in (which need not
// exist), so that writing through a link replaces its target, not the link.
// A link is followed only where the kernel's protected-symlinks rule would
// follow it: it belongs to the caller or to the owner of its directory, or
// that directory is not both sticky and world-writable; otherwise
// CoreError(Io) "refusing to follow symbolic link ...".
std::filesystem::path follow_symlinks(std::filesystem::path path);

// The process's file mode creation mask.
mode_t current_umask();

struct AtomicWriteOptions {
  // The new file's permission bits. Nothing: those of the file replaced
  // (and its owner, where allowed), or 0666 less the umask for a new file.
  std::optional<unsigned> mode;
  // Without it an existing object at the path makes the call fail with
  // EEXIST; with it the object (a symbolic link itself, unless links are
  // followed) is replaced.
  bool replace = true;
  // Replace the file a chain of symbolic links at the path leads to
  // (follow_symlinks below), leaving the links in place.
  bool follow_links = false;
  // Sync the directory after the rename, so that the rename is durable.
  bool sync_directory = false;
  // How operating-system failures are shown: Os (no prefix) or Io
  // ("io error: ...").
  ErrorKind errors = ErrorKind::Os;
};

// Puts `data` at `path` as a new file: a temporary file created exclusively
// in the same directory gets its permissions before a byte is written, is
// written, synced and renamed into place, so that readers see the old file
// or the complete new one and no existing inode is ever written into. On
// failure the target is untouched and the temporary file removed. Throws an
// Os CoreError, or follow_symlinks' errors.
void write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           const AtomicWriteOptions& options);

// Replaces the file at `path` with `data` so that readers see either the old
// file or the complete new one: the bytes go to a temporary file in the
// directory of the file `path` leads to (symbolic links followed, even
// dangling ones; the links stay), which is synced and renamed over it, and
// the directory is synced after. An existing file keeps its permission bits
// (and its owner where allowed); a new one gets 0666 less the umask. On
// failure the target is untouched and the temporary file removed. Throws
// CoreError(Io): write_file_atomically with the snapshot's and the trust
// store's options, its operating-system errors shown as io errors.
void replace_file_atomically(const std::filesystem::path& path, std::string_view data);

// The text of a file written in pieces: `produce` hands each piece, in
// order, to `write`, so that a large text need not be held whole.
using TextProducer = std::function<void(const std::function<void(std::string_view)>& write)>;
// The same two writes, for a text given in pieces.
void write_file_atomically(const std::filesystem::path& path, const TextProducer& produce,
                           const AtomicWriteOptions& options);
void replace_file_atomically(const std::filesystem::path& path, const TextProducer& produce);

}  // namespace zu
