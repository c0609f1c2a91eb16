#include "zu/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

#include "escape_attacks.h"
#include "tar_fixture.h"
#include "zu/error.h"
#include "zu/tar_reader.h"

namespace zu {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::raw;
using test::TempDir;

// The messages of an error and its nested causes, outermost first.
std::vector<std::string> chain(const std::exception& e) {
  const auto* core = dynamic_cast<const CoreError*>(&e);
  std::vector<std::string> out{core ? core->message() : e.what()};
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    auto rest = chain(inner);
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

// Runs `fn` and returns the error chain it fails with (empty if it succeeds).
std::vector<std::string> failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    return chain(e);
  }
  return {};
}

struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(ExtractTest, RestoresWhatGnuTarArchived) {
  TempDir src, out;
  test::write_file(src / "t/plain", "plain text");
  test::write_file(src / "t/sub/deep", "deep");
  test::write_file(src / "t/empty", "");
  test::write_file(src / "t/ro/inside", "in a read-only directory");
  test::sh(
      "chmod 4755 t/plain && touch -d @1500000000 t/plain && chmod 1777 t/sub && "
      "ln -s sub/deep t/link && touch -h -d @1400000000 t/link && ln t/plain t/hard && "
      "mkfifo -m 640 t/fifo && truncate -s 1048576 t/holes && "
      "printf end | dd of=t/holes bs=1 seek=1048573 conv=notrunc 2>/dev/null && "
      "chmod 555 t/ro",
      src.path());
  Bytes tar = test::gnu_tar(src.path(), "--format=gnu -S", "t");
  extract_tar_stream(tar, out / "dest", {});
  fs::path t = out / "dest/t";

  EXPECT_EQ(test::read_text(t / "plain"), "plain text");
  // Set-ID bits stay only where the owner is restored too (as root) or
  // permissions are preserved (ordinary users).
  EXPECT_EQ(lstat_of(t / "plain").st_mode & 07777, 0755u);
  EXPECT_EQ(lstat_of(t / "plain").st_mtime, 1500000000);
  EXPECT_EQ(lstat_of(t / "sub").st_mode & 07777, 01777u);
  EXPECT_EQ(test::read_text(t / "sub/deep"), "deep");
  EXPECT_EQ(test::read_text(t / "empty"), "");
  EXPECT_EQ(fs::read_symlink(t / "link"), "sub/deep");
  EXPECT_EQ(lstat_of(t / "link").st_mtime, 1400000000);
  EXPECT_EQ(lstat_of(t / "hard").st_ino, lstat_of(t / "plain").st_ino);
  EXPECT_TRUE(S_ISFIFO(lstat_of(t / "fifo").st_mode));
  EXPECT_EQ(lstat_of(t / "fifo").st_mode & 07777, 0640u);
  EXPECT_EQ(test::read_text(t / "holes"), test::read_text(src / "t/holes"));
  EXPECT_LT(lstat_of(t / "holes").st_blocks * 512, 100000);  // the hole stayed a hole
  EXPECT_EQ(test::read_text(t / "ro/inside"), "in a read-only directory");
  EXPECT_EQ(lstat_of(t / "ro").st_mode & 07777, 0555u);
}

// Without privileges a read-only directory member must still receive the
// members that follow it. Run as an unprivileged user (dropping root in a
// child process when the tests run as root).
TEST(ExtractTest, AppliesOwnerAndExtendedAttributesWhenAsked) {
  TempDir src, out;
  test::write_file(src / "f", "x");
  test::sh("setfattr -n user.k -v val f && chown 1234:5678 f && chmod 600 f", src.path());
  Bytes tar = test::gnu_tar(src.path(), "--format=posix --xattrs", "f");

  UnpackOptions plain;
  extract_tar_stream(tar, out / "a", plain);
  char v[16];
  EXPECT_LT(::getxattr((out / "a/f").c_str(), "user.k", v, sizeof v), 0);

  UnpackOptions opts;
  opts.preserve_owner = true;
  opts.xattrs = true;
  extract_tar_stream(tar, out / "b", opts);
  struct stat st = lstat_of(out / "b/f");
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ssize_t n = ::getxattr((out / "b/f").c_str(), "user.k", v, sizeof v);
  EXPECT_EQ(std::string(v, static_cast<size_t>(std::max<ssize_t>(n, 0))), "val");
}

// Hostile streams: whatever they hold, nothing outside the destination may
// be created or changed.
TEST(ExtractTest, NoMemberReachesOutsideTheDestination) {
  TempDir outside_dir, work;
  fs::path outside = outside_dir.path();
  test::write_file(outside / "secret", "secret");
  test::sh("setfattr -n user.k -v orig secret && chmod 755 .", outside);
  const auto attacks = test::escape_attacks(outside, 2);  // from work/destN
  const std::string before = test::state_of(outside);
  int n = 0;
  for (bool sparse : {false, true}) {
    for (const auto& c : attacks) {
      SCOPED_TRACE(c.what + (sparse ? " (sparse writing)" : ""));
      Bytes tar;
      c.members(tar);
      test::end_archive(tar);
      fs::path dest = work / ("dest" + std::to_string(n++));
      UnpackOptions opts;
      opts.sparse = sparse;
      opts.xattrs = true;
      auto err = failure_of([&] { extract_tar_stream(tar, dest, opts); });
      if (c.error.empty()) {
        EXPECT_THAT(err, testing::IsEmpty());
        // Sparse writing skips absolute names (below).
        if (!c.inside.empty() && !sparse) {
          EXPECT_TRUE(fs::exists(fs::symlink_status(dest / c.inside)));
        }
      } else {
        EXPECT_THAT(testing::PrintToString(err), testing::HasSubstr(c.error));
      }
      EXPECT_EQ(test::state_of(outside), before);
      EXPECT_FALSE(fs::exists(work / "evil"));
    }
  }
  // Absolute names land below the destination, except where sparse writing
  // or a special file takes the member.
  Bytes special;
  test::append_raw(special, raw("/abs/evil", '0', "pwned"));
  test::append_raw(special, raw("/abs/fifo", '6'));
  test::end_archive(special);
  UnpackOptions sparse;
  sparse.sparse = true;
  extract_tar_stream(special, work / "absolute-sparse", sparse);
  EXPECT_TRUE(fs::is_empty(work / "absolute-sparse"));
}

TEST(ExtractTest, ReplacesFilesAndLinksButNeverThroughAHardLink) {
  TempDir src, out;
  test::write_file(src / "r/a", "one");
  test::sh("ln -s a r/s && ln r/a r/h", src.path());
  Bytes tar = test::gnu_tar(src.path(), "--format=gnu", "r/a r/s r/h");
  extract_tar_stream(tar, out.path(), {});
  test::write_file(out / "r/a", "changed");
  auto err = failure_of([&] { extract_tar_stream(tar, out.path(), {}); });
  EXPECT_EQ(test::read_text(out / "r/a"), "one");  // replaced before the failing member
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0], "failed to unpack `" + (out / "r/h").string() + "`");
  EXPECT_THAT(err[1],
              testing::MatchesRegex("File exists \\(os error 17\\) when hard linking .*/r/a "
                                    "to .*/r/h"));
}

TEST(ExtractTest, ReportsBrokenMembersWithTheirMessages) {
  TempDir out;
  auto run = [&](std::vector<test::RawMember> members,
                 std::vector<std::pair<std::string, std::string>> pax = {}) {
    Bytes tar;
    if (!pax.empty()) test::append_pax(tar, pax);
    for (const auto& m : members) test::append_raw(tar, m);
    test::end_archive(tar);
    static int n = 0;
    fs::path dest = out / std::to_string(n++);
    return failure_of([&] { extract_tar_stream(tar, dest, {}); });
  };
  EXPECT_THAT(run({raw("s", '2')}),
              testing::Contains("hard link listed for s but no link name found"));
  EXPECT_THAT(run({raw("s", '2')}, {{"linkpath", ""}}),
              testing::Contains("symlink destination for s is empty"));
  EXPECT_THAT(
      run({raw("x", '0', "data"), raw("x", '5')}),
      testing::Contains(testing::HasSubstr("File exists (os error 17) when creating dir ")));
  EXPECT_THAT(run({raw("f", '0', "data"), raw("f/sub/g", '0', "data")}),
              testing::Contains(testing::MatchesRegex("failed to create `.*/f/sub`")));
  EXPECT_THAT(run({raw("a", '0', "x")}, {{"path", std::string("a\0b", 3)}}),
              testing::Contains(testing::HasSubstr("NUL")));
}

TEST(ExtractTest, SparseWritingTurnsZeroBlocksIntoHoles) {
  TempDir src, out;
  test::sh(
      "head -c 1048576 /dev/zero > zeros && "
      "{ head -c 8192 /dev/zero; printf tail; } > short_tail",
      src.path());
  // A GNU sparse member too: without the option it keeps its holes, with
  // it the expanded content is judged block by block.
  test::sh(
      "truncate -s 200000 gsp && printf mid | dd of=gsp bs=1 seek=100000 conv=notrunc "
      "2>/dev/null",
      src.path());
  Bytes tar = test::gnu_tar(src.path(), "--format=gnu", "zeros short_tail");
  Bytes sparse_tar = test::gnu_tar(src.path(), "--format=gnu -S", "gsp");
  tar.resize(tar.size() - 1024);  // drop the first archive's end so both streams join
  while (tar.size() % 512 == 0 && tar.size() >= 512 &&
         std::all_of(tar.end() - 512, tar.end(), [](uint8_t b) { return b == 0; }))
    tar.resize(tar.size() - 512);
  tar.insert(tar.end(), sparse_tar.begin(), sparse_tar.end());

  UnpackOptions opts;
  opts.sparse = true;
  extract_tar_stream(tar, out / "s", opts);
  EXPECT_EQ(lstat_of(out / "s/zeros").st_size, 1048576);
  EXPECT_EQ(lstat_of(out / "s/zeros").st_blocks, 0);
  EXPECT_EQ(test::read_text(out / "s/short_tail"), test::read_text(src / "short_tail"));
  EXPECT_EQ(test::read_text(out / "s/gsp"), test::read_text(src / "gsp"));
  EXPECT_LT(lstat_of(out / "s/gsp").st_blocks * 512, 20000);

  extract_tar_stream(tar, out / "p", {});
  EXPECT_GE(lstat_of(out / "p/zeros").st_blocks * 512, 1048576);
  EXPECT_EQ(test::read_text(out / "p/gsp"), test::read_text(src / "gsp"));
  EXPECT_LT(lstat_of(out / "p/gsp").st_blocks * 512, 20000);
}

// Runs `fn` as an unprivileged user: in a child process that drops root
// when the tests run as root, else directly. Gives its exit code and what it
// wrote to standard error.
std::pair<int, std::string> as_unprivileged(const fs::path& scratch,
                                            const std::function<int()>& fn) {
  const fs::path err = scratch / "stderr.txt";
  if (::geteuid() != 0) {
    testing::internal::CaptureStderr();
    int rc = fn();
    return {rc, testing::internal::GetCapturedStderr()};
  }
  EXPECT_EQ(::chown(scratch.c_str(), 65534, 65534), 0);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen(err.c_str(), "w", stderr) == nullptr) _exit(3);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int rc = fn();
    std::fflush(stderr);
    _exit(rc);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  return {WEXITSTATUS(status), test::read_text(err)};
}

int extract_or_report(std::span<const uint8_t> tar, const fs::path& dest) {
  try {
    extract_tar_stream(tar, dest, {});
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

TEST(ExtractTest, DeviceNodesAreCreatedOrSkippedWithANotice) {
  Bytes tar;
  auto dev = raw("null", '3');
  dev.dev_major = 1;
  dev.dev_minor = 3;
  dev.mode = 0600;
  test::append_raw(tar, dev);
  test::append_raw(tar, raw("after", '0', "x"));
  test::end_archive(tar);

  TempDir out;
  auto [rc, err] = as_unprivileged(out.path(), [&] { return extract_or_report(tar, out / "d"); });
  EXPECT_EQ(rc, 0) << err;
  EXPECT_EQ(err, "zu: skipping " + (out / "d/null").string() +
                     " (insufficient privilege to create device node)\n");
  EXPECT_EQ(test::read_text(out / "d/after"), "x");

  if (::geteuid() == 0) {
    TempDir priv;
    extract_tar_stream(tar, priv.path(), {});
    struct stat st = lstat_of(priv / "null");
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST(ExtractTest, ReadOnlyDirectoriesStillReceiveTheirContents) {
  TempDir out;
  Bytes tar;
  auto ro = raw("ro", '5');
  ro.mode = 0555;
  test::append_raw(tar, ro);
  test::append_raw(tar, raw("ro/inside", '0', "x"));
  auto sub = raw("ro/sub", '5');
  sub.mode = 0500;
  test::append_raw(tar, sub);
  test::append_raw(tar, raw("ro/sub/deeper", '0', "y"));
  test::end_archive(tar);
  auto [rc, err] =
      as_unprivileged(out.path(), [&] { return extract_or_report(tar, out / "dest"); });
  ASSERT_EQ(rc, 0) << err;
  EXPECT_EQ(test::read_text(out / "dest/ro/inside"), "x");
  EXPECT_EQ(test::read_text(out / "dest/ro/sub/deeper"), "y");
  EXPECT_EQ(lstat_of(out / "dest/ro").st_mode & 07777, 0555u);
  EXPECT_EQ(lstat_of(out / "dest/ro/sub").st_mode & 07777, 0500u);
}

// Stored modes as each kind of user restores them: an ordinary user's umask
// narrows them and set-ID bits go unless -p; root keeps them, set-ID bits
// only when the owner is restored too.
TEST(ExtractTest, ModesFollowTheUmaskAndTheSetIdRules) {
  Bytes tar;
  auto d = raw("d", '5');
  d.mode = 07777;
  auto f = raw("d/f", '0', "x");
  f.mode = 06777;
  auto g = raw("d/g", '0', "y");
  g.mode = 0640;
  for (const auto& m : {d, f, g}) test::append_raw(tar, m);
  test::end_archive(tar);

  struct Row {
    bool root;
    mode_t umask;
    bool preserve_permissions, preserve_owner;
    mode_t dir, setid_file, plain_file;
  };
  const Row rows[] = {
      {true, 077, false, false, 01777, 0777, 0640},
      {true, 022, false, true, 07777, 06777, 0640},
      {false, 077, false, false, 01700, 0700, 0600},
      {false, 022, false, false, 01755, 0755, 0640},
      {false, 077, true, false, 07777, 06777, 0640},
  };
  TempDir out;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE("row " + std::to_string(n));
    const fs::path dest = out / ("r" + std::to_string(n++));
    UnpackOptions opts;
    opts.preserve_permissions = row.preserve_permissions;
    opts.preserve_owner = row.preserve_owner;
    auto run = [&] {
      const mode_t old = ::umask(row.umask);
      int rc = 0;
      try {
        extract_tar_stream(tar, dest, opts);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        rc = 1;
      }
      ::umask(old);
      return rc;
    };
    if (row.root) {
      if (::geteuid() != 0) continue;
      ASSERT_EQ(run(), 0);
    } else {
      auto [rc, err] = as_unprivileged(out.path(), run);
      ASSERT_EQ(rc, 0) << err;
    }
    EXPECT_EQ(lstat_of(dest / "d").st_mode & 07777, row.dir);
    EXPECT_EQ(lstat_of(dest / "d/f").st_mode & 07777, row.setid_file);
    EXPECT_EQ(lstat_of(dest / "d/g").st_mode & 07777, row.plain_file);
  }
}

// A local user who owns the destination swaps directories of it for
// symbolic links to the outside while root extracts many files into them,
// restoring owners: either all the time (later members meet the swap) or
// once the files of the other tree are being written (the final pass over
// directory owners and modes meets it). Nothing outside may be created or
// changed; the outside holds a directory of the swapped one's name, as an
// attacker would choose it.
TEST(ExtractTest, SwappingADirectoryForALinkNeverLeadsOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the destination belongs to another user";
  TempDir work;
  ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);  // the other user reaches the destination
  const fs::path outside = work / "outside";
  test::write_file(outside / "kept", "kept");
  fs::create_directory(outside / "s");
  ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((outside / "s").c_str(), 0755), 0);
  auto archive = [](bool interleaved) {
    Bytes tar;
    for (const char* name : {"a", "a/s", "b"}) {
      auto dir = raw(name, '5');
      dir.mode = 0777;
      test::append_raw(tar, dir);
    }
    // Interleaved, each tree is reached again and again; otherwise the
    // files of a come first and only the final pass returns to it.
    for (int i = 0; i < 300; ++i) {
      if (interleaved || i < 5) test::append_raw(tar, raw("a/s/f" + std::to_string(i), '0', "pwned"));
      test::append_raw(tar, raw("b/f" + std::to_string(i), '0', "pwned"));
    }
    test::end_archive(tar);
    return tar;
  };
  const std::string before = test::state_of(outside);

  const fs::path dest = work / "dest";
  UnpackOptions opts;
  opts.preserve_owner = true;
  for (bool interleaved : {true, false}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "final pass");
    const Bytes tar = archive(interleaved);
    int refused = 0;
    for (int round = 0; round < 30; ++round) {
      fs::remove_all(dest);
      fs::create_directory(dest);
      ASSERT_EQ(::chown(dest.c_str(), 65534, 65534), 0);
      pid_t pid = ::fork();
      if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        struct stat st {};
        if (!interleaved) {
          while (::lstat((dest / "b/f1").c_str(), &st) != 0) {
          }
        }
        const std::vector<std::string> swapped =
            interleaved ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"a"};
        for (unsigned i = 0;; ++i) {
          for (const std::string& name : swapped) {
            const fs::path p = dest / name;
            const fs::path moved = dest / (name + "." + std::to_string(i));
            if (::rename(p.c_str(), moved.c_str()) == 0) (void)::symlink(outside.c_str(), p.c_str());
          }
        }
      }
      ASSERT_GT(pid, 0);
      try {
        extract_tar_stream(tar, dest, opts);
      } catch (const std::exception& e) {
        ++refused;
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_GT(refused, 0) << "the swap was never met";
    EXPECT_EQ(test::state_of(outside), before);
  }
  struct stat st = lstat_of(outside);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Names far longer than PATH_MAX: every level is reached from the one
// above, and the final pass sets every directory's mode.
TEST(ExtractTest, TreesDeeperThanPathMaxRestore) {
  const int levels = 1500;  // 6000-byte names
  Bytes tar;
  std::string name;
  auto append_long = [&](test::RawMember m) {
    test::append_raw(tar, raw("././@LongLink", 'L', m.name + '\0'));
    test::append_raw(tar, m);
  };
  for (int i = 0; i < levels; ++i) {
    name += name.empty() ? "ddd" : "/ddd";
    auto dir = raw(name, '5');
    dir.mode = 0750;
    append_long(dir);
  }
  append_long(raw(name + "/bottom", '0', "deep"));
  test::end_archive(tar);
  TempDir out;
  extract_tar_stream(tar, out / "x", {});

  UniqueFd dir(::open((out / "x").c_str(), O_RDONLY | O_DIRECTORY));
  for (int i = 0; i < levels; ++i) {
    UniqueFd next(::openat(dir.get(), "ddd", O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    ASSERT_TRUE(next.valid()) << "level " << i;
    struct stat st {};
    ASSERT_EQ(::fstat(next.get(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0750u) << "level " << i;
    dir = std::move(next);
  }
  UniqueFd bottom(::openat(dir.get(), "bottom", O_RDONLY));
  char buf[8] = {};
  EXPECT_EQ(::read(bottom.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "deep");
}

// Hard links listed as copies become files of their own, with the link
// member's own metadata; a source that is no regular file is refused
// without being opened.
TEST(ExtractTest, CopiesBecomeFilesOfTheirOwn) {
  Bytes tar;
  auto a = raw("a", '0', "content");
  a.mode = 0600;
  a.mtime = 1000;
  auto b = raw("b", '1', "", "a");
  b.mode = 0640;
  b.mtime = 2000;
  test::append_raw(tar, a);
  test::append_raw(tar, b);
  test::append_raw(tar, raw("c", '1', "", "a"));  // a real link
  test::end_archive(tar);
  TempDir out;
  UnpackOptions opts;
  opts.copies = std::make_shared<const NameSet>(std::vector<std::string>{"b"});
  extract_tar_stream(tar, out.path(), opts);
  EXPECT_EQ(test::read_text(out / "b"), "content");
  struct stat st = lstat_of(out / "b");
  EXPECT_NE(st.st_ino, lstat_of(out / "a").st_ino);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 2000);
  EXPECT_EQ(lstat_of(out / "c").st_ino, lstat_of(out / "a").st_ino);

  Bytes fifo;
  test::append_raw(fifo, raw("f", '6'));
  test::append_raw(fifo, raw("g", '1', "", "f"));
  test::end_archive(fifo);
  opts.copies = std::make_shared<const NameSet>(std::vector<std::string>{"g"});
  EXPECT_THAT(failure_of([&] { extract_tar_stream(fifo, out / "fifo", opts); }),
              testing::Contains(testing::HasSubstr("Invalid argument (os error 22) when copying")));
}

TEST(ExtractTest, VerbosePrintsEveryMemberIncludingSkippedOnes) {
  TempDir out;
  Bytes tar;
  test::append_raw(tar, raw("../evil", '0', "x"));
  test::append_raw(tar, raw("ok", '0', "x"));
  test::end_archive(tar);
  UnpackOptions opts;
  opts.verbose = true;
  testing::internal::CaptureStderr();
  extract_tar_stream(tar, out.path(), opts);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "../evil\nok\n");
}

TEST(ExtractTest, SinksCountOrCaptureTheStream) {
  TempDir src;
  test::write_file(src / "d/a", "12345");
  test::write_file(src / "d/e/b", "678");
  test::sh("ln -s a d/l", src.path());
  Bytes tar = test::gnu_tar(src.path(), "--format=posix", "d");

  TarCounts counts;
  counts.files = 10;  // the counters are added to
  consume_tar_stream(tar, TarSink::count(counts));
  EXPECT_EQ(counts.files, 13u);
  EXPECT_EQ(counts.directories, 2u);
  EXPECT_EQ(counts.bytes, 8u);

  std::vector<uint8_t> captured;
  consume_tar_stream(tar, TarSink::capture(captured));
  EXPECT_EQ(captured, tar);

  TempDir out;
  consume_tar_stream(tar, TarSink::extract(out / "x", {}));
  EXPECT_EQ(test::read_text(out / "x/d/e/b"), "678");

  Bytes broken(tar.begin(), tar.begin() + 700);
  TarCounts ignored;
  EXPECT_THROW(consume_tar_stream(broken, TarSink::count(ignored)), CoreError);
}

TEST(ExtractTest, SelectsMembersByPathsExcludeAndStrip) {
  Bytes tar;
  for (const char* name : {"docs", "docs/a/b", "docs2", "./docs/a", "photos/x.tmp"})
    test::append_raw(tar, raw(name, '0', name));
  test::append_raw(tar, raw("photos/a.jpg", '0', "jpeg"));
  test::append_raw(tar, raw("photos/b.jpg", '1', "", "photos/a.jpg"));
  test::append_raw(tar, raw("x/top", '1', "", "photos"));  // its link name vanishes when stripped
  test::end_archive(tar);

  // A path selects the name itself and what lies beneath it, as stored.
  UnpackOptions paths;
  paths.paths = {"docs/a"};
  TempDir selected;
  extract_tar_stream(tar, selected.path(), paths);
  EXPECT_EQ(test::files_below(selected.path()), (std::map<std::string, std::string>{{"docs/a/b", "docs/a/b"}}));

  UnpackOptions strip;
  strip.strip_components = 1;
  strip.exclude = {"*.tmp"};
  TempDir out;
  extract_tar_stream(tar, out.path(), strip);
  EXPECT_EQ(test::files_below(out.path()),
            (std::map<std::string, std::string>{
                {"a/b", "docs/a/b"}, {"docs/a", "./docs/a"}, {"a.jpg", "jpeg"}, {"b.jpg", "jpeg"}}));
  EXPECT_EQ(lstat_of(out / "b.jpg").st_ino, lstat_of(out / "a.jpg").st_ino);
}

TEST(ExtractTest, SelectionKeepsLongNamesAndExpandsSparseMembers) {
  TempDir src, out;
  const std::string long_name(120, 'n'), long_target(150, 't');
  test::write_file(src / ("r/" + long_name), "long");
  test::sh("ln -s " + long_target +
               " r/sym && truncate -s 300000 r/sp && "
               "printf mid | dd of=r/sp bs=1 seek=150000 conv=notrunc 2>/dev/null && "
               "setfattr -n user.k -v v r/sp",
           src.path());
  Bytes tar = test::gnu_tar(src.path(), "--format=posix -S --xattrs", "r");
  UnpackOptions opts;
  opts.strip_components = 1;
  opts.xattrs = true;
  extract_tar_stream(tar, out.path(), opts);
  EXPECT_EQ(test::read_text(out / long_name), "long");
  EXPECT_EQ(fs::read_symlink(out / "sym"), long_target);
  EXPECT_EQ(test::read_text(out / "sp"), test::read_text(src / "r/sp"));
  // Rewritten as a regular member: no holes, and no attribute records.
  EXPECT_GE(lstat_of(out / "sp").st_blocks * 512, 300000);
  char v[8];
  EXPECT_LT(::getxattr((out / "sp").c_str(), "user.k", v, sizeof v), 0);
}

// Hard links whose source is left out get the content their source name
// stood for when the link came, whatever happened to that name or to the
// file extracted from it since.
TEST(ExtractTest, SelectedLinksToLeftOutSourcesGetTheContentTheirSourceHad) {
  Bytes tar;
  const auto add = [&](const char* name, char type, const char* data, const char* link = "") {
    test::append_raw(tar, raw(name, type, data, link));
  };
  add("out/s", '0', "first");
  add("out/l1", '1', "", "out/s");    // a chain: l2 -> l1 -> s, all left out
  add("out/l2", '1', "", "out/l1");
  add("out/s", '0', "second");        // the same name again: later links see this one
  add("in/f", '0', "kept");           // selected, then linked to by a member left out
  add("out/k", '1', "", "in/f");
  add("in/chain", '1', "", "out/l2");
  add("in/later", '1', "", "out/s");
  add("in/early", '1', "", "out/k");  // in/f still holds the content
  add("in/f", '0', "replaced");       // in/f replaced: out/k keeps "kept"
  add("in/late", '1', "", "out/k");
  add("in/real", '1', "", "in/f");    // a selected source: a real link
  test::end_archive(tar);

  UnpackOptions opts;
  opts.paths = {"in"};
  opts.strip_components = 1;
  TempDir out;
  extract_tar_stream(tar, out.path(), opts);
  const std::vector<std::pair<const char*, const char*>> files = {
      {"chain", "first"}, {"later", "second"}, {"early", "kept"}, {"late", "kept"}, {"f", "replaced"}};
  for (const auto& [name, content] : files) EXPECT_EQ(test::read_text(out / name), content) << name;
  for (const char* own : {"chain", "later", "early", "late"}) EXPECT_EQ(lstat_of(out / own).st_nlink, 1u) << own;
  EXPECT_EQ(lstat_of(out / "real").st_ino, lstat_of(out / "f").st_ino);
  EXPECT_FALSE(fs::exists(out / "s"));
}

// A sparse source left out: its regions wait for the link, which is
// restored with the whole content. Read from a descriptor, as unpack reads.
TEST(ExtractTest, SelectedLinkToALeftOutSparseSourceFromADescriptor) {
  TempDir src, out;
  test::sh("mkdir r && truncate -s 3000000 r/a && printf mid | dd of=r/a bs=1 seek=1500000 conv=notrunc "
           "2>/dev/null && printf end >> r/a && ln r/a r/b",
           src.path());
  const Bytes tar = test::gnu_tar(src.path(), "--format=posix -S --sort=name", "r");
  test::write_file(src / "r.tar", std::string(tar.begin(), tar.end()));
  UniqueFd fd(::open((src / "r.tar").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  UnpackOptions opts;
  opts.exclude = {"r/a"};
  consume_tar_fd(fd.get(), TarSink::extract(out.path(), opts));
  EXPECT_FALSE(fs::exists(out / "r/a"));
  EXPECT_EQ(test::read_text(out / "r/b"), test::read_text(src / "r/a"));
}

}  // namespace
}  // namespace zu
