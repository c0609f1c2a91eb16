// zu index as a user runs it: where the index goes, what is printed, and
// that a failure writes nothing.
#include <algorithm>

#include <gtest/gtest.h>

#include "test_util.h"
#include "zu/json.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

TEST(IndexCommandTest, WritesTheIndexToTheDefaultOrGivenPath) {
  TempDir tmp;
  write_file(tmp / "src/a", "a");
  // The copy named plain "backup" has no ".tar" suffix, so the cases below show that the default
  // index name appends ".idx" to the whole archive name rather than replacing an extension.
  RunResult made = run_shell("tar --format=gnu -cf backup.tar src && cp backup.tar backup", "",
                             tmp.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;

  struct Case {
    std::vector<std::string> args;
    std::string written;
  };
  const Case cases[] = {
      {{"index", "backup.tar"}, "backup.tar.idx"},
      {{"index", "backup"}, "backup.idx"},
      {{"index", "backup.tar", "--output", "x.json"}, "x.json"},
  };
  for (const auto& c : cases) {
    // The command runs inside the temp directory with relative paths, so the "Wrote index to" line
    // is expected to echo the path exactly as given.
    std::string command = zu_binary();
    for (const auto& a : c.args) command += " " + a;
    RunResult r = run_shell(command, "", tmp.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote index to " + c.written + "\n");
    EXPECT_EQ(r.err, "");
    JsonValue index = json_parse(read_text(tmp / c.written));
    // The index is expected to be a JSON object with exactly two members, "version" first; the
    // second holds one item per tar member.
    ASSERT_EQ(index.members.size(), 2u);
    EXPECT_EQ(index.members[0].key, "version");
    EXPECT_EQ(index.members[1].value.items.size(), 2u);  // src/ and src/a
  }
  // A new index gets ordinary permissions and replaces an older file.
  EXPECT_EQ(fs::status(tmp / "x.json").permissions() & fs::perms::others_read,
            fs::perms::others_read);
  // Putting "old" in place and indexing again checks that an existing file at the output path is
  // replaced.
  write_file(tmp / "x.json", "old");
  ASSERT_EQ(run_zu({"index", (tmp / "backup.tar").string(), "--output",
                    (tmp / "x.json").string()})
                .exit_code,
            0);
  EXPECT_NE(read_text(tmp / "x.json"), "old");
}

TEST(IndexCommandTest, FailuresWriteNothing) {
  TempDir tmp;
  // 1024 bytes of 'g' do not form a valid tar header, so indexing is expected to fail with
  // "invalid data".
  write_file(tmp / "garbage.tar", std::string(1024, 'g'));
  write_file(tmp / "kept.json", "old index");

  RunResult r = run_zu({"index", (tmp / "missing.tar").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: " + (tmp / "missing.tar").string() + ": No such file or directory (os error 2)\n");

  r = run_zu({"index", (tmp / "garbage.tar").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: invalid data: ", 0), 0u) << r.err;
  // A failed index run must leave an existing file at the --output path untouched.
  r = run_zu({"index", (tmp / "garbage.tar").string(), "--output", (tmp / "kept.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(read_text(tmp / "kept.json"), "old index");

  // An unwritable destination: nothing is left behind in its directory.
  RunResult made = run_shell("tar -cf ok.tar garbage.tar", "", tmp.path());
  // ok.tar is a valid tar whose single member is garbage.tar, so any failure below comes from the
  // output path alone.
  ASSERT_EQ(made.exit_code, 0);
  r = run_zu({"index", (tmp / "ok.tar").string(), "--output", (tmp / "no/such/dir/x").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: " + (tmp / "no/such/dir/x").string() + ": No such file or directory (os error 2)\n");
  fs::create_directory(tmp / "dir-as-output");
  r = run_zu({"index", (tmp / "ok.tar").string(), "--output", (tmp / "dir-as-output").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");

  // Only the four names the test created may remain, proving the failed runs left no extra file in
  // the directory.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir-as-output", "garbage.tar", "kept.json", "ok.tar"}));
  EXPECT_TRUE(fs::is_empty(tmp / "dir-as-output"));
}

}  // namespace
}  // namespace zu::test
