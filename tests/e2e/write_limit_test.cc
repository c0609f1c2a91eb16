// Every command that writes files, run through the built zu under a file
// size limit (`ulimit -f`, with SIGXFSZ ignored so that writes fail with
// EFBIG): it must end with exit status 1 and a clean error report, leave the
// archive, snapshot or trust store it would have replaced byte for byte as
// it was, and leave no temporary file beside its output or in TMPDIR.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "test_util.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct Case {
  const char* what;
  // Arguments of zu as a shell text, run in the work directory; may end in
  // a redirection.
  std::string command;
  int limit_kib;
  // Files that exist before and must keep their bytes.
  std::vector<std::string> unchanged;
  // Names the command may leave in the work directory (an unpack
  // destination, a redirection target).
  std::set<std::string> may_create;
  const char* error = "File too large";
};

class WriteLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sizes chosen against a 64 KiB limit: "big" fails while its tar stream
    // is spooled; "medium" spools (about 42 KiB of tar, 60 KiB of shards)
    // but its archive (about 104 KiB) does not fit.
    write_file(at("big/data.bin"), random_bytes(300000, 1));
    write_file(at("medium/data.bin"), random_bytes(40000, 2));
    write_file(at("medium/note.txt"), "note\n");
    write_file(at("small/a.txt"), "a\n");
    fs::create_directory(at("scratch"));
    must({"pack", at("small"), at("old.zu")});
    must({"pack", at("small"), at("old-dup.zu"), "--duplicate"});
    must({"pack", at("medium"), at("medium.zu")});
    must({"gen-key", "--out", at("key")});
    must({"trust", "--store", at("store.json"), "--add-file", at("key.pub")});
    must({"pack", at("small"), at("full.zu"), "-g", at("snap.json")});
    write_file(at("small/b.txt"), random_bytes(100000, 3));  // the next increment
  }

  std::string at(const std::string& rel) const { return (tmp_ / rel).string(); }

  void must(const std::vector<std::string>& args) {
    RunResult r = run_zu(args);
    ASSERT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
  }

  TempDir tmp_;
};

TEST_F(WriteLimitTest, FailedWritesLeaveEverythingAsItWas) {
  const Case cases[] = {
      {"pack, tar stream spool", "pack big new.zu", 64, {}, {}},
      {"pack, archive output", "pack medium new.zu", 64, {}, {}},
      {"pack, duplicate archive output", "pack medium new.zu --duplicate", 64, {}, {}},
      {"pack over an archive", "pack medium old.zu", 64, {"old.zu"}, {}},
      {"pack over a duplicate archive", "pack big old-dup.zu --duplicate", 64, {"old-dup.zu"}, {}},
      {"pack to standard output", "pack medium - > piped.zu", 64, {}, {"piped.zu"}},
      {"pack -g with a snapshot", "pack small next.zu -g snap.json", 64, {"snap.json", "full.zu"}, {}},
      {"sign", "sign medium.zu --sign-key key", 64, {"medium.zu"}, {}},
      {"trust --add", "trust --store store.json --add " + std::string(43, 'A') + "=", 0,
       {"store.json"}, {}},
      {"unpack", "unpack medium.zu dest", 16, {"medium.zu"}, {"dest"}},
      {"unpack from standard input", "unpack - dest < medium.zu", 16, {"medium.zu"}, {"dest"},
       "read stdin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> before;
    for (const std::string& f : c.unchanged) before[f] = read_text(at(f));
    const auto names = names_in(tmp_.path());

    RunResult r = run_shell("TMPDIR=" + at("scratch") + " bash -c \"trap '' XFSZ; ulimit -f " +
                                std::to_string(c.limit_kib) + "; exec " + zu_binary() + " " +
                                c.command + "\"",
                            "", tmp_.path());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, StartsWith("Error: "));
    EXPECT_THAT(r.err, HasSubstr(c.error));
    for (const auto& [f, bytes] : before) EXPECT_TRUE(read_text(at(f)) == bytes) << f;

    std::set<std::string> left;
    for (const std::string& n : names_in(tmp_.path())) {
      if (!names.contains(n) && !c.may_create.contains(n)) left.insert(n);
    }
    EXPECT_THAT(left, ::testing::IsEmpty());
    EXPECT_TRUE(fs::is_empty(at("scratch")));
    for (const std::string& n : c.may_create) fs::remove_all(at(n));
  }

  // Without the limit the store is replaced whole: behind a symbolic link
  // it stays where the link leads, and it keeps its permission bits.
  ASSERT_EQ(::chmod(at("store.json").c_str(), 0640), 0);
  fs::create_symlink("store.json", at("link.json"));
  RunResult r = run_zu({"trust", "--store", at("link.json"), "--add", std::string(43, 'A') + "="});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(at("link.json")));
  EXPECT_THAT(read_text(at("store.json")), HasSubstr(std::string(43, 'A') + "="));
  struct stat st {};
  ASSERT_EQ(::stat(at("store.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // (store.json.comments holds the comment of key.pub, added at set-up.)
  std::set<std::string> expected = {"big", "full.zu", "key", "key.pub", "link.json", "medium",
                                    "medium.zu", "old-dup.zu", "old.zu", "scratch", "small",
                                    "snap.json", "store.json", "store.json.comments"};
  EXPECT_EQ(names_in(tmp_.path()), expected);
}

}  // namespace
}  // namespace zu::test
