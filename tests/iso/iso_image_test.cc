// The ISO target of `zu pack`: the volume label, the staged tree and its
// metadata files, the sort file and the contract with the image tools (run
// as scripted fakes on PATH that record what they were given), and one real
// image made with Debian's xorriso.
#include "zu/iso_image.h"

#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "test_util.h"
#include "hashing/hashing.h"
#include "zu/json.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

const char* const kTools[] = {"mkisofs", "genisoimage", "xorrisofs", "xorriso"};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A directory of fake image tools. Each records its arguments (one per
// line), appends its name to "order", keeps copies of the staging directory
// and the sort file it was given, and exits with the status it was made
// with; status "kill" makes it die by SIGKILL. It also records the mask of
// signals it inherited as ignored.
class FakeTools {
 public:
  explicit FakeTools(const fs::path& root) : bin_(root / "bin"), log_(root / "log") {
    fs::create_directories(bin_);
    fs::create_directories(log_);
  }

  void add(const std::string& name, const std::string& status) {
    std::string exit_line = status == "kill" ? "kill -9 $$" : "exit " + status;
    write_file(bin_ / name,
               "#!/bin/sh\n"
               "log='" + log_.string() + "'\n"
               "n=" + name + "\n"
               "printf '%s\\n' \"$@\" > \"$log/$n.args\"\n"
               "echo $n >> \"$log/order\"\n"
               "/bin/grep SigIgn /proc/$$/status > \"$log/$n.sigign\"\n"
               "prev=\n"
               "for a in \"$@\"; do\n"
               "  if [ \"$prev\" = -sort ]; then /bin/cp \"$a\" \"$log/$n.sort\"; fi\n"
               "  prev=$a\n"
               "done\n"
               "eval last=\\${$#}\n"
               "/bin/cp -a \"$last\" \"$log/$n.staging\"\n" +
                   exit_line + "\n");
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }

  std::string path_env() const { return "PATH=" + bin_.string(); }
  std::vector<std::string> order() const {
    return fs::exists(log_ / "order") ? lines_of(read_text(log_ / "order"))
                                      : std::vector<std::string>{};
  }
  std::vector<std::string> args(const std::string& name) const {
    return lines_of(read_text(log_ / (name + ".args")));
  }
  // True when the tool started with SIGPIPE ignored.
  bool sigpipe_ignored(const std::string& name) const {
    std::string line = read_text(log_ / (name + ".sigign"));  // "SigIgn:\t<hex>\n"
    return (std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) >> (SIGPIPE - 1)) & 1;
  }
  fs::path staging(const std::string& name) const { return log_ / (name + ".staging"); }
  std::string sort_file(const std::string& name) const {
    return read_text(log_ / (name + ".sort"));
  }

 private:
  fs::path bin_;
  fs::path log_;
};

struct IsoRun {
  TempDir tmp;
  fs::path scratch;  // TMPDIR of the run; must be empty afterwards
  FakeTools tools;
  IsoRun() : scratch(tmp / "scratch"), tools(tmp.path()) { fs::create_directories(scratch); }

  RunResult pack(const fs::path& input, const std::string& output) {
    return run_zu({"pack", input.string(), output},
                  "", {tools.path_env(), "TMPDIR=" + scratch.string()});
  }
};

TEST(IsoImageTest, VolumeLabel) {
  const std::pair<std::string, std::string> cases[] = {
      {"my photos.rev2", "MY_PHOTOS_REV2"},
      {"/data/\xc3\x89t\xc3\xa9 2024", "T_2024"},
      {"\xc3\xa9\xc3\xa0\xc3\xbc", "ZUISO"},
      {std::string(40, 'a'), std::string(32, 'A')},
      {"a\tb\nc\fd\re-f_g!h,\x0bi", "A_B_C_D_E-F_GHI"},
      {"photos/", "PHOTOS"},
      {"photos/.", "PHOTOS"},
      {".", "ZUISO"},
      {"/", "ZUISO"},
      {"x/..", "ZUISO"},
      {"bad\xff", "ZUISO"},
  };
  for (const auto& [input, label] : cases) EXPECT_EQ(iso_volume_label(input), label) << input;
}

TEST(IsoImageTest, ToolsAreTriedInOrderWithTheirArgumentsUntilOneSucceeds) {
  IsoRun run;
  write_file(run.tmp / "my photos/a.txt", "a");
  run.tools.add("mkisofs", "1");
  run.tools.add("genisoimage", "kill");
  run.tools.add("xorrisofs", "0");
  run.tools.add("xorriso", "0");
  const fs::path out = run.tmp / "out.iso";
  RunResult r = run.pack(run.tmp / "my photos", out.string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote ISO " + out.string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run.tools.order(), (std::vector<std::string>{"mkisofs", "genisoimage", "xorrisofs"}));
  // zu itself ignores SIGPIPE; its tools get the default disposition.
  EXPECT_FALSE(run.tools.sigpipe_ignored("mkisofs"));

  std::vector<std::string> args = run.tools.args("xorrisofs");
  ASSERT_EQ(args.size(), 8u);
  // Every tool got the same sort file, label, output and staging directory.
  EXPECT_EQ(run.tools.args("mkisofs"), args);
  EXPECT_EQ(args[0], "-quiet");
  EXPECT_EQ(args[1], "-sort");
  EXPECT_EQ(fs::path(args[2]).parent_path(), run.scratch);
  EXPECT_EQ((std::vector<std::string>{args[3], args[4], args[5]}),
            (std::vector<std::string>{"-V", "MY_PHOTOS", "-o"}));
  EXPECT_EQ(args[6], out.string());
  EXPECT_EQ(fs::path(args[7]).parent_path(), run.scratch);
  // The staging directory and the sort file are gone.
  EXPECT_TRUE(fs::is_empty(run.scratch));
}

TEST(IsoImageTest, OnlyXorrisoInstalledRunsInMkisofsMode) {
  IsoRun run;
  fs::create_directories(run.tmp / "in");
  run.tools.add("xorriso", "0");
  RunResult r = run.pack(run.tmp / "in", "in.iso");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> args = run.tools.args("xorriso");
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 4)),
            (std::vector<std::string>{"-as", "mkisofs", "-quiet", "-sort"}));
  EXPECT_EQ((std::vector<std::string>(args.begin() + 5, args.end() - 1)),
            (std::vector<std::string>{"-V", "IN", "-o", "in.iso"}));

  // An empty input: empty entry lists and a sort file of three lines.
  const std::string staging = args[9];
  fs::path copy = run.tools.staging("xorriso");
  EXPECT_EQ(read_text(copy / "index.idx"), "{\n  \"entries\": []\n}");
  EXPECT_EQ(read_text(copy / "iso-manifest.json"), "{\n  \"entries\": []\n}");
  EXPECT_EQ(run.tools.sort_file("xorriso"), "12 " + staging + "/index.idx\n11 " + staging +
                                                "/iso-manifest.json\n10 " + staging + "\n");
  EXPECT_TRUE(fs::is_empty(run.scratch));
}

TEST(IsoImageTest, StagedTreeAndMetadataFiles) {
  IsoRun run;
  const fs::path in = run.tmp / "in";
  write_file(in / "a.txt", "alpha");
  write_file(in / "sub/deep/b.bin", std::string(70000, 'b'));
  fs::create_directories(in / "empty");
  fs::create_symlink("a.txt", in / "link");
  ASSERT_EQ(::mkfifo((in / "fifo").c_str(), 0600), 0);
  fs::permissions(in / "sub/deep/b.bin", fs::perms(0750));
  run.tools.add("mkisofs", "0");
  RunResult r = run.pack(in, (run.tmp / "x.iso").string());
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const fs::path copy = run.tools.staging("mkisofs");
  EXPECT_EQ(read_text(copy / "a.txt"), "alpha");
  EXPECT_EQ(read_text(copy / "sub/deep/b.bin"), std::string(70000, 'b'));
  EXPECT_EQ(fs::status(copy / "sub/deep/b.bin").permissions(), fs::perms(0750));
  EXPECT_TRUE(fs::is_directory(copy / "empty"));
  EXPECT_EQ(fs::read_symlink(copy / "link"), "a.txt");
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "fifo")));

  // index.idx: every entry but the root, with its own metadata.
  JsonValue index = json_parse(read_text(copy / "index.idx"));
  std::vector<std::string> paths;
  for (const JsonValue& e : index.members.at(0).value.items) {
    ASSERT_EQ(e.members.size(), 4u);
    const std::string& rel = e.members[0].value.text;
    paths.push_back(rel);
    struct stat st {};
    ASSERT_EQ(::lstat((in / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(e.members[1].key, "size");
    EXPECT_EQ(json_u64(e.members[1].value), static_cast<uint64_t>(st.st_size)) << rel;
    EXPECT_EQ(json_u32(e.members[2].value), st.st_mode) << rel;
    EXPECT_EQ(json_u64(e.members[3].value), static_cast<uint64_t>(st.st_mtime)) << rel;
  }
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a.txt", "empty", "fifo", "link", "sub", "sub/deep",
                                              "sub/deep/b.bin"}));
  EXPECT_LT(std::find(paths.begin(), paths.end(), "sub/deep"),
            std::find(paths.begin(), paths.end(), "sub/deep/b.bin"));

  // iso-manifest.json: files and links (digest through the link); the FIFO
  // is not in the image and is not read.
  JsonValue manifest = json_parse(read_text(copy / "iso-manifest.json"));
  std::map<std::string, std::string> digests;
  for (const JsonValue& e : manifest.members.at(0).value.items) {
    ASSERT_EQ(e.members.size(), 5u);
    EXPECT_EQ(e.members[4].key, "sha512");
    digests[e.members[0].value.text] = e.members[4].value.text;
  }
  EXPECT_EQ(digests, (std::map<std::string, std::string>{
                         {"a.txt", sha512_hex(std::string_view("alpha"))},
                         {"link", sha512_hex(std::string_view("alpha"))},
                         {"sub/deep/b.bin", sha512_hex(std::string(70000, 'b'))}}));

  // The sort file: the metadata files, then the staging tree in walk order.
  const std::string staging = run.tools.args("mkisofs").back();
  std::vector<std::string> sort = lines_of(run.tools.sort_file("mkisofs"));
  ASSERT_EQ(sort.size(), 2u + 1u + 6u);  // the FIFO was not staged
  EXPECT_EQ(sort[0], "12 " + staging + "/index.idx");
  EXPECT_EQ(sort[1], "11 " + staging + "/iso-manifest.json");
  EXPECT_EQ(sort[2], "10 " + staging);
  std::vector<std::string> staged(sort.begin() + 3, sort.end());
  std::sort(staged.begin(), staged.end());
  std::vector<std::string> expected;
  for (const char* rel : {"a.txt", "empty", "link", "sub", "sub/deep", "sub/deep/b.bin"})
    expected.push_back("10 " + staging + "/" + rel);
  EXPECT_EQ(staged, expected);
  EXPECT_TRUE(fs::is_empty(run.scratch));
}

TEST(IsoImageTest, FailuresReportAndCleanUp) {
  IsoRun run;
  write_file(run.tmp / "notes.md", "x");
  write_file(run.tmp / "in/a", "a");
  write_file(run.tmp / "outside.txt", "precious");

  RunResult r = run.pack(run.tmp / "missing", "m.iso");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: input path does not exist: " + (run.tmp / "missing").string() + "\n");
  r = run.pack(run.tmp / "notes.md", "out.iso");
  EXPECT_EQ(r.err, "Error: iso target requires a directory input\n");

  // No tool at all, then every tool installed but failing.
  const std::string none =
      "Error: no mkisofs-compatible tool found (mkisofs/genisoimage/xorrisofs/xorriso)\n";
  r = run.pack(run.tmp / "in", "out.iso");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, none);
  for (const char* tool : kTools) run.tools.add(tool, "3");
  r = run.pack(run.tmp / "in", "out.iso");
  EXPECT_EQ(r.err, none);
  EXPECT_EQ(run.tools.order(), std::vector<std::string>(std::begin(kTools), std::end(kTools)));
  EXPECT_TRUE(fs::is_empty(run.scratch));

  // A name the image reserves, taken in the input by a link pointing
  // outside: refused, and nothing is written through the link.
  fs::create_symlink(run.tmp / "outside.txt", run.tmp / "in/index.idx");
  r = run.pack(run.tmp / "in", "out.iso");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("index.idx"), std::string::npos) << r.err;
  EXPECT_EQ(read_text(run.tmp / "outside.txt"), "precious");
  fs::remove(run.tmp / "in/index.idx");

  // A link whose target cannot be read fails the manifest step.
  fs::create_symlink("nowhere", run.tmp / "in/dangling");
  r = run.pack(run.tmp / "in", "out.iso");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: io error: No such file or directory (os error 2)\n");
  EXPECT_TRUE(fs::is_empty(run.scratch));
  EXPECT_EQ(run.tools.order().size(), 4u);  // no tool ran again
}

TEST(IsoImageTest, StagingInsideTheInputIsLeftOut) {
  IsoRun run;
  // The temporary directory lies inside the tree being imaged.
  const fs::path in = run.tmp / "tree";
  write_file(in / "a", "a");
  fs::create_directories(in / "tmp");
  run.tools.add("mkisofs", "0");
  RunResult r = run_zu({"pack", in.string(), (run.tmp / "t.iso").string()}, "",
                       {run.tools.path_env(), "TMPDIR=" + (in / "tmp").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  fs::path copy = run.tools.staging("mkisofs");
  EXPECT_TRUE(fs::is_empty(copy / "tmp"));
  JsonValue index = json_parse(read_text(copy / "index.idx"));
  EXPECT_EQ(index.members.at(0).value.items.size(), 2u);  // "a" and "tmp"
  EXPECT_TRUE(fs::is_empty(in / "tmp"));
}

// Debian's xorriso (reached through the default search path, PATH unset):
// the image holds the input files and the two metadata files at its root.
TEST(IsoImageTest, RealImageWithXorriso) {
  if (run_shell("command -v xorriso && command -v osirrox").exit_code != 0)
    GTEST_SKIP() << "xorriso is not installed";
  TempDir tmp;
  write_file(tmp / "photos/a.jpg", "jpeg bytes");
  write_file(tmp / "photos/sub/b.jpg", "more jpeg bytes");
  const fs::path out = tmp / "photos.iso";
  RunResult r = run_zu({"pack", (tmp / "photos").string(), out.string()}, "",
                       {"-PATH", "TMPDIR=" + tmp.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote ISO " + out.string() + "\n");

  RunResult ls = run_shell("xorriso -indev '" + out.string() + "' -pvd_info -find / 2>/dev/null");
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  for (const char* name : {"'/a.jpg'", "'/sub/b.jpg'", "'/index.idx'", "'/iso-manifest.json'"})
    EXPECT_NE(ls.out.find(name), std::string::npos) << name << "\n" << ls.out;
  EXPECT_NE(ls.out.find("Volume Id    : PHOTOS"), std::string::npos) << ls.out;

  RunResult x = run_shell("osirrox -indev '" + out.string() + "' -extract / '" +
                          (tmp / "x").string() + "' 2>/dev/null");
  ASSERT_EQ(x.exit_code, 0) << x.err;
  EXPECT_EQ(read_text(tmp / "x/sub/b.jpg"), "more jpeg bytes");
  JsonValue manifest = json_parse(read_text(tmp / "x/iso-manifest.json"));
  for (const JsonValue& e : manifest.members.at(0).value.items)
    EXPECT_EQ(e.members[4].value.text, sha512_file_hex(tmp / "x" / e.members[0].value.text));
  // Only the image and its extracted copy remain in the temporary directory.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"photos", "photos.iso", "x"}));
}

}  // namespace
}  // namespace zu::test
