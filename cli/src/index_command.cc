// zu index: writes the JSON sidecar index of a tar file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "grammar.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/sidecar_index.h"

namespace zu::cli {
namespace {

void write_all_or_throw(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CoreError::os(errno);
    }
    done += static_cast<size_t>(n);
  }
}

// Replaces `path` with `text`. The text goes to a temporary file beside the
// destination first and is renamed over it only when complete, so a failed
// write never leaves a partial index behind (nor destroys an older one).
// The new file gets the permissions an ordinary new file would get.
void replace_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  TempFile tmp(dir, ".zu-index-");
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(tmp.fd(), 0666 & ~mask) != 0) throw CoreError::os(errno);
  write_all_or_throw(tmp.fd(), text);
  if (::fsync(tmp.fd()) != 0) throw CoreError::os(errno);
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) throw CoreError::os(errno);
  tmp.keep();
}

}  // namespace

void run_command(Index cmd) {
  SidecarIndex index;
  {
    UniqueFd tar = open_or_throw(cmd.tar, O_RDONLY);
    index = build_sidecar_index(tar.get());
  }
  std::filesystem::path out = cmd.output ? *cmd.output : default_index_path(cmd.tar);
  replace_file(out, sidecar_index_json(index));
  std::printf("Wrote index to %s\n", out.c_str());
}

}  // namespace zu::cli
