// How far a long piece of work has come, for a front end that shows it, and
// the one way the library writes to standard error.
//
// The engine counts bytes where it reads them and hands the counts to a
// Progress observer named in its options (PackOptions::progress,
// TarSink::progress, repair_tar_container's argument). A piece of work may
// take several passes over its data (a restore checks the stream before it
// extracts it); each pass begins with start(), so a front end shows one pass
// at a time. The library never draws anything itself.
#pragma once

#include <cstdint>
#include <string_view>

namespace zu {

class Progress {
 public:
  virtual ~Progress() = default;
  // A pass over `total` bytes begins (0: the amount is not known); the
  // count starts again from 0.
  virtual void start(uint64_t total) = 0;
  // `bytes` more of the pass are done. Called from whichever thread does the
  // work (parity and restore workers included), so an implementation must
  // be safe to call from several threads at once.
  virtual void advance(uint64_t bytes) = 0;
};

// The calls above on an observer that may be absent.
inline void progress_start(Progress* progress, uint64_t total) {
  if (progress != nullptr) progress->start(total);
}
inline void progress_advance(Progress* progress, uint64_t bytes) {
  if (progress != nullptr) progress->advance(bytes);
}

// Writes `text` to standard error unbuffered: every warning and verbose line
// of the library goes through here. A front end that keeps a status line on
// standard error installs its own writer, which takes the line away before
// the text goes out (nullptr restores the plain write). The writer must be
// safe to call from several threads.
using StderrWriter = void (*)(std::string_view text);
void set_stderr_writer(StderrWriter writer);
void write_to_stderr(std::string_view text);

}  // namespace zu
