#include "entry.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error_report.h"
#include "grammar.h"
#include "zu/error.h"

namespace zu::cli {
namespace {

// Runs the selected command's driver.
void dispatch(Cli cli) {
  std::visit([](auto&& command) { run_command(std::move(command)); }, std::move(cli.command));
}

// Whether standard output is a pipe or socket whose reader has gone away.
bool standard_output_closed() {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

// Ends a command whose output did not arrive in full: that is never
// status 0. A reader that went away early (`zu list a.zu | head -1`) is the
// conventional end of a pipeline's writer, as for tar: the process ends by
// SIGPIPE, without a word, once the command has unwound and removed its
// temporary files (SIGPIPE is ignored while it runs so that it can). Any
// other failure gets one line on standard error, which is not an error
// report since the report itself may be what failed to go out. `err` is
// the failed write's error number, 0 when unknown.
int failed_standard_output(int status, int err) {
  if (err == EPIPE || standard_output_closed()) {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
    std::raise(SIGPIPE);
  } else {
    std::string line = "zu: failed to write standard output";
    if (err != 0) line += ": " + os_error_text(err);
    line += "\n";
    std::fputs(line.c_str(), stderr);
  }
  return status == 0 ? 1 : status;
}

// Flushes standard output and ends the command by its outcome.
int finish_standard_output(int status) {
  // std::cout shares stdout's buffer, so flushing stdout first keeps the
  // error number of a failed final write.
  errno = 0;
  bool failed = std::fflush(stdout) != 0;
  int err = failed ? errno : 0;
  std::cout.flush();
  failed = failed || std::ferror(stdout) != 0 || !std::cout;
  if (!failed) return status;
  return failed_standard_output(status, err);
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_command_line(args);
  int status = 0;
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    status = exit->status;
  } else {
    try {
      dispatch(std::move(std::get<Cli>(parsed)));
    } catch (const std::exception& e) {
      if (std::optional<int> err = output_failure_in(e)) {
        // Whatever else is still buffered cannot go out either.
        std::clearerr(stdout);
        std::cout.clear();
        return failed_standard_output(1, *err);
      }
      std::fputs(format_error_report(e).c_str(), stderr);
      status = 1;
    } catch (...) {
      std::fputs("Error: unknown error\n", stderr);
      status = 1;
    }
  }
  return finish_standard_output(status);
}

}  // namespace zu::cli
