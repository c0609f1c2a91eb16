// Names sorted in bounded memory: whatever the number of runs and merge
// passes, and with or without a temporary file, they come out as std::sort
// puts them (bytes unsigned, equal names by number).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tar_stream/name_sort.h"
#include "test_util.h"

namespace zu::test {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, uint32_t>>;

Pairs sorted_by(NameSorter& sorter, const Pairs& input) {
  for (const auto& [name, number] : input) sorter.add(name, number);
  Pairs out;
  sorter.finish([&](std::string_view name, uint32_t number) { out.emplace_back(name, number); });
  return out;
}

// Names that share long beginnings and differ where order is easy to get
// wrong: a name and its prefixes, bytes above 0x7F (after every ASCII
// byte), a zero byte, the empty name, "-" and "." before "/", and the same
// name under several numbers.
Pairs awkward_names() {
  const std::string stem = "photos/2024/" + std::string(120, 'x') + "/";
  const std::vector<std::string> tails = {"a",      "a/b",    "a-b",      "a.b",         "a b",
                                          "ab",     "",       "\xC3\xA9", "\xFF",        "z",
                                          "a\0b"s,  "a\0"s,    "A",        "a/b/c/d/e/f", std::string(300, 'q'),
                                          "a/\xC3\xA9", "\x7F", "a-",       "a/"};
  Pairs names;
  uint32_t number = 1000;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& tail : tails) {
      names.emplace_back(stem + tail, number--);
      names.emplace_back(tail, number--);
    }
  }
  names.emplace_back(stem + "a", 5);  // a name given again, under a lower number
  return names;
}

TEST(NameSorterTest, RunsAndMergePassesKeepByteOrder) {
  std::mt19937 random(7);
  Pairs many;
  for (uint32_t i = 0; i < 20000; ++i) {
    std::string name = "shared/beginning/longer/than/any/key/prefix/" + std::to_string(random() % 5000);
    name.append(random() % 40, static_cast<char>('a' + random() % 3));
    many.emplace_back(std::move(name), i);
  }
  struct Case {
    const char* what;
    Pairs input;
    size_t memory;
    size_t fan_in;
    bool spills;
  };
  const std::vector<Case> cases = {
      {"awkward, in memory", awkward_names(), size_t{8} << 20, 64, false},
      {"awkward, a run per name or two", awkward_names(), 200, 2, true},
      {"many, several merge passes", many, 16 << 10, 3, true},
      {"many, one merge", many, 64 << 10, 64, true},
      {"nothing", {}, 100, 2, false},
  };
  TempDir tmp;
  for (const char* dir : {"present", "missing"}) {
    // A missing temporary directory keeps the runs in memory.
    if (std::string(dir) == "present") std::filesystem::create_directories(tmp / dir);
    ScopedEnv env("TMPDIR", (tmp / dir).string());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", temporary directory " + dir);
      Pairs expected = c.input;
      std::sort(expected.begin(), expected.end());
      NameSorter sorter(c.memory, c.fan_in);
      EXPECT_TRUE(sorted_by(sorter, c.input) == expected);
      EXPECT_EQ(sorter.runs_written() > c.fan_in, c.spills && c.fan_in < 64);
      EXPECT_EQ(sorter.runs_written() > 0, c.spills);
    }
  }
  // The runs' file has no name: nothing is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "present"));
}

}  // namespace
}  // namespace zu::test
