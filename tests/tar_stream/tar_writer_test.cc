// The tar stream writer: walk order and naming, member types, inventory,
// dedupe, exclusion, sparse files, extended attributes, and streams that GNU
// tar lists and extracts back to the same tree.
#include "zu/tar_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "zu/error.h"
#include "zu/file_util.h"

namespace zu {
namespace {

namespace fs = std::filesystem;
using test::run_shell;
using test::TempDir;
using test::write_file;

// A member as read back from a stream: where its first block lies (its PAX
// header when it has one), its header and the PAX data before it.
struct ReadMember {
  uint64_t offset = 0;
  uint64_t end = 0;  // end of the padded data
  TarBlock header{};
  std::string name;
  char type = 0;
  uint64_t size = 0;
  std::string link;
  std::string pax;
};

std::vector<ReadMember> read_members(const std::vector<uint8_t>& s) {
  std::vector<ReadMember> out;
  uint64_t off = 0;
  ReadMember cur;
  std::string long_name, long_link;
  bool pending = false;
  while (off + 512 <= s.size()) {
    TarBlock h;
    std::copy_n(s.begin() + static_cast<long>(off), 512, h.begin());
    if (std::all_of(h.begin(), h.end(), [](uint8_t b) { return b == 0; })) break;
    EXPECT_TRUE(checksum_valid(h)) << "at " << off;
    uint64_t size = get_numeric(h, kTarSize).value_or(0);
    uint64_t data = off + 512;
    if (!pending) {
      cur = ReadMember();
      cur.offset = off;
    }
    // GNU long-name ('L') and long-link ('K') records hold the text and a NUL.
    auto record_text = [&] {
      return std::string(s.begin() + static_cast<long>(data),
                         s.begin() + static_cast<long>(data + size - 1));
    };
    if (get_type(h) == kTarTypePax) {
      cur.pax.assign(s.begin() + static_cast<long>(data), s.begin() + static_cast<long>(data + size));
      pending = true;
    } else if (get_type(h) == 'L' || get_type(h) == 'K') {
      (get_type(h) == 'L' ? long_name : long_link) = record_text();
      pending = true;
    } else {
      cur.header = h;
      cur.name = long_name.empty() ? get_text(h, kTarName) : long_name;
      cur.type = get_type(h);
      cur.size = size;
      cur.link = long_link.empty() ? get_text(h, kTarLinkname) : long_link;
      long_name.clear();
      long_link.clear();
      cur.end = data + up512(size);
      out.push_back(cur);
      pending = false;
    }
    off = data + up512(size);
  }
  return out;
}

struct Written {
  std::vector<uint8_t> bytes;
  TarStreamResult result;
  std::vector<ReadMember> members;
  std::string err;  // standard error during the call
};

Written write_stream(const std::vector<TarRoot>& roots, TarStreamOptions options) {
  Written w;
  options.collect_inventory = true;
  VectorSink sink(w.bytes);
  testing::internal::CaptureStderr();
  try {
    w.result = write_tar_stream(roots, sink, options);
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  w.err = testing::internal::GetCapturedStderr();
  w.members = read_members(w.bytes);
  return w;
}

// Inventory invariants, and agreement of each entry with the member read back.
void check_inventory(const Written& w) {
  ASSERT_TRUE(w.result.inventory.has_value());
  const auto& inv = *w.result.inventory;
  ASSERT_EQ(inv.size(), w.members.size());
  uint64_t expected_offset = 0;
  for (size_t i = 0; i < inv.size(); ++i) {
    EXPECT_EQ(inv[i].tar_offset, expected_offset) << inv[i].path;
    EXPECT_EQ(inv[i].tar_span % 512, 0u);
    EXPECT_GE(inv[i].tar_span, 512u);
    EXPECT_EQ(inv[i].path, w.members[i].name);
    EXPECT_EQ(inv[i].tar_offset, w.members[i].offset);
    EXPECT_EQ(inv[i].tar_offset + inv[i].tar_span, w.members[i].end) << inv[i].path;
    expected_offset += inv[i].tar_span;
  }
  EXPECT_EQ(w.result.total_bytes, expected_offset + 1024);
  EXPECT_EQ(w.result.total_bytes, w.bytes.size());
  EXPECT_TRUE(std::all_of(w.bytes.end() - 1024, w.bytes.end(), [](uint8_t b) { return b == 0; }));
}

const ReadMember* find(const Written& w, const std::string& name) {
  for (const auto& m : w.members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

const InventoryEntry* find_entry(const Written& w, const std::string& name) {
  for (const auto& e : *w.result.inventory) {
    if (e.path == name) return &e;
  }
  return nullptr;
}

size_t position(const Written& w, const std::string& name) {
  for (size_t i = 0; i < w.members.size(); ++i) {
    if (w.members[i].name == name) return i;
  }
  ADD_FAILURE() << "no member " << name;
  return 0;
}

TEST(Glob, MatchTable) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.tmp", "docs/a/b.tmp", true},   {"*.tmp", "docs/a/b.tmpx", false},
      {"*/cache", "root/cache", true},   {"*/cache", "root/cache/x", false},
      {"a?c", "abc", true},              {"a?c", "ac", false},
      {"?", "\xC3\xA9", true},           {"??", "\xC3\xA9", false},
      {"", "", true},                    {"", "a", false},
      {"*", "", true},                   {"a**", "a", true},
      {"a*b*c", "aXbYbZc", true},        {"a*b*c", "aXbYbZ", false},
      {"*ab", "aab", true},              {"a*b", "a*b", true},
      {"x", "X", false},                 {"*x", "yyyy", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
  EXPECT_TRUE(is_excluded("r/a.o", {"*.c", "*.o"}));
  EXPECT_FALSE(is_excluded("r/a.h", {"*.c", "*.o"}));
  EXPECT_FALSE(is_excluded("r/a.h", {}));
}

// Regions written as [start, end) pairs, as a file's data runs are read.
std::vector<SparseRegion> runs(std::initializer_list<std::pair<uint64_t, uint64_t>> pairs) {
  std::vector<SparseRegion> out;
  for (const auto& [start, end] : pairs) out.push_back({start, end - start});
  return out;
}

TEST(SparseRegions, MergeClosesSmallestGapsFirst) {
  // Gaps 4096, 8192, 4096, 65536: the two 4096 gaps close, first one first.
  std::vector<SparseRegion> five =
      runs({{0, 1000}, {5096, 6000}, {14192, 15000}, {19096, 20000}, {85536, 90000}});
  EXPECT_EQ(merge_data_regions(five), runs({{0, 6000}, {14192, 20000}, {85536, 90000}}));
  // Equal gaps: the earlier pair merges first, so the last equal gap stays.
  std::vector<SparseRegion> equal = runs({{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}});
  EXPECT_EQ(merge_data_regions(equal), runs({{0, 5}, {6, 7}, {8, 9}}));
  std::vector<SparseRegion> three = runs({{0, 1}, {5, 6}, {7, 8}});
  EXPECT_EQ(merge_data_regions(three), three);

  // Against merging one pair at a time as described: smallest gap, first on
  // a tie.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<SparseRegion> regions;
    uint64_t pos = 0;
    size_t n = 4 + rng() % 12;
    for (size_t i = 0; i < n; ++i) {
      pos += 1 + rng() % 4;  // small gaps, many ties
      regions.push_back({pos, 1 + rng() % 3});
      pos = regions.back().end();
    }
    std::vector<SparseRegion> slow = regions;
    while (slow.size() > 3) {
      size_t best = 0;
      for (size_t i = 1; i + 1 < slow.size(); ++i) {
        if (slow[i + 1].offset - slow[i].end() < slow[best + 1].offset - slow[best].end()) best = i;
      }
      slow[best].length = slow[best + 1].end() - slow[best].offset;
      slow.erase(slow.begin() + static_cast<long>(best) + 1);
    }
    ASSERT_EQ(merge_data_regions(regions), slow) << "round " << round;
  }
}

TEST(Roots, MemberNamesOfInputsAndListLines) {
  const std::pair<const char*, const char*> names[] = {
      {"photos", "photos"}, {"/a/b/photos/", "photos"}, {"photos/.", "photos"},
      {".", "data"},        {"/", "data"},              {"a/..", "data"},
      {"a/\xFF", "data"},   {"./x", "x"},
  };
  for (auto [input, name] : names) EXPECT_EQ(root_member_name(input), name) << input;

  auto roots = roots_from_list("./a/b/\n\n   \n  /abs/dir/ \r\n.//x\nplain");
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0].path, fs::path("./a/b/"));
  EXPECT_EQ(roots[0].name, "a/b");
  EXPECT_EQ(roots[1].path, fs::path("/abs/dir/"));
  EXPECT_EQ(roots[1].name, "abs/dir");
  EXPECT_EQ(roots[2].name, "x");
  EXPECT_EQ(roots[3].path, fs::path("plain"));
  EXPECT_EQ(roots[3].name, "plain");
}

// List roots whose members can come out under one name, as extraction
// places names, are marked; others are not.
TEST(Roots, ListRootsThatShareNamesAreMarked) {
  struct Case {
    const char* list;
    std::vector<bool> shared;
  };
  const Case cases[] = {
      {"a\nb\n", {false, false}},
      {"/w/x\nw/x\n", {true, true}},
      {"d//x\n./d/./x\nd/y\n", {true, true, false}},
      {"a\na/x\nab\n", {true, true, false}},
      {"a/b/c\nq\na\n", {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<bool> got;
    for (const TarRoot& r : roots_from_list(c.list)) got.push_back(r.shared_names);
    EXPECT_EQ(got, c.shared);
  }
}

TEST(TarWriter, WalkOrderTypesAndInventory) {
  TempDir dir;
  fs::path root = dir / "photos";
  write_file(root / "a.jpg", "A");
  write_file(root / "sub/b.jpg", std::string(5000, 'b'));
  write_file(root / "sub/deeper/c.txt", "ccc");
  fs::create_symlink("sub/b.jpg", root / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((root / "a.jpg").c_str(), 0640), 0);

  Written w = write_stream({{root, "photos"}}, {});
  check_inventory(w);
  ASSERT_EQ(w.members.size(), 8u);
  EXPECT_EQ(w.members[0].name, "photos");
  EXPECT_LT(position(w, "photos/sub"), position(w, "photos/sub/b.jpg"));
  EXPECT_LT(position(w, "photos/sub"), position(w, "photos/sub/deeper"));
  EXPECT_LT(position(w, "photos/sub/deeper"), position(w, "photos/sub/deeper/c.txt"));

  const auto* d = find(w, "photos/sub");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, '5');
  EXPECT_EQ(find_entry(w, "photos/sub")->tar_span, 512u);
  EXPECT_EQ(find_entry(w, "photos/sub")->size, 0u);

  const auto* a = find(w, "photos/a.jpg");
  EXPECT_EQ(a->type, '0');
  EXPECT_EQ(get_numeric(a->header, kTarMode), 0100640u);
  EXPECT_EQ(get_text(a->header, kTarUname), "");
  EXPECT_EQ(get_numeric(a->header, kTarDevMajor), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat((root / "a.jpg").c_str(), &st), 0);
  EXPECT_EQ(get_numeric(a->header, kTarMtime), static_cast<uint64_t>(st.st_mtime));
  const auto* ae = find_entry(w, "photos/a.jpg");
  EXPECT_EQ(ae->tar_span, 1024u);
  EXPECT_EQ(ae->size, 1u);
  EXPECT_EQ(ae->mode, 0100640u);
  EXPECT_EQ(ae->modified_unix, st.st_mtime);

  EXPECT_EQ(find(w, "photos/link")->type, '2');
  EXPECT_EQ(find(w, "photos/link")->link, "sub/b.jpg");
  EXPECT_EQ(find(w, "photos/fifo")->type, '6');
  EXPECT_EQ(find_entry(w, "photos/fifo")->mode, S_IFIFO | 0640u);
  EXPECT_EQ(find(w, "photos/sub/b.jpg")->size, 5000u);
  EXPECT_EQ(w.err, "");
}

TEST(TarWriter, InvalidUtf8InNamesIsReplaced) {
  TempDir dir;
  write_file(dir / "r" / "bad\xFFname", "x");
  Written w = write_stream({{dir / "r", "r"}}, {});
  ASSERT_EQ(w.members.size(), 2u);
  EXPECT_EQ(w.members[1].name, "r/bad\xEF\xBF\xBDname");
  EXPECT_EQ(w.result.inventory->back().path, "r/bad\xEF\xBF\xBDname");
}

TEST(TarWriter, EmptyRootListGivesTwoZeroBlocks) {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  TarStreamResult r = write_tar_stream({}, sink, {});
  EXPECT_EQ(r.total_bytes, 1024u);
  EXPECT_FALSE(r.inventory.has_value());
  EXPECT_EQ(out, std::vector<uint8_t>(1024, 0));
}

TEST(TarWriter, DedupeStoresLaterCopiesAsHardLinks) {
  TempDir dir;
  fs::path root = dir / "r";
  write_file(root / "one", std::string(5000, 'x'));
  write_file(root / "two", std::string(5000, 'x'));
  write_file(root / "other", std::string(5000, 'y'));
  write_file(root / "e1", "");
  write_file(root / "e2", "");
  fs::create_hard_link(root / "other", root / "other-link");

  TarStreamOptions opts;
  opts.dedupe = true;
  Written w = write_stream({{root, "r"}}, opts);
  check_inventory(w);
  // Of each content the first member in the stream is stored whole.
  for (auto [a, b] : {std::pair{"one", "two"}, {"other", "other-link"}}) {
    std::string first = "r/" + std::string(a), second = "r/" + std::string(b);
    if (position(w, first) > position(w, second)) std::swap(first, second);
    const auto* whole = find(w, first);
    const auto* link = find(w, second);
    EXPECT_EQ(whole->type, '0');
    EXPECT_EQ(link->type, '1');
    EXPECT_EQ(link->size, 0u);
    EXPECT_EQ(link->link, first);
    EXPECT_EQ(find_entry(w, second)->size, find_entry(w, first)->size);
    EXPECT_EQ(find_entry(w, second)->tar_span, 512u);
  }
  EXPECT_EQ(find_entry(w, find(w, "r/one")->type == '1' ? "r/one" : "r/two")->size, 5000u);
  // Empty files are stored as they are: a link would save nothing.
  EXPECT_EQ(find(w, "r/e1")->type, '0');
  EXPECT_EQ(find(w, "r/e2")->type, '0');
  // Copies of the same content are listed; the link to the same inode is not.
  const std::string later_one = position(w, "r/one") > position(w, "r/two") ? "r/one" : "r/two";
  EXPECT_EQ(w.result.copies, std::vector<std::string>{later_one});

  // A real link goes to the inode's first name even where an earlier file
  // of the same content was stored: that one is a copy, the link is not.
  write_file(dir / "s/a", "same");
  write_file(dir / "s/b", "same");
  fs::create_hard_link(dir / "s/b", dir / "s/c");
  Written linked = write_stream({{dir / "s/a", "a"}, {dir / "s/b", "b"}, {dir / "s/c", "c"}}, opts);
  ASSERT_EQ(linked.members.size(), 3u);
  EXPECT_EQ(linked.members[1].link, "a");
  EXPECT_EQ(linked.members[2].link, "b");
  EXPECT_EQ(linked.result.copies, std::vector<std::string>{"b"});

  // A file is digested only once another of its size comes along; content
  // met earlier is still found, and the first of it is the one linked to.
  Written order = write_stream(
      {{root / "other", "a"}, {root / "one", "b"}, {root / "two", "c"}, {root / "one", "d"}}, opts);
  ASSERT_EQ(order.members.size(), 4u);
  EXPECT_EQ(order.members[1].type, '0');
  EXPECT_EQ(order.members[2].type, '1');
  EXPECT_EQ(order.members[2].link, "b");
  EXPECT_EQ(order.members[3].link, "b");

  // Large files of one size: only a whole match is linked, whether their
  // first 64 KiB differ or not.
  const std::string head(65536, 'h');
  write_file(dir / "big/a", head + "tail-1");
  write_file(dir / "big/b", std::string(65536, 'x') + "tail-1");
  write_file(dir / "big/c", head + "tail-2");
  write_file(dir / "big/d", head + "tail-1");
  Written big = write_stream({{dir / "big/a", "a"}, {dir / "big/b", "b"}, {dir / "big/c", "c"},
                              {dir / "big/d", "d"}, {dir / "big/b", "e"}},
                             opts);
  ASSERT_EQ(big.members.size(), 5u);
  for (size_t i : {0, 1, 2}) EXPECT_EQ(big.members[i].type, '0') << big.members[i].name;
  EXPECT_EQ(big.members[3].type, '1');
  EXPECT_EQ(big.members[3].link, "a");
  EXPECT_EQ(big.members[4].link, "b");

  // The same file listed twice under one name is stored whole both times,
  // never as a link to itself.
  for (const char* file : {"one", "other"}) {  // "other" has a second link
    Written twice = write_stream({{root / file, "n"}, {root / file, "n"}}, opts);
    ASSERT_EQ(twice.members.size(), 2u);
    EXPECT_EQ(twice.members[1].type, '0') << file;
  }

  // Without dedupe every file is stored whole.
  Written plain = write_stream({{root, "r"}}, {});
  for (const auto& m : plain.members) EXPECT_NE(m.type, '1') << m.name;
}

TEST(TarWriter, ExcludedDirectoryIsNotEnteredOrPrinted) {
  TempDir dir;
  fs::path root = dir / "root";
  write_file(root / "cache/big", "x");
  write_file(root / "cache/sub/deep", "x");
  write_file(root / "keep/cache.txt", "x");
  write_file(root / "keep/a.tmp", "x");

  TarStreamOptions opts;
  opts.exclude = {"*/cache", "*.tmp"};
  opts.verbose = true;
  Written w = write_stream({{root, "root"}}, opts);
  check_inventory(w);
  std::vector<std::string> names;
  for (const auto& m : w.members) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"root", "root/keep", "root/keep/cache.txt"}));
  EXPECT_EQ(w.err.find("cache/"), std::string::npos) << w.err;
  EXPECT_NE(w.err.find("root/keep/cache.txt\n"), std::string::npos) << w.err;
  EXPECT_EQ(std::count(w.err.begin(), w.err.end(), '\n'), 3);
}

// What a walk passes over (an update's members that are not newer) is left
// out as if it were not there, while the directories among it are still
// walked: links to it and copies of its content are stored whole.
TEST(TarWriter, PassedOverMembersAreLeftOutButTheirDirectoriesWalked) {
  TempDir dir;
  const fs::path root = dir / "r";
  write_file(root / "d/old", "old");
  write_file(root / "d/new", "new");
  write_file(root / "c1", "same content");
  write_file(root / "c2", "same content");
  write_file(root / "x", "linked");
  fs::create_hard_link(root / "x", root / "x-link");
  const std::vector<std::string> passed = {"r", "r/d", "r/d/old", "r/c1", "r/x"};

  TarStreamOptions opts;
  opts.dedupe = true;
  std::vector<std::string> asked;
  opts.pass_over = [&](const std::string& name, const struct stat& st) {
    asked.push_back(name + (S_ISDIR(st.st_mode) ? "/" : ""));
    return std::find(passed.begin(), passed.end(), name) != passed.end();
  };
  const std::vector<TarRoot> roots = {{root, "r"}};
  Written w = write_stream(roots, opts);
  check_inventory(w);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"r/", "r/c1", "r/c2", "r/d/", "r/d/new", "r/d/old", "r/x",
                                             "r/x-link"}));
  std::vector<std::string> names;
  for (const auto& m : w.members) {
    names.push_back(m.name);
    EXPECT_EQ(m.type, '0') << m.name;  // neither a link nor a copy of what was passed over
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"r/c2", "r/d/new", "r/x-link"}));
  EXPECT_EQ(find(w, "r/x-link")->size, 6u);
  EXPECT_EQ(w.result.copies, std::vector<std::string>{});
  EXPECT_EQ(estimate_stream_size(RootList(roots), {}, opts.pass_over), w.result.total_bytes);
}

// Two names that hold U+FFFD can be one member name for two files (names
// on disk that are no UTF-8 come out alike), so such a name is never what a
// link or a copy points to: r/c below would extract to the later r/p\uFFFD.
// Where the first name is left out (an update passes over it), the next
// one would otherwise be the target; where it is there, r/c links to it.
TEST(TarWriter, LinksAndCopiesNeverPointToNamesMadeValid) {
  TempDir dir;
  const std::string made_valid = "r/p\xEF\xBF\xBD";
  for (const bool hard_link : {true, false}) {
    for (const bool first_passed_over : {true, false}) {
      SCOPED_TRACE(std::string(hard_link ? "hard link" : "copy") + (first_passed_over ? ", first passed over" : ""));
      const fs::path d = dir / (std::string(hard_link ? "l" : "c") + (first_passed_over ? "p" : ""));
      write_file(d / "a", "content X");
      write_file(d / "y", "content Y");
      if (hard_link) {
        fs::create_hard_link(d / "a", d / "p");
        fs::create_hard_link(d / "a", d / "c");
      } else {
        write_file(d / "p", "content X");
        write_file(d / "c", "content X");
      }
      TarStreamOptions opts;
      opts.dedupe = true;
      if (first_passed_over) opts.pass_over = [](const std::string& name, const struct stat&) { return name == "r/a"; };
      const Written w =
          write_stream({{d / "a", "r/a"}, {d / "p", made_valid}, {d / "y", made_valid}, {d / "c", "r/c"}}, opts);
      const ReadMember* c = find(w, "r/c");
      ASSERT_NE(c, nullptr);
      if (first_passed_over) {
        EXPECT_EQ(c->type, '0');
        EXPECT_EQ(c->size, 9u);
      } else {
        EXPECT_EQ(c->type, '1');
        EXPECT_EQ(c->link, "r/a");
      }
      for (const ReadMember& m : w.members) {
        if (m.type == '1') {
          EXPECT_NE(m.link, made_valid) << m.name;
        }
      }
    }
  }
}

TEST(TarWriter, SocketIsSkippedWithANotice) {
  TempDir dir;
  fs::path root = dir / "s";
  write_file(root / "f", "x");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  UniqueFd sock(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (root / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  Written w = write_stream({{root, "s"}}, {});
  check_inventory(w);
  EXPECT_EQ(w.members.size(), 2u);
  EXPECT_EQ(find(w, "s/sock"), nullptr);
  EXPECT_EQ(w.err, "zu: skipping socket s/sock\n");
}

TEST(TarWriter, NameLimitsAndRootErrors) {
  TempDir dir;
  // "r/" + 98 bytes = 100 bytes: stored.
  write_file(dir / "r" / std::string(98, 'n'), "x");
  Written w = write_stream({{dir / "r", "r"}}, {});
  EXPECT_EQ(w.members.back().name.size(), 100u);

  // Longer names and link targets travel in GNU long-name records, which
  // belong to the member: its inventory span covers them.
  const std::string long_dir(120, 'd');
  write_file(dir / "r" / long_dir / "f", "x");
  std::filesystem::create_symlink(std::string(150, 't'), dir / "r" / "link");
  std::vector<uint8_t> out;
  VectorSink sink(out);
  Written lw = write_stream({{dir / "r", "r"}}, {});
  check_inventory(lw);
  const auto* deep = find(lw, "r/" + long_dir + "/f");
  ASSERT_NE(deep, nullptr);
  const auto* link = find(lw, "r/link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->link, std::string(150, 't'));

  try {
    write_tar_stream({{dir / "missing", "missing"}}, sink, {});
    ADD_FAILURE() << "missing root accepted";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Os);
    EXPECT_EQ(e.message(), (dir / "missing").string() + ": No such file or directory (os error 2)");
  }
}

TEST(TarWriter, RootSymlinkToDirectoryIsStoredAsLinkAndWalked) {
  TempDir dir;
  write_file(dir / "real/f", "x");
  fs::create_directory_symlink("real", dir / "alias");
  Written w = write_stream({{dir / "alias", "alias"}}, {});
  check_inventory(w);
  ASSERT_EQ(w.members.size(), 2u);
  EXPECT_EQ(w.members[0].type, '2');
  EXPECT_EQ(w.members[0].link, "real");
  EXPECT_EQ(w.members[1].name, "alias/f");
}

TEST(TarWriter, DeviceNodesCarryMajorAndMinor) {
  TempDir dir;
  fs::create_directory(dir / "d");
  if (::mknod((dir / "d/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0 ||
      ::mknod((dir / "d/blk").c_str(), S_IFBLK | 0600, makedev(259, 300)) != 0) {
    GTEST_SKIP() << "cannot create device nodes here";
  }
  Written w = write_stream({{dir / "d", "d"}}, {});
  check_inventory(w);
  const auto* c = find(w, "d/null");
  EXPECT_EQ(c->type, '3');
  EXPECT_EQ(get_numeric(c->header, kTarDevMajor), 1u);
  EXPECT_EQ(get_numeric(c->header, kTarDevMinor), 3u);
  const auto* b = find(w, "d/blk");
  EXPECT_EQ(b->type, '4');
  EXPECT_EQ(get_numeric(b->header, kTarDevMajor), 259u);
  EXPECT_EQ(get_numeric(b->header, kTarDevMinor), 300u);
}

TEST(TarWriter, XattrsPrecedeTheirMemberAsPaxRecords) {
  TempDir dir;
  fs::path root = dir / "x";
  write_file(root / "f", "1");
  auto set = run_shell("setfattr -n user.k -v v " + (root / "f").string());
  if (set.exit_code != 0) GTEST_SKIP() << "no user xattrs here: " << set.err;

  TarStreamOptions opts;
  opts.xattrs = true;
  Written w = write_stream({{root, "x"}}, opts);
  check_inventory(w);
  const auto* f = find(w, "x/f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->pax, "25 SCHILY.xattr.user.k=v\n");
  // The entry spans PAX header, its data, the header and the data.
  EXPECT_EQ(find_entry(w, "x/f")->tar_span, 2048u);

  TempDir out;
  std::string tar = (dir / "x.tar").string();
  write_file(tar, std::string(w.bytes.begin(), w.bytes.end()));
  auto r = run_shell("tar --xattrs --xattrs-include='*' -xf " + tar + " -C " + out.path().string() +
                     " && getfattr --only-values -n user.k x/f",
                     "", out.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "v");
}

TEST(TarWriter, SparseFileBecomesGnuSparseMember) {
  TempDir dir;
  fs::path root = dir / "sp";
  fs::create_directory(root);
  const uint64_t mib = 1 << 20;
  {
    UniqueFd fd(::open((root / "big").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fd.valid());
    std::string head(mib, 'h'), tail(mib, 't');
    ASSERT_EQ(::pwrite(fd.get(), head.data(), head.size(), 0), static_cast<ssize_t>(mib));
    ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), 9 * mib), static_cast<ssize_t>(mib));
  }
  {
    // Five 4 KiB data regions with gaps of 4096, 8192, 4096 and 65536 bytes.
    UniqueFd fd(::open((root / "five").c_str(), O_WRONLY | O_CREAT, 0644));
    std::string block(4096, 'f');
    for (uint64_t at : {0u, 8192u, 20480u, 28672u, 98304u}) {
      ASSERT_EQ(::pwrite(fd.get(), block.data(), block.size(), static_cast<off_t>(at)), 4096);
    }
  }
  write_file(root / "hole", "");
  ASSERT_EQ(::truncate((root / "hole").c_str(), 8 * mib), 0);
  struct stat st {};
  ASSERT_EQ(::stat((root / "big").c_str(), &st), 0);
  if (static_cast<uint64_t>(st.st_blocks) * 512 >= 10 * mib) GTEST_SKIP() << "no holes here";

  TarStreamOptions opts;
  opts.dedupe = true;  // sparse members are never deduplicated
  Written w = write_stream({{root, "sp"}}, opts);
  check_inventory(w);
  const auto* m = find(w, "sp/big");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, 'S');
  EXPECT_EQ(m->size, 2 * mib);
  EXPECT_EQ(get_numeric(m->header, kTarGnuRealSize), 10 * mib);
  EXPECT_EQ(get_numeric(m->header, tar_gnu_sparse_offset_field(0)), 0u);
  EXPECT_EQ(get_numeric(m->header, tar_gnu_sparse_length_field(0)), mib);
  EXPECT_EQ(get_numeric(m->header, tar_gnu_sparse_offset_field(1)), 9 * mib);
  EXPECT_EQ(get_numeric(m->header, tar_gnu_sparse_length_field(1)), mib);
  EXPECT_EQ(get_numeric(m->header, tar_gnu_sparse_offset_field(2)), 10 * mib);
  EXPECT_EQ(get_numeric(m->header, tar_gnu_sparse_length_field(2)), 0u);
  EXPECT_EQ(find_entry(w, "sp/big")->size, 10 * mib);
  const auto* five = find(w, "sp/five");
  EXPECT_EQ(five->type, 'S');
  EXPECT_EQ(five->size, 12288u + 12288u + 4096u);  // 0..12288, 20480..32768, 98304..102400
  EXPECT_EQ(get_numeric(five->header, tar_gnu_sparse_offset_field(1)), 20480u);
  EXPECT_EQ(get_numeric(five->header, tar_gnu_sparse_length_field(1)), 12288u);
  EXPECT_EQ(get_numeric(five->header, tar_gnu_sparse_offset_field(3)), 102400u);
  // A file that is one hole has no data slot, only the closing one.
  const auto* hole = find(w, "sp/hole");
  EXPECT_EQ(hole->type, 'S');
  EXPECT_EQ(hole->size, 0u);
  EXPECT_EQ(get_numeric(hole->header, tar_gnu_sparse_offset_field(0)), 8 * mib);
  EXPECT_EQ(get_numeric(hole->header, tar_gnu_sparse_length_field(0)), 0u);

  TempDir out;
  std::string tar = (dir / "sp.tar").string();
  write_file(tar, std::string(w.bytes.begin(), w.bytes.end()));
  auto r = run_shell("tar -xf " + tar + " -C " + out.path().string() + " && cmp " +
                     (root / "big").string() + " " + (out / "sp/big").string() + " && cmp " +
                     (root / "hole").string() + " " + (out / "sp/hole").string() + " && cmp " +
                     (root / "five").string() + " " + (out / "sp/five").string());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(TarWriter, GnuTarListsAndExtractsTheSameTree) {
  TempDir dir;
  fs::path root = dir / "tree";
  write_file(root / "a.txt", "alpha\n");
  write_file(root / "same.txt", "alpha\n");
  write_file(root / "sub/b.bin", std::string(70000, '\x07'));
  write_file(root / "sub/empty", "");
  fs::create_directory(root / "sub/emptydir");
  fs::create_symlink("../a.txt", root / "sub/up");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  std::string long_name(100 - std::string("tree/sub/").size(), 'L');
  write_file(root / "sub" / long_name, "long");
  // Files are extracted with their stored times; directories get the
  // extraction time, so only file times are compared below.
  auto r0 = run_shell("touch -h -d '2001-02-03 04:05:06' $(find . ! -type d)", "", root);
  ASSERT_EQ(r0.exit_code, 0) << r0.err;

  TarStreamOptions opts;
  opts.dedupe = true;
  Written w = write_stream({{root, "tree"}}, opts);
  check_inventory(w);
  std::string tar = (dir / "t.tar").string();
  write_file(tar, std::string(w.bytes.begin(), w.bytes.end()));

  auto list = run_shell("tar -tvf " + tar);
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'),
            static_cast<long>(w.members.size()));
  EXPECT_NE(list.out.find("tree/sub/up -> ../a.txt"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" link to tree/"), std::string::npos) << list.out;

  TempDir out;
  auto x = run_shell("tar -xf " + tar + " -C " + out.path().string());
  ASSERT_EQ(x.exit_code, 0) << x.err;
  auto diff = run_shell("diff -r --no-dereference -x pipe " + root.string() + " " + (out / "tree").string());
  EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
  auto times = run_shell(
      "cd " + root.string() + " && find . ! -type d -printf '%p %y %m %T@\\n' | sort > " +
      (dir / "a.lst").string() + " && cd " + (out / "tree").string() +
      " && find . ! -type d -printf '%p %y %m %T@\\n' | sort > " + (dir / "b.lst").string() +
      " && cmp " + (dir / "a.lst").string() + " " + (dir / "b.lst").string());
  EXPECT_EQ(times.exit_code, 0) << times.out << times.err;
}

TEST(TarWriter, FilesThatChangeLengthKeepTheStreamWellFormed) {
  // Files under /proc report size 0 but have content; some files under /sys
  // report 4096 bytes but hold fewer. Both stand in for a file that changes
  // length between its metadata and its copy.
  const fs::path grows = "/proc/self/status";
  const fs::path shrinks = "/sys/kernel/mm/transparent_hugepage/enabled";
  std::vector<TarRoot> roots;
  std::error_code ec;
  roots.push_back({grows, "grows"});
  if (fs::file_size(shrinks, ec) == 4096) roots.push_back({shrinks, "shrinks"});

  Written w = write_stream(roots, {});
  check_inventory(w);
  EXPECT_EQ(find(w, "grows")->size, 0u);
  EXPECT_NE(w.err.find("warning: /proc/self/status grew"), std::string::npos) << w.err;
  if (roots.size() == 2) {
    EXPECT_EQ(find(w, "shrinks")->size, 4096u);
    EXPECT_NE(w.err.find("warning: " + shrinks.string() + " shrank"), std::string::npos) << w.err;
  }
  TempDir dir;
  std::string tar = (dir / "c.tar").string();
  write_file(tar, std::string(w.bytes.begin(), w.bytes.end()));
  auto list = run_shell("tar -tf " + tar);
  EXPECT_EQ(list.exit_code, 0) << list.err;
}

// A sink that runs `change` once, when the first bytes of the stream reach
// it: by then the writer has read the first piece of the file it is copying
// and not yet the rest.
class ChangingSink : public ByteSink {
 public:
  ChangingSink(std::vector<uint8_t>& out, std::function<void()> change) : inner_(out), change_(std::move(change)) {}
  void write(const uint8_t* data, size_t size) override {
    if (change_) std::exchange(change_, nullptr)();
    inner_.write(data, size);
  }
  void flush() override {}

 private:
  VectorSink inner_;
  std::function<void()> change_;
};

TEST(TarWriter, FileWrittenToWhileReadIsReportedAndStoredAtItsWalkedSize) {
  TempDir dir;
  const fs::path file = dir / "log";
  const size_t size = 1u << 20;  // several reads of the copy buffer
  struct Case {
    const char* what;
    std::function<void()> change;  // nothing: the file stays as it is
    const char* also;              // a further warning expected, if any
  };
  const Case cases[] = {
      {"unchanged", nullptr, nullptr},
      {"grows", [&] { std::ofstream(file, std::ios::app) << "more"; }, " grew while it was archived"},
      {"shrinks", [&] { fs::resize_file(file, 300000); }, " shrank while it was archived"},
      {"touched",
       [&] {
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, std::string(size, 'x'));
    std::vector<uint8_t> bytes;
    ChangingSink sink(bytes, c.change);
    testing::internal::CaptureStderr();
    write_tar_stream({{file, "log"}}, sink, {});
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning = "warning: " + file.string() + ": file changed as we read it\n";
    if (!c.change) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(warning), std::string::npos) << err;
      EXPECT_EQ(err.find(warning), err.rfind(warning)) << "told more than once: " << err;
    }
    if (c.also) {
      EXPECT_NE(err.find(c.also), std::string::npos) << err;
    }
    // The member keeps the size the walk saw; the stream stays readable.
    const std::vector<ReadMember> members = read_members(bytes);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].size, size);
    EXPECT_EQ(bytes.size(), 512 + size + 1024);
  }
}

TEST(TarWriter, LargeFilesStreamWithoutBeingHeldInMemory) {
  TempDir dir;
  const size_t size = 96u << 20;
  {
    UniqueFd fd(::open((dir / "big").c_str(), O_WRONLY | O_CREAT, 0644));
    std::vector<char> chunk(1 << 20, 'z');
    for (size_t done = 0; done < size; done += chunk.size()) {
      write_all(fd.get(), chunk.data(), chunk.size());
    }
  }
  UniqueFd null(::open("/dev/null", O_WRONLY));
  FdSink sink(null.get());
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  TarStreamOptions opts;
  opts.dedupe = true;
  TarStreamResult r = write_tar_stream({{dir / "big", "big"}}, sink, opts);
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(r.total_bytes, 512 + size + 1024);
  // ru_maxrss is in KiB; a copy held in memory would add 96 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
}

TEST(TarWriter, CountingWriterPassesEveryByteInOrder) {
  std::vector<uint8_t> out;
  VectorSink inner(out);
  CountingWriter cw(inner);
  std::vector<uint8_t> expected;
  std::mt19937 rng(3);
  const size_t b = CountingWriter::kBufferSize;
  for (size_t size : {size_t{1}, b - 1, size_t{2}, 2 * b + 20000, size_t{0}, b, size_t{5}}) {
    std::vector<uint8_t> piece(size);
    for (auto& b : piece) b = static_cast<uint8_t>(rng());
    cw.write(piece.data(), piece.size());
    expected.insert(expected.end(), piece.begin(), piece.end());
    EXPECT_EQ(cw.count(), expected.size());
    EXPECT_LE(expected.size() - out.size(), CountingWriter::kBufferSize);
  }
  cw.flush();
  EXPECT_EQ(out, expected);
}

// The progress estimate is the stream's size for a tree of plain objects
// (short names, no sparse or shared content), excluded names left out.
TEST(TarWriterTest, EstimateOfTheStreamSizeMatchesTheStream) {
  TempDir dir;
  write_file(dir / "t/empty", "");
  write_file(dir / "t/one", "1");
  write_file(dir / "t/block", std::string(512, 'b'));
  write_file(dir / "t/sub/more", std::string(513, 'm'));
  write_file(dir / "t/sub/skip.o", std::string(5000, 's'));
  fs::create_symlink("one", dir / "t/link");
  const std::vector<TarRoot> roots = {{dir / "t", "t"}, {dir / "t/sub/more", "again"}};
  for (const std::vector<std::string>& exclude : {std::vector<std::string>{}, std::vector<std::string>{"*.o"}}) {
    TarStreamOptions options;
    options.exclude = exclude;
    const Written w = write_stream(roots, options);
    EXPECT_EQ(estimate_stream_size(RootList(roots), exclude), w.result.total_bytes) << exclude.size();
  }
}

}  // namespace
}  // namespace zu
