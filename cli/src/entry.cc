#include "entry.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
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

// Flushes standard output. A command whose output did not arrive in full
// (closed pipe, full disk) must not end with status 0. A closed pipe needs
// no explanation; other failures get one line on standard error, which is
// not an error report since the report itself may be what failed to go out.
int finish_standard_output(int status) {
  // std::cout shares stdout's buffer, so flushing stdout first keeps the
  // error number of a failed final write.
  errno = 0;
  bool failed = std::fflush(stdout) != 0;
  int err = failed ? errno : 0;
  std::cout.flush();
  failed = failed || std::ferror(stdout) != 0 || !std::cout;
  if (!failed) return status;
  if (err != EPIPE) {
    std::string line = "zu: failed to write standard output";
    if (err != 0) line += ": " + os_error_text(err);
    line += "\n";
    std::fputs(line.c_str(), stderr);
  }
  return status == 0 ? 1 : status;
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
