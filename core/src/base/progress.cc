/*
 * Text meant for standard error goes through one process-wide hook. An atomic pointer lets another
 * thread install a writer, and a null writer restores plain stderr.
 */
#include "zu/progress.h"

#include <atomic>
#include <cstdio>

namespace zu {
namespace {

std::atomic<StderrWriter> installed_writer{nullptr};

}  // namespace

void set_stderr_writer(StderrWriter writer) { installed_writer.store(writer); }

void write_to_stderr(std::string_view text) {
  if (StderrWriter writer = installed_writer.load()) {
    writer(text);
    return;
  }
  // The flush makes each piece appear at once, even when stderr is buffered.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zu
