/*
 * Formats and draws one progress line on standard error that is redrawn in place, and keeps other
 * standard-error text from landing in the middle of it. The free functions turn byte counts,
 * durations and a pass's done, total and elapsed figures into the line's text. A shown
 * ProgressLine registers itself in shown_line and installs write_around as the library's
 * standard-error writer. advance adds to an atomic count and redraws only when the redraw deadline
 * has passed and the mutex is free. start, finish and write_around take the mutex, so a draw and
 * an erase never interleave, and finish, which the destructor also calls, unregisters both.
 */
#include "progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace zu::cli {
namespace {

// draw stores now plus this as next_draw_, the earliest tick at which advance redraws.
constexpr auto kRedraw = std::chrono::milliseconds(200);

// The line shown now, which the library's writes to standard error go
// around.
std::atomic<ProgressLine*> shown_line{nullptr};

// Flushes each write so that a redraw or an erase reaches the terminal before the next step.
void put(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool progress_wanted(const ProgressFlags& flags) {
  if (flags.no_progress || flags.quiet) return false;
  // --progress shows the line even when standard error is no terminal, but both hiding flags are
  // checked first and win over it.
  return flags.progress || ::isatty(STDERR_FILENO) == 1;
}

std::string byte_count_text(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Counts below 1024 print exactly, with no decimal: 800 gives "800 B".
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Divides until under 1024 or at the last unit, so EiB is the cap: the largest count ends near
  // 16 EiB.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // The value is at least 1 here; below 9.95 it gets one decimal, else none, so 2040109465 bytes
  // give "1.9 GiB" and 9.97 GiB gives "10 GiB".
  std::snprintf(text, sizeof text, value < 9.95 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

std::string duration_text(uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    // From an hour up, minutes and seconds are padded: 3723 s gives "1:02:03".
    std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  } else {
    // Under an hour the minutes are unpadded: 725 s gives "12:05".
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  }
  return text;
}

std::string progress_text(uint64_t done, uint64_t total, double elapsed) {
  std::string line = "  " + byte_count_text(done);
  // A total that was an estimate may be passed; the count is the truth.
  if (total > 0) line += " / " + byte_count_text(std::max(total, done));
  // Average over the whole pass, 0 when no time has passed, so nothing is divided by zero.
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  line += "  " + byte_count_text(static_cast<uint64_t>(rate)) + "/s";
  // The first second's rate says little about the rest.
  if (total > done && rate > 0 && elapsed >= 1) {
    // Time left rounds up: 100 MiB left at 30 MiB/s is 3.33 s, shown as "0:04".
    line += "  " + duration_text(static_cast<uint64_t>(std::ceil(static_cast<double>(total - done) / rate))) +
            " left";
  }
  return line;
}

ProgressLine::ProgressLine(bool shown) : shown_(shown) {
  if (!shown_) return;
  // Only a shown line registers; a hidden one leaves the standard-error writer as it was.
  shown_line.store(this);
  set_stderr_writer(&ProgressLine::write_around);
}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::finish() {
  if (!shown_) return;
  std::lock_guard lock(mu_);
  // A second call, such as the destructor's after an explicit finish, returns here without erasing
  // again.
  if (finished_) return;
  erase();
  finished_ = true;
  set_stderr_writer(nullptr);
  shown_line.store(nullptr);
}

void ProgressLine::start(uint64_t total) {
  std::lock_guard lock(mu_);
  total_ = total;
  // Each pass restarts the count and its clock, so the rate and time left are per pass.
  done_.store(0);
  pass_start_ = Clock::now();
  if (!finished_) draw(pass_start_);
}

void ProgressLine::advance(uint64_t bytes) {
  done_.fetch_add(bytes);
  const Clock::time_point now = Clock::now();
  // Calls before the deadline return here without touching the mutex.
  if (now.time_since_epoch().count() < next_draw_.load()) return;
  // A thread that finds the line being drawn leaves it to that one.
  std::unique_lock lock(mu_, std::try_to_lock);
  // finished_ is read under the lock, so no draw can follow finish's erase.
  if (lock && !finished_) draw(now);
}

void ProgressLine::draw(Clock::time_point now) {
  // The deadline moves before drawing, so threads arriving meanwhile return at the check above.
  next_draw_.store((now + kRedraw).time_since_epoch().count());
  const double elapsed = std::chrono::duration<double>(now - pass_start_).count();
  const std::string text = progress_text(done_.load(), total_, elapsed);
  std::string out = "\r" + text;
  // Whatever is left of a longer line before it is covered.
  if (drawn_width_ > text.size()) out.append(drawn_width_ - text.size(), ' ');
  put(out);
  drawn_width_ = text.size();
}

void ProgressLine::erase() {
  if (drawn_width_ == 0) return;
  // Overwrites with spaces and returns to column 0; a zero width lets the next draw skip padding.
  put("\r" + std::string(drawn_width_, ' ') + "\r");
  drawn_width_ = 0;
}

void ProgressLine::write_around(std::string_view text) {
  ProgressLine* line = shown_line.load();
  if (line == nullptr) {
    put(text);
    return;
  }
  // Holding the line's mutex keeps a draw from landing between the erase and the text; the line
  // comes back at the next draw.
  std::lock_guard lock(line->mu_);
  line->erase();
  put(text);
}

}  // namespace zu::cli
