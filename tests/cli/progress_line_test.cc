// The text of the progress line, from fixed counts.
#include "progress_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zu::cli {
namespace {

constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;

TEST(ProgressLineTest, TextOfCountsRatesAndTimeLeft) {
  struct Case {
    uint64_t done;
    uint64_t total;
    double elapsed;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0, "  0 B  0 B/s"},
      {1023, 0, 1, "  1023 B  1023 B/s"},
      {100 * kMiB, 300 * kMiB, 2, "  100 MiB / 300 MiB  50 MiB/s  0:04 left"},
      {412 * kMiB, 1946 * kMiB, 4, "  412 MiB / 1.9 GiB  103 MiB/s  0:15 left"},
      // Units change at 1024; below ten one decimal.
      {kKiB, 10 * kKiB, 0.5, "  1.0 KiB / 10 KiB  2.0 KiB/s"},  // no time left in the first second
      {3 * kGiB / 2, 0, 3, "  1.5 GiB  512 MiB/s"},
      // An estimate that the work passed is raised to what was done.
      {5 * kKiB, 4 * kKiB, 1, "  5.0 KiB / 5.0 KiB  5.0 KiB/s"},
      // Hours once the rest takes one.
      {kMiB, 4000 * kMiB, 1, "  1.0 MiB / 3.9 GiB  1.0 MiB/s  1:06:39 left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_text(c.done, c.total, c.elapsed), c.text) << c.done << " " << c.total;
  }
}

}  // namespace
}  // namespace zu::cli
