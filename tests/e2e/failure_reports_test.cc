// What the built zu says when a command cannot do what was asked: errors
// that name the file they concern, outputs pack will not replace, --path
// values that match nothing, files that are no archive, and the notes pack
// gives about its input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "zu/file_util.h"
#include "zuar_writer.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::vector<std::string> kCleanEnv = {"-ZU_SIGN_KEY", "-ZU_SIGN_USE_AGENT", "-ZU_TRUST_STORE",
                                            "-SSH_AUTH_SOCK"};

class FailureReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp_ / "d/a.txt", "alpha\n");
    write_file(tmp_ / "d/sub/b.txt", "beta\n");
  }
  std::string at(const std::string& rel) const { return (tmp_ / rel).string(); }
  RunResult zu(const std::vector<std::string>& args) { return run_zu(args, "", kCleanEnv); }
  // `zu` run through /bin/sh in the scratch directory.
  RunResult sh(const std::string& command) {
    return run_shell("unset ZU_SIGN_KEY ZU_SIGN_USE_AGENT ZU_TRUST_STORE SSH_AUTH_SOCK; Z=" + zu_binary() +
                         "; " + command,
                     "", tmp_.path());
  }
  void pack(const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"pack", at("d"), at(out)};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = zu(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  TempDir tmp_;
};

TEST_F(FailureReportsTest, ErrorsNameTheFileTheyConcern) {
  pack("a.zu");
  fs::create_directory(tmp_ / "out");
  write_file(tmp_ / "plain.txt", "x");
  struct Case {
    std::vector<std::string> args;
    std::string named;  // must appear in the report
  };
  const Case cases[] = {
      {{"unpack", at("nosuch.zu"), at("x")}, at("nosuch.zu")},
      {{"unpack", at("out"), at("a.zu")}, at("out")},  // arguments swapped
      {{"list", at("nosuch.zu")}, at("nosuch.zu")},
      {{"list", at("out")}, at("out")},
      {{"verify", at("nosuch.zu")}, at("nosuch.zu")},
      {{"stats", at("out")}, at("out")},
      {{"repair", at("nosuch.zu")}, at("nosuch.zu")},
      {{"append", at("nosuch.zu"), at("d")}, at("nosuch.zu")},
      {{"index", at("nosuch.tar")}, at("nosuch.tar")},
      {{"verify", at("a.zu"), "--trust-store", at("nosuch.json")}, at("nosuch.json")},
      {{"unpack", at("a.zu"), at("y"), "--trust-store", at("out")}, at("out")},
      {{"unpack", at("a.zu"), at("plain.txt")}, at("plain.txt")},  // a destination that is a file
      // pack: a missing input, a file that cannot be read, an output
      // directory that does not exist, a full device.
      {{"pack", at("nosuch"), at("p.zu")}, at("nosuch") + ": No such file or directory"},
      {{"pack", "/proc/self/mem", at("p.zu")}, "/proc/self/mem"},
      {{"pack", at("d"), at("nodir/p.zu")}, at("nodir/p.zu")},
      {{"pack", at("d"), "/dev/full"}, "/dev/full: No space left on device"},
      {{"pack", at("d"), "/dev/null", "-g", at("nodir/snap.json")}, at("nodir/snap.json")},
  };
  for (const Case& c : cases) {
    RunResult r = zu(c.args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith("Error: "));
    EXPECT_THAT(r.err, HasSubstr(c.named));
    EXPECT_THAT(r.err, Not(HasSubstr("invalid data")));
  }
  EXPECT_FALSE(fs::exists(tmp_ / "p.zu"));
}

TEST_F(FailureReportsTest, PackReplacesOnlyArchivesUnlessForced) {
  pack("old.zu");
  pack("old.zuar", {"--duplicate"});
  write_file(tmp_ / "notes.txt", "my notes\n");
  write_file(tmp_ / "empty", "");
  fs::create_symlink(tmp_ / "notes.txt", tmp_ / "link-to-notes");
  write_file(tmp_ / "d.zu", "not an archive\n");  // where `zu pack d` writes

  struct Case {
    std::vector<std::string> args;
    std::string refused;  // the path named in the refusal; empty: written
  };
  const Case cases[] = {
      {{"pack", at("d"), at("notes.txt")}, at("notes.txt")},
      {{"pack", at("d"), at("link-to-notes")}, at("link-to-notes")},
      {{"pack", at("d")}, at("d.zu")},
      {{"pack", at("d"), at("old.zu")}, ""},
      {{"pack", at("d"), at("old.zuar")}, ""},
      {{"pack", at("d"), at("empty")}, ""},
      {{"pack", at("d"), at("new.zu")}, ""},
      {{"pack", at("d"), "/dev/null"}, ""},
      {{"pack", at("d"), at("notes.txt"), "--force"}, ""},
  };
  for (const Case& c : cases) {
    const std::string target = c.args.size() > 2 ? c.args[2] : at("d.zu");
    const std::string before = target == "/dev/null" || !fs::exists(target) ? "" : read_text(target);
    RunResult r = zu(c.args);
    SCOPED_TRACE(target);
    if (c.refused.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      if (target != "/dev/null") {
        RunResult listed = zu({"unpack", target, at("check-" + fs::path(target).filename().string())});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
      }
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: " + c.refused + " exists and is not an archive of zu; pass --force to overwrite it\n");
      EXPECT_EQ(read_text(target), before);
    }
  }
  EXPECT_TRUE(fs::is_symlink(tmp_ / "link-to-notes"));

  // An ISO output replaces an ISO image only; the refusal comes before any
  // tool is looked for.
  write_file(tmp_ / "image.iso", "not an image\n");
  RunResult r = zu({"pack", at("d"), at("image.iso")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: " + at("image.iso") + " exists and is not an ISO image; pass --force to overwrite it\n");
  EXPECT_EQ(read_text(tmp_ / "image.iso"), "not an image\n");
}

TEST_F(FailureReportsTest, PackToStandardOutputRefusesATerminal) {
  // script gives the command a terminal on every standard stream; -e passes
  // on its exit status.
  RunResult r = sh("script -qec \"$Z pack d -\" /dev/null");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("refusing to write the archive to a terminal"));
  EXPECT_THAT(r.out, Not(HasSubstr(".zu/manifest.json")));

  // A terminal named as the output is refused too.
  r = sh("script -qec \"$Z pack d /dev/tty\" /dev/null");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("refusing to write the archive to a terminal"));
  EXPECT_THAT(r.out, Not(HasSubstr(".zu/manifest.json")));

  // The same under a terminal with standard output piped on is no refusal.
  r = sh("script -qec \"$Z pack d - | $Z list -\" /dev/null");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("d/sub/b.txt"));
}

TEST_F(FailureReportsTest, PathsThatMatchNothingAreNamedAndFailTheUnpack) {
  pack("parity.zu");
  pack("dup.zu", {"--duplicate"});
  ASSERT_EQ(sh("tar -cf plain.tar d && gzip -c plain.tar > plain.tgz").exit_code, 0);
  write_file(tmp_ / "binary.zuar", zuar_bytes(zuar_of(read_file(tmp_ / "plain.tar"))));
  for (const std::string archive : {"parity.zu", "dup.zu", "plain.tar", "plain.tgz", "binary.zuar"}) {
    SCOPED_TRACE(archive);
    const fs::path dest = tmp_ / ("out-" + archive);
    RunResult r = zu({"unpack", at(archive), dest.string(), "--path", "d/sub/", "--path", "d/nosuch",
                      "--path", "d/a.txt/more", "--path", "d/sub/b.txt"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zu: d/nosuch: not found in archive\n"
              "zu: d/a.txt/more: not found in archive\n"
              "Error: 2 --path values matched nothing in the archive\n");
    // What matched is restored all the same, and nothing else.
    EXPECT_EQ(files_below(dest), (std::map<std::string, std::string>{{"d/sub/b.txt", "beta\n"}}));

    // A value whose member --exclude leaves out was found.
    r = zu({"unpack", at(archive), (dest / "again").string(), "--path", "d/a.txt", "--exclude", "*.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(FailureReportsTest, ArchivesGivenAsNamedPipesAreSpooledLikeStandardInput) {
  pack("p.zu");
  // Process substitution names a pipe that can be read once and not sought.
  RunResult r = sh("export Z; bash -c '\"$Z\" list <(cat p.zu)'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("d/sub/b.txt"));
  ASSERT_EQ(sh("mkfifo fifo").exit_code, 0);
  r = sh("cat p.zu > fifo & \"$Z\" unpack fifo out-fifo; wait");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_text(tmp_ / "out-fifo/d/sub/b.txt"), "beta\n");
}

TEST_F(FailureReportsTest, FilesThatAreNoArchiveAreRefusedByName) {
  // An ISO 9660 image starts with 32 KiB of zeros, which a tar reader takes
  // for its end; the volume descriptor follows.
  std::string iso(40960, '\0');
  iso.replace(32768, 6, "\x01" "CD001");
  write_file(tmp_ / "disc.img", iso);
  write_file(tmp_ / "junk", std::string(700, 'j'));
  write_file(tmp_ / "empty", "");
  write_file(tmp_ / "tail", std::string(1024, '\0') + "trailing");
  write_file(tmp_ / "short", std::string(100, '\0'));
  const std::pair<const char*, const char*> cases[] = {
      {"disc.img", "an ISO 9660 image"},
      {"junk", "neither an archive of zu nor a tar"},
      {"empty", "the file is empty"},
      {"tail", "zeros where a tar would start"},
      {"short", "shorter than one tar block"},
  };
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    const std::string expected = "Error: " + at(name) + " is not an archive zu can read (" + why;
    RunResult r = zu({"list", at(name)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(expected));
    r = zu({"unpack", at(name), at("out")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith(expected));
  }
  EXPECT_FALSE(fs::exists(tmp_ / "out"));

  // A tar of no members is all zeros: an empty archive, not junk.
  write_file(tmp_ / "none.tar", std::string(10240, '\0'));
  RunResult r = zu({"list", at("none.tar")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(FailureReportsTest, LeadingSlashOfListedNamesIsNotedOnce) {
  write_file(tmp_ / "abs.lst", at("d/a.txt") + "\n" + at("d/sub") + "\n./d/a.txt\n");
  write_file(tmp_ / "rel.lst", "d/a.txt\n");
  RunResult r = sh("$Z pack d abs.zu -T abs.lst && $Z list abs.zu");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "zu: removing leading `/' from member names\n");
  const std::string stored = at("d/a.txt").substr(1);
  EXPECT_THAT(r.out, HasSubstr(stored + "\n"));

  r = sh("$Z pack d rel.zu -T rel.lst");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace zu::test
