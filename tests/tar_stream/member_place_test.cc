// Where member names land below the destination: what extraction writes
// for each name, and the name helpers the other readers of names use.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tar_fixture.h"
#include "zu/extract.h"

namespace zu {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::raw;
using test::TempDir;

// Every regular file below `root`, as paths relative to it.
std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  return out;
}

TEST(MemberPlaceTest, NamesLandBelowTheDestinationOrNowhere) {
  // The 200-byte leaf alone is longer than the 100-byte ustar name field, so this 351-byte name
  // can only reach the reader through a GNU long-name record or a PAX path record.
  const std::string long_dir(150, 'd'), long_leaf(200, 'f');
  const std::string long_name = long_dir + "/" + long_leaf;
  enum class Form { Header, GnuLongName, PaxPath };
  struct Case {
    std::string name;
    Form form;
    // A nullopt expectation means the member is written nowhere, neither under dest nor beside it.
    std::optional<std::string> lands;         // ordinary extraction
    std::optional<std::string> lands_sparse;  // with sparse writing
  };
  const std::vector<Case> cases = {
      {"a/b", Form::Header, "a/b", "a/b"},
      {"./a/./b", Form::Header, "a/b", "a/b"},
      {"a//b", Form::Header, "a/b", "a/b"},
      // Absolute names are taken below the destination, except by sparse
      // writing, which leaves them out.
      {"/abs/f", Form::Header, "abs/f", std::nullopt},
      {"//abs//f", Form::Header, "abs/f", std::nullopt},
      {"../f", Form::Header, std::nullopt, std::nullopt},
      {"a/../f", Form::Header, std::nullopt, std::nullopt},
      {"a/b/../../f", Form::Header, std::nullopt, std::nullopt},
      {"/../f", Form::Header, std::nullopt, std::nullopt},
      {".", Form::Header, std::nullopt, std::nullopt},
      {"./", Form::Header, std::nullopt, std::nullopt},
      {"/", Form::Header, std::nullopt, std::nullopt},
      {"", Form::Header, std::nullopt, std::nullopt},
      {long_name, Form::GnuLongName, long_name, long_name},
      {long_name, Form::PaxPath, long_name, long_name},
      {"../" + long_name, Form::GnuLongName, std::nullopt, std::nullopt},
      {"/" + long_name, Form::PaxPath, long_name, std::nullopt},
  };
  // n numbers a fresh box for each extraction, two per case (ordinary and sparse), so no
  // extraction sees another's files.
  TempDir work;
  int n = 0;
  for (const Case& c : cases) {
    Bytes tar;
    // The GNU long-name form is a member typed 'L' named ././@LongLink whose data is the name plus
    // a trailing NUL; the member header that follows carries only "short".
    if (c.form == Form::GnuLongName) test::append_raw(tar, raw("././@LongLink", 'L', c.name + '\0'));
    if (c.form == Form::PaxPath) test::append_pax(tar, {{"path", c.name}});
    // In the long-name forms the header name is "short", and no expectation ever lists "short", so
    // a reader that ignored the preceding record would fail the case.
    test::append_raw(tar, raw(c.form == Form::Header ? c.name : "short", '0', "x"));
    test::end_archive(tar);
    for (bool sparse : {false, true}) {
      SCOPED_TRACE((c.name.size() > 40 ? c.name.substr(0, 40) + "..." : c.name) +
                   (sparse ? " (sparse writing)" : ""));
      const fs::path box = work / ("box" + std::to_string(n++));
      const fs::path dest = box / "dest";
      UnpackOptions options;
      options.sparse = sparse;
      extract_tar_stream(tar, dest, options);
      // Each case expects at most one file, so the unspecified order of
      // recursive_directory_iterator cannot affect the comparison.
      const std::optional<std::string>& want = sparse ? c.lands_sparse : c.lands;
      EXPECT_EQ(files_below(dest), want ? std::vector<std::string>{*want} : std::vector<std::string>{});
      // Nothing beside the destination either.
      EXPECT_EQ(files_below(box).size(), want ? 1u : 0u);
    }
  }
}

// Unlike extraction, safe_join refuses absolute names instead of taking them below the directory.
// It drops "." components, empty components and a trailing slash.
TEST(MemberPlaceTest, SafeJoinAndStripLeadingComponents) {
  const fs::path d = "/dest";
  const std::pair<const char*, std::optional<fs::path>> joins[] = {
      {"a/b", fs::path("/dest/a/b")},
      {"./a/./b/", fs::path("/dest/a/b")},
      {"a//b", fs::path("/dest/a/b")},
      {"/etc/x", std::nullopt},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : joins) EXPECT_EQ(safe_join(d, name), want) << name;

  // Empty and "." components are not counted. For example, "/a//b/c" with 1 keeps b and c, giving
  // "b/c". When no component is left, as with "photos/" and 1, the result is nullopt. A count of 0
  // returns the name unchanged, slashes and all.
  const std::tuple<const char*, uint64_t, std::optional<std::string>> strips[] = {
      {"photos/a.jpg", 1, "a.jpg"}, {"photos", 1, std::nullopt}, {"photos/", 1, std::nullopt},
      {"/a//b/c", 1, "b/c"},        {"a/b/c", 2, "c"},           {"a/b/c", 3, std::nullopt},
      {"./a/b", 1, "a/b"},          {"/x//y", 0, "/x//y"},
  };
  for (const auto& [name, n, want] : strips)
    EXPECT_EQ(strip_leading_components(name, n), want) << name << " " << n;
}

}  // namespace
}  // namespace zu
