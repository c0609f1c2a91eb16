// Identical files and real hard links through pack, append and unpack:
// copies of the same content come back as separate files, real links as
// links, partial restores write the content of a link whose source they
// leave out, and archives without a copy list restore their links as links.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tar_fixture.h"
#include "test_util.h"
#include "zu/container.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // b and d/e repeat a's content; c is b itself, g is f itself.
    write_file(tmp_ / "src/a", "same");
    write_file(tmp_ / "src/b", "same");
    write_file(tmp_ / "src/d/e", "same");
    write_file(tmp_ / "src/d/f", "other");
    ASSERT_EQ(::link(at("src/b").c_str(), at("src/c").c_str()), 0);
    ASSERT_EQ(::link(at("src/d/f").c_str(), at("src/d/g").c_str()), 0);
    RunResult r = run_zu({"pack", at("src"), at("src.zu")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string at(const std::string& rel) const { return (tmp_ / rel).string(); }

  TempDir tmp_;
};

TEST_F(LinksTest, CopiesStaySeparateFilesAndRealLinksStayLinks) {
  // Incoming copies of an append are listed too.
  write_file(tmp_ / "more/x", "same");
  write_file(tmp_ / "more/y", "same");
  RunResult r = run_zu({"append", at("src.zu"), at("more")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run_zu({"unpack", at("src.zu"), at("out")});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const fs::path out = tmp_ / "out";
  for (const char* copy : {"src/a", "src/d/e", "more/x", "more/y"}) {
    EXPECT_EQ(stat_of(out / copy).st_nlink, 1u) << copy;
    EXPECT_EQ(read_text(out / copy), "same") << copy;
  }
  EXPECT_NE(stat_of(out / "src/a").st_ino, stat_of(out / "src/b").st_ino);
  EXPECT_EQ(stat_of(out / "src/b").st_ino, stat_of(out / "src/c").st_ino);
  EXPECT_EQ(stat_of(out / "src/d/f").st_ino, stat_of(out / "src/d/g").st_ino);
  // Writing to one copy leaves the others alone.
  write_file(out / "src/a", "changed");
  EXPECT_EQ(read_text(out / "src/b"), "same");
  EXPECT_EQ(read_text(out / "src/d/e"), "same");

  // GNU tar still restores every name with its content.
  fs::create_directory(tmp_ / "gnu");
  ASSERT_EQ(run_shell("tar -xf " + at("src.zu") + " -C " + at("gnu")).exit_code, 0);
  EXPECT_EQ(files_below(tmp_ / "gnu/src"), files_below(tmp_ / "src"));
}

TEST_F(LinksTest, PartialRestoresWriteTheContentOfLinksWhoseSourceIsLeftOut) {
  struct Case {
    std::vector<std::string> options;
    std::map<std::string, std::string> files;
  };
  const Case cases[] = {
      {{"--path", "src/c"}, {{"src/c", "same"}}},
      {{"--path", "src/d/e"}, {{"src/d/e", "same"}}},
      {{"--exclude", "src/b"},
       {{"src/a", "same"}, {"src/c", "same"}, {"src/d/e", "same"}, {"src/d/f", "other"}, {"src/d/g", "other"}}},
      {{"--path", "src/d", "--strip-components", "2"}, {{"e", "same"}, {"f", "other"}, {"g", "other"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    const fs::path out = tmp_ / ("part" + std::to_string(n++));
    std::vector<std::string> args = {"unpack", at("src.zu"), out.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run_zu(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files_below(out), c.files);
  }
  // A selected real link still links to its selected source.
  EXPECT_EQ(stat_of(tmp_ / "part3/f").st_ino, stat_of(tmp_ / "part3/g").st_ino);
  EXPECT_EQ(stat_of(tmp_ / "part3/e").st_nlink, 1u);
}

// A partial restore keeps aside only the content links point to: the big
// file it leaves out never reaches the disk, which a file-size limit far
// below its size shows, while the link it restores still gets its
// source's content.
TEST_F(LinksTest, PartialRestoresKeepAsideOnlyWhatLinksPointTo) {
  ASSERT_EQ(run_shell("head -c 8M /dev/urandom > src/big && tar -cf big.tar src && gzip -c big.tar > big.tgz", "",
                      tmp_.path()).exit_code, 0);
  // Archives in both modes, and plain tars, compressed or not.
  const std::pair<std::string, std::string> inputs[] = {
      {"big.zu", " --duplicate"}, {"big.zu", ""}, {"big.tar", ""}, {"big.tgz", ""}};
  for (const auto& [archive, mode] : inputs) {
    SCOPED_TRACE(archive + mode);
    if (archive == "big.zu") {
      ASSERT_EQ(run_shell(zu_binary() + " pack src big.zu" + mode, "", tmp_.path()).exit_code, 0);
    }
    fs::remove_all(tmp_ / "out");
    RunResult r = run_shell("ulimit -f 1024; exec " + zu_binary() + " unpack " + archive + " out --path src/d/e", "",
                            tmp_.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files_below(tmp_ / "out"), (std::map<std::string, std::string>{{"src/d/e", "same"}}));
  }
}

// Content an unpack copies from a file it wrote itself (a copy member's
// source, or the selected source of a link left out) comes back for a user
// whose files deny their owner reading: the extraction reads what it wrote
// whatever mode it gave it.
TEST_F(LinksTest, CopiesOfFilesTheirOwnerMayNotReadStillRestore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run zu as another user";
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  write_file(tmp_ / "w/s/a", "same");
  write_file(tmp_ / "w/s/b", "same");
  ASSERT_EQ(::chmod(at("w/s/a").c_str(), 0200), 0);
  ASSERT_EQ(::chmod(at("w/s/b").c_str(), 0200), 0);
  ASSERT_EQ(run_zu({"pack", at("w/s"), at("w.zu")}).exit_code, 0);
  Bytes tar;
  RawMember source = raw("d/a", '0', "one");
  source.mode = 0200;
  append_raw(tar, source);
  append_raw(tar, raw("x/l0", '1', "", "d/a"));
  RawMember link = raw("d/l1", '1', "", "x/l0");
  link.mode = 0200;
  append_raw(tar, link);
  end_archive(tar);
  write_file(tmp_ / "w.tar", to_string(tar));
  ASSERT_EQ(run_shell("chmod 644 w.zu w.tar && mkdir out && chown nobody out", "", tmp_.path()).exit_code, 0);
  struct Case {
    std::string args;  // after the destination
    std::string archive;
    std::map<std::string, std::string> files;
  };
  const Case cases[] = {
      {"", "w.zu", {{"s/a", "same"}, {"s/b", "same"}}},
      {" --exclude 'x/*'", "w.tar", {{"d/a", "one"}, {"d/l1", "one"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path out = tmp_ / "out" / c.archive;
    RunResult r = run_shell("setpriv --reuid=nobody --regid=nogroup --clear-groups " + zu_binary() + " unpack " +
                                c.archive + " " + out.string() + c.args,
                            "", tmp_.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> files;
    for (const auto& [name, want] : c.files) {
      EXPECT_EQ(stat_of(out / name).st_mode & 0777, 0200u) << name;
      files[name] = read_text(out / name);  // read as root
    }
    EXPECT_EQ(files, c.files);
  }
}

// An archive whose manifest lists no copies (every archive written before
// copies were listed) restores each link member as a hard link.
// Two lines of a list file can name different files under one member name
// (`/W/x` and, from W, `W/x`, both stored as W/x without the leading /):
// extraction finds the later one there, so neither is what a real link or
// a copy points to, and both come back with their own content.
TEST_F(LinksTest, ListedFilesOfOneNameAreNeverWhatLinksPointTo) {
  const fs::path w = tmp_.path();
  const fs::path rel = w.relative_path();
  write_file(w / "x", "listed first");
  ASSERT_EQ(::link((w / "x").c_str(), (w / "xlink").c_str()), 0);
  write_file(w / "xcopy", "listed first");
  write_file(w / rel / "x", "listed second, same name");
  write_file(w / "list", (w / "x").string() + "\n" + (rel / "x").string() + "\n" + (w / "xlink").string() + "\n" +
                             (w / "xcopy").string() + "\n");
  RunResult r = run_shell("cd " + w.string() + " && " + zu_binary() + " pack -T list . t.zu && " + zu_binary() +
                              " unpack t.zu out",
                          "", w);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path out = w / "out" / rel;
  EXPECT_EQ(read_text(out / "xlink"), "listed first");
  EXPECT_EQ(read_text(out / "xcopy"), "listed first");
  EXPECT_EQ(read_text(out / "x"), "listed second, same name");
}

TEST_F(LinksTest, ArchivesWithoutACopyListRestoreLinksAsLinks) {
  Bytes tar = gnu_tar(tmp_.path(), "--format=gnu", "src");
  // GNU tar pads to whole records; the container wants exactly two end blocks.
  while (tar.size() >= 512 && std::all_of(tar.end() - 512, tar.end(), [](uint8_t b) { return b == 0; }))
    tar.resize(tar.size() - 512);
  end_archive(tar);
  PackOptions options;
  std::vector<InventoryEntry> inventory = {{"all", 0, 0, 0, 0, tar.size() - 1024}};
  write_tar_container_from_stream(tar, inventory, tmp_ / "old.zu", options);
  ASSERT_THAT(read_text(tmp_ / "old.zu"), ::testing::Not(::testing::HasSubstr("\"copies\"")));
  RunResult r = run_zu({"unpack", at("old.zu"), at("out")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(stat_of(tmp_ / "out/src/b").st_ino, stat_of(tmp_ / "out/src/c").st_ino);
  EXPECT_EQ(files_below(tmp_ / "out/src"), files_below(tmp_ / "src"));
}

}  // namespace
}  // namespace zu::test
