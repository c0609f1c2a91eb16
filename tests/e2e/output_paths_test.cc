// Output files behind symbolic links in a sticky world-writable directory,
// written by root: a link another user planted is not followed (the
// kernel's protected-symlinks rule would not follow it either), root's own
// link is; gen-key replaces a planted path itself and never writes through
// it.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::vector<std::string> kCleanEnv = {"-ZU_SIGN_KEY", "-ZU_SIGN_USE_AGENT", "-ZU_TRUST_STORE",
                                            "-SSH_AUTH_SOCK"};

class OutputPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant links owned by another user";
    fs::create_directory(shared());
    ASSERT_EQ(::chmod(shared().c_str(), 01777), 0);
    write_file(tmp_ / "in/a", "payload");
    write_file(tmp_ / "more/b", "appended");
  }
  fs::path shared() const { return tmp_ / "shared"; }
  std::string at(const std::string& rel) const { return (tmp_ / rel).string(); }
  // A link `name` in the shared directory to `target`, owned by `uid`.
  fs::path plant(const std::string& name, const fs::path& target, uid_t uid) {
    const fs::path link = shared() / name;
    fs::remove(link);
    EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(::lchown(link.c_str(), uid, uid), 0);
    return link;
  }

  TempDir tmp_;
};

TEST_F(OutputPathsTest, ArchivesSnapshotsAndTrustStoresFollowOnlyLinksTheKernelWould) {
  ASSERT_EQ(run_zu({"pack", at("in"), at("base.zu")}, "", kCleanEnv).exit_code, 0);
  ASSERT_EQ(run_zu({"gen-key", "--out", at("key")}, "", kCleanEnv).exit_code, 0);
  std::string pub = read_text(tmp_ / "key.pub");
  pub.pop_back();

  struct Case {
    const char* what;
    std::string victim;  // what the link's target holds before
    std::function<std::vector<std::string>(const fs::path& link)> args;
  };
  const Case cases[] = {
      {"pack output", "precious",
       [&](const fs::path& l) { return std::vector<std::string>{"pack", at("in"), l.string(), "--force"}; }},
      {"append archive", read_text(tmp_ / "base.zu"),
       [&](const fs::path& l) { return std::vector<std::string>{"append", l.string(), at("more")}; }},
      {"snapshot", "{\"entries\": {}}",
       [&](const fs::path& l) {
         return std::vector<std::string>{"pack", at("in"), at("inc.zu"), "-g", l.string()};
       }},
      {"trust store", "[]",
       [&](const fs::path& l) { return std::vector<std::string>{"trust", "--store", l.string(), "--add", pub}; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path victim = tmp_ / ("victim" + std::to_string(n++));
    write_file(victim, c.victim);

    fs::path link = plant("out", victim, 65534);
    RunResult r = run_zu(c.args(link), "", kCleanEnv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("refusing to follow symbolic link " + link.string()));
    EXPECT_TRUE(read_text(victim) == c.victim) << "the target was replaced";
    EXPECT_TRUE(fs::is_symlink(link));

    link = plant("out", victim, 0);
    r = run_zu(c.args(link), "", kCleanEnv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_text(victim) != c.victim) << "root's own link was not followed";
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

TEST_F(OutputPathsTest, GenKeyReplacesAPlantedPathAndNeverWritesThroughIt) {
  const fs::path victim = tmp_ / "victim";
  write_file(victim, "precious");
  const fs::path key = plant("key", victim, 65534);
  plant("key.pub", victim, 65534);

  RunResult r = run_zu({"gen-key", "--out", key.string()}, "", kCleanEnv);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("already exists; pass --force to overwrite"));

  r = run_zu({"gen-key", "--out", key.string(), "--force"}, "", kCleanEnv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_text(victim), "precious");
  for (const fs::path& p : {key, fs::path(key.string() + ".pub")}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(read_text(key), HasSubstr("OPENSSH PRIVATE KEY"));
}

}  // namespace
}  // namespace zu::test
