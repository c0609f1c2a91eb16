#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "entry.h"

namespace {

// Descriptors 0 to 2 must stay taken: otherwise the next file the command
// opens (an archive being written, say) would become standard output and
// receive the report. A closed one is filled with /dev/null opened in the
// direction that makes its use fail (reading stdin, writing stdout), so a
// closed standard output is still reported as a failed write.
void occupy_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int filler = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (filler >= 0 && filler != fd) ::close(filler);
  }
}

}  // namespace

int main(int argc, char** argv) {
  occupy_standard_descriptors();
  // A closed standard output shows up as a failed write (EPIPE) instead of
  // killing the process mid-way: the command stops there and, its
  // temporary files removed on the way out, ends with status 1 and, for a
  // reader that went away, no message (entry.cc).
  std::signal(SIGPIPE, SIG_IGN);
  return zu::cli::run(argc, argv);
}
