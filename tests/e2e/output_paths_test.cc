// Output files behind symbolic links in a sticky world-writable directory,
// written by root: a link another user planted is not followed (the
// kernel's protected-symlinks rule would not follow it either), root's own
// link is; gen-key replaces a planted path itself and never writes through
// it.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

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

// Another local user watches the sticky directory that holds a private
// archive and the temporary files (TMPDIR), and goes at everything zu
// creates there the moment it appears: opening it to read or to write,
// removing it, putting a link to a file of root's in its place. Appends,
// updates and a pack over the archive, which spool streams there and write
// the new archive beside the old one, come out whole; the other user got
// nothing and root's file is untouched.
TEST_F(OutputPathsTest, AnotherUserRacingTheTemporaryFilesGetsNowhere) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);  // the other user reaches the shared directory
  const fs::path archive = shared() / "a.zu";
  ASSERT_EQ(run_zu({"pack", at("in"), archive.string()}, "", kCleanEnv).exit_code, 0);
  ASSERT_EQ(::chmod(archive.c_str(), 0600), 0);
  const fs::path victim = tmp_ / "victim";
  write_file(victim, "precious");
  // Everything the child uses is made before the fork.
  const std::string dir = shared().string();
  const std::string target = victim.string();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const auto say = [&](char what) { (void)!::write(report[1], &what, 1); };
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) _exit(3);
    say('.');  // watching
    alignas(inotify_event) char events[8192];
    char path[4096];
    for (;;) {
      const ssize_t n = ::read(watch, events, sizeof events);
      if (n <= 0) _exit(0);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->len == 0) continue;
        std::snprintf(path, sizeof path, "%s/%s", dir.c_str(), e->name);
        struct stat st {};
        if (::lstat(path, &st) != 0 || st.st_uid == 65534) continue;  // gone already, or its own link
        say('s');
        for (const int how : {O_RDONLY, O_WRONLY}) {
          const int fd = ::open(path, how | O_NOFOLLOW | O_CLOEXEC);
          if (fd >= 0) {
            say(how == O_RDONLY ? 'r' : 'w');
            ::close(fd);
          }
        }
        if (::unlink(path) == 0) say('u');
        if (::rename(path, (std::string(path) + "~").c_str()) == 0) say('m');
        if (::symlink(target.c_str(), path) == 0) say('l');
      }
    }
  }
  ::close(report[1]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1);
  ASSERT_EQ(ready, '.');

  std::vector<std::string> env = kCleanEnv;
  env.push_back("TMPDIR=" + dir);
  write_file(tmp_ / "in/late", "late");
  const std::vector<std::vector<std::string>> runs = {
      {"append", archive.string(), at("more")},
      {"update", archive.string(), at("in")},
      {"pack", at("in"), archive.string(), "--force"},
      {"append", archive.string(), at("more")},
  };
  for (const auto& args : runs) {
    RunResult r = run_zu(args, "", env);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::string got;
  char c;
  while (::read(report[0], &c, 1) == 1) got += c;
  ::close(report[0]);
  // It saw what zu made (s), and could do nothing to it.
  EXPECT_NE(got.find('s'), std::string::npos);
  EXPECT_EQ(got.find_first_not_of('s'), std::string::npos)
      << got << "\nr: read, w: opened for writing, u: removed, m: renamed, l: replaced by a link";

  EXPECT_EQ(read_text(victim), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat(archive.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  RunResult v = run_zu({"verify", archive.string()}, "", kCleanEnv);
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(v.err, "");
  RunResult u = run_zu({"unpack", archive.string(), at("out")}, "", kCleanEnv);
  ASSERT_EQ(u.exit_code, 0) << u.err;
  std::map<std::string, std::string> want = {{"in/a", "payload"}, {"in/late", "late"}, {"more/b", "appended"}};
  EXPECT_EQ(files_below(tmp_ / "out"), want);
}

}  // namespace
}  // namespace zu::test
