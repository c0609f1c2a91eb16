// Texts kept in a temporary file: read back whole wherever they lie (in the
// file or still pending), and kept in memory when no file can be made.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <string>
#include <vector>

#include "tar_stream/text_spool.h"
#include "test_util.h"

namespace zu::test {
namespace {

void round_trip(const std::filesystem::path& tmpdir) {
  ScopedEnv env("TMPDIR", tmpdir.string());
  TextSpool spool;
  std::vector<std::pair<uint64_t, std::string>> added;
  // Past several buffers, with a text longer than the read window.
  for (int i = 0; i < 40000; ++i) {
    const std::string text = (i == 20000 ? std::string(300000, 'x') : "") + "name-" + std::to_string(i);
    added.emplace_back(spool.add(text), text);
  }
  for (size_t i = 0; i < added.size(); i += 997) EXPECT_EQ(spool.text(added[i].first), added[i].second);
  EXPECT_EQ(spool.text(added[20000].first), added[20000].second);
  EXPECT_EQ(spool.text(added.back().first), added.back().second);
  // Compared where it lies, near the end too, without reading past it.
  for (size_t i : {size_t{0}, size_t{20000}, added.size() - 1}) {
    const auto& [at, text] = added[i];
    EXPECT_TRUE(spool.holds(at, text));
    EXPECT_FALSE(spool.holds(at, text + "0"));
    EXPECT_FALSE(spool.holds(at, text.substr(0, text.size() - 1)));
    std::string other = text;
    other.back() = '#';
    EXPECT_FALSE(spool.holds(at, other));
    EXPECT_EQ(spool.read_apart(at + 4, text.size()), text);
  }
  const uint64_t pair = spool.append("ab", "cd");
  EXPECT_EQ(spool.read(pair + 1, 2), "bc");
  EXPECT_THROW(spool.read(pair, 5), CoreError);
}

TEST(TextSpoolTest, TextsComeBackFromTheFileOrFromMemory) {
  TempDir tmp;
  round_trip(tmp.path());
  // Nothing is left behind in the temporary directory.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // A temporary directory that does not exist keeps the texts in memory.
  round_trip(tmp / "missing");
}

// A temporary file that fills up part way (a file size limit here, as a
// full disk would) brings the texts written so far back to memory.
TEST(TextSpoolTest, TextsComeBackWhenTheTemporaryFileFillsUp) {
  TempDir tmp;
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 700000;  // two buffers of texts fit, not three
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  round_trip(tmp.path());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace zu::test
