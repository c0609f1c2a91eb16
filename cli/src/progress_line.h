// The progress line of the long-running commands (pack, unpack, verify,
// append, update, repair): one line on standard error, redrawn in place,
//   "  412 MiB / 1.9 GiB  86 MiB/s  0:17 left"
// (without a total, only the bytes done and the rate). It is drawn at most
// five times a second, taken away before any other text goes to standard
// error (the library's warnings and verbose names come through it, see
// zu/progress.h), and erased when the command ends, so nothing of it stays
// behind. Without it nothing is drawn and standard error is untouched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "grammar.h"
#include "zu/progress.h"

namespace zu::cli {

// Whether the line is shown: --no-progress and --quiet hide it, --progress
// forces it, and otherwise it is shown when standard error is a terminal.
bool progress_wanted(const ProgressFlags& flags);

// "412 MiB", "1.9 GiB", "800 B": binary units, one decimal below ten.
std::string byte_count_text(uint64_t bytes);

// "0:17", "12:05", "1:02:03".
std::string duration_text(uint64_t seconds);

// The text of the line for `done` of `total` bytes (0: unknown) after
// `elapsed` seconds of the pass.
std::string progress_text(uint64_t done, uint64_t total, double elapsed);

// The line itself, for one command. At most one is shown at a time; it
// must outlive the work that reports to it.
class ProgressLine : public Progress {
 public:
  explicit ProgressLine(bool shown);
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The observer to hand to the engine: this line, or null when hidden.
  Progress* observer() { return shown_ ? this : nullptr; }
  // Erases the line and draws no more; for the command's own report.
  void finish();

  void start(uint64_t total) override;
  void advance(uint64_t bytes) override;

 private:
  using Clock = std::chrono::steady_clock;
  static void write_around(std::string_view text);
  void draw(Clock::time_point now);  // mu_ held
  void erase();                      // mu_ held

  const bool shown_;
  std::mutex mu_;
  bool finished_ = false;
  std::atomic<uint64_t> done_{0};
  uint64_t total_ = 0;
  Clock::time_point pass_start_ = Clock::now();
  std::atomic<int64_t> next_draw_{0};  // Clock ticks; no draw before
  size_t drawn_width_ = 0;             // columns of the line on screen, 0: none
};

}  // namespace zu::cli
