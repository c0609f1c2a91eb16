#include "archive_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "error_report.h"
#include "zu/error.h"

namespace zu::cli {
namespace {

// Copies everything readable from `from` into `to`. Throws an Os CoreError.
void copy_all(int from, int to) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CoreError::os(errno);
    }
    if (n == 0) return;
    const char* p = buf.data();
    while (n > 0) {
      ssize_t w = ::write(to, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw CoreError::os(errno);
      }
      p += w;
      n -= w;
    }
  }
}

}  // namespace

ArchiveInput::ArchiveInput(const std::filesystem::path& arg, int stdin_fd) : path_(arg) {
  if (arg == "-") {
    with_context("create temp for stdin", [&] { spool_.emplace(temp_directory(), "zu-stdin-"); });
    with_context("read stdin", [&] { copy_all(stdin_fd, spool_->fd()); });
    path_ = spool_->path();
    return;
  }
  // A pipe given by name (`zu list <(curl ...)`, a FIFO) can be read only
  // once and cannot seek: it is spooled as standard input is.
  struct stat st {};
  if (::stat(arg.c_str(), &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    return;
  }
  UniqueFd source =
      with_context("read " + arg.string(), [&] { return open_or_throw(arg, O_RDONLY | O_CLOEXEC); });
  with_context("create temp for " + arg.string(), [&] { spool_.emplace(temp_directory(), "zu-input-"); });
  with_context("read " + arg.string(), [&] { copy_all(source.get(), spool_->fd()); });
  path_ = spool_->path();
}

}  // namespace zu::cli
