#include "archive_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "env.h"
#include "error_report.h"
#include "test_util.h"
#include "utf8.h"
#include "zu/file_util.h"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR somewhere else for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

size_t entries(const fs::path& dir) {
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
  ScopedEnv env("TMPDIR", tmp.path().string());
  std::string payload(300000, '\0');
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
  ScopedEnv env("TMPDIR", tmp.path().string());
  for (const char* arg : {"a.zu", "./-", "--", "missing/dir/x.zu"}) {
    ArchiveInput input(arg, -1);  // standard input must not be touched
    EXPECT_EQ(input.path().string(), arg);
  }
  EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(ArchiveInputTest, FailuresNameTheStepAndLeaveNoTempFile) {
  test::TempDir tmp;
  {
    ScopedEnv env("TMPDIR", (tmp / "missing").string());
    EXPECT_EQ(chain_of([] { ArchiveInput("-", 0); }),
              (std::vector<std::string>{"create temp for stdin",
                                        "No such file or directory (os error 2)"}));
  }
  ScopedEnv env("TMPDIR", tmp.path().string());
  fs::create_directory(tmp / "dir");
  UniqueFd dir(::open((tmp / "dir").c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(chain_of([&] { ArchiveInput("-", dir.get()); }),
            (std::vector<std::string>{"read stdin", "Is a directory (os error 21)"}));
  EXPECT_EQ(entries(tmp.path()), 1u);  // only "dir"
}

TEST(EnvTest, ValuesThatAreNotUtf8CountAsUnset) {
  {
    ScopedEnv env("ZU_TEST_VAR", "caf\xc3\xa9");
    EXPECT_EQ(env_var("ZU_TEST_VAR"), "caf\xc3\xa9");
  }
  {
    ScopedEnv env("ZU_TEST_VAR", "caf\xe9");
    EXPECT_EQ(env_var("ZU_TEST_VAR"), std::nullopt);
  }
  EXPECT_EQ(env_var("ZU_TEST_VAR"), std::nullopt);
}

TEST(Utf8Test, RejectsMalformedSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
      {"\xc3", false},                                 // truncated
      {"\xe2\x82", false},                             // truncated
      {"\xc0\xaf", false},                             // overlong "/"
      {"\xe0\x80\xaf", false},                         // overlong "/"
      {"\xed\xa0\x80", false},                         // surrogate
      {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
      {"\x80", false},                                 // lone continuation
      {"a\xffz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace zu::cli
