/*
 * Checks ArchiveInput, which maps an archive argument to a path. Only exactly "-" makes it copy
 * the given descriptor into a new file under TMPDIR; path() exposes that file, which is gone once
 * the object is. Any other argument passes through unchanged and the descriptor is never read.
 * Failures name the step and keep the OS error as a nested cause.
 */
#include "archive_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "error_report.h"
#include "test_util.h"
#include "zu/file_util.h"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR somewhere else for the life of the object.
size_t entries(const fs::path& dir) {
  // Counts the entries directly inside dir; the tests compare it with zero or one to show that no
  // temp file was left behind.
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

std::vector<std::string> chain_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return error_chain(e);
  }
  return {};
}

TEST(ArchiveInputTest, StandardInputIsSpooledIntoTheTempDirectoryAndRemoved) {
  test::TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  std::string payload(300000, '\0');
  // Gives a byte pattern with NULs and high bytes, so only a binary-exact copy compares equal.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  test::write_file(tmp / "source.zu", payload);
  UniqueFd source(::open((tmp / "source.zu").c_str(), O_RDONLY));
  fs::remove(tmp / "source.zu");  // the open descriptor keeps the data
  {
    ArchiveInput input("-", source.get());
    EXPECT_EQ(input.path().parent_path(), tmp.path());
    EXPECT_FALSE(input.path().has_extension()) << input.path();
    EXPECT_EQ(test::read_text(input.path()), payload);
  }
  EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(ArchiveInputTest, OtherPathsPassUnchanged) {
  test::TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  for (const char* arg : {"a.zu", "./-", "--", "missing/dir/x.zu"}) {
    ArchiveInput input(arg, -1);  // standard input must not be touched
    EXPECT_EQ(input.path().string(), arg);
  }
  EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(ArchiveInputTest, FailuresNameTheStepAndLeaveNoTempFile) {
  test::TempDir tmp;
  {
    // TMPDIR names a directory that does not exist, so creating the temp file fails before
    // anything is read.
    test::ScopedEnv env("TMPDIR", (tmp / "missing").string());
    EXPECT_EQ(chain_of([] { ArchiveInput("-", 0); }),
              (std::vector<std::string>{"create temp for stdin",
                                        "No such file or directory (os error 2)"}));
  }
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  fs::create_directory(tmp / "dir");
  UniqueFd dir(::open((tmp / "dir").c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(chain_of([&] { ArchiveInput("-", dir.get()); }),
            (std::vector<std::string>{"read stdin", "Is a directory (os error 21)"}));
  // The read fails after the temp file was created, and the count shows that file was removed
  // again.
  EXPECT_EQ(entries(tmp.path()), 1u);  // only "dir"
}

}  // namespace
}  // namespace zu::cli
