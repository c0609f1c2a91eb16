#include <csignal>

#include "entry.h"

int main(int argc, char** argv) {
  // A closed standard output shows up as a failed write (EPIPE) that the
  // command can report, instead of killing the process mid-way.
  std::signal(SIGPIPE, SIG_IGN);
  return zu::cli::run(argc, argv);
}
