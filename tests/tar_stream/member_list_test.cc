// Member lists of the rebuilds: reading spooled streams, merging by name,
// and writing the merged stream with its inventory.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <string>
#include <vector>

#include "tar_fixture.h"
#include "tar_stream/member_list.h"
#include "zu/file_util.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"

namespace zu::test {
namespace {

// A member as a stream stores it.
struct Item {
  std::string name;
  char type = '0';
  std::string data;
  std::string link;
  uint64_t mtime = 0;
  bool garbled_mtime = false;
};

Item item(const std::string& name, char type, const std::string& data = "", const std::string& link = "",
          uint64_t mtime = 0) {
  return Item{name, type, data, link, mtime};
}

Bytes stream_of(const std::vector<Item>& items) {
  Bytes tar;
  VectorSink sink(tar);
  for (const Item& m : items) {
    TarBlock h = gnu_header();
    set_numeric(h, kTarMode, 0100644);
    set_numeric(h, kTarMtime, m.mtime);
    if (m.garbled_mtime) set_raw_text(h, kTarMtime, "garbage");
    set_type(h, m.type);
    if (!m.link.empty()) set_raw_text(h, kTarLinkname, m.link);
    write_named_member(sink, h, m.name, to_bytes(m.data));
  }
  write_end_of_archive(sink);
  return tar;
}

UniqueFd memory_file(const Bytes& bytes) {
  UniqueFd fd(::memfd_create("zu-member-list", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// (name, type, content, link target) of every member of `stream`.
std::string describe(const Bytes& stream) {
  std::string out;
  TarReader reader(stream);
  while (std::optional<TarMember> m = reader.next()) {
    out += m->path + ":" + m->type + ":" + to_string(reader.read_content());
    if (m->link_name) out += "->" + *m->link_name;
    out += "\n";
  }
  return out;
}

// A base stream and an incoming one, spooled and read into one list.
struct Rebuild {
  std::array<UniqueFd, 2> files;
  std::array<int, 2> fds{};
  MemberList list;

  Rebuild(const Bytes& base, const Bytes& incoming) {
    files[0] = memory_file(base);
    files[1] = memory_file(incoming);
    fds = {files[0].get(), files[1].get()};
    list.read(fds[0], 0);
    list.read(fds[1], 1);
  }
  Rebuild(const std::vector<Item>& base, const std::vector<Item>& incoming)
      : Rebuild(stream_of(base), stream_of(incoming)) {}

  Bytes merged(bool update) {
    list.merge(1, update, fds);
    Bytes out;
    VectorSink sink(out);
    const MemberList::Written written = list.write(fds, sink, {});
    EXPECT_EQ(written.size, out.size());
    return out;
  }
};

TEST(MemberListMerge, ByNameInPlaceOrAtTheEnd) {
  Rebuild lists({item("docs", '5', "", "", 10), item("docs/b.md", '0', "b", "", 10), item("docs/b.md", '0', "b2")},
                {item("docs", '5', "", "", 20), item("docs/a.md", '0', "a", "", 20), item("docs/b.md", '0', "B")});
  const Bytes merged = lists.merged(false);
  // A name repeated in the base keeps both places; the first takes the new member.
  EXPECT_EQ(describe(merged), "docs:5:\ndocs/b.md:0:B\ndocs/b.md:0:b2\ndocs/a.md:0:a\n");
  TarReader reader(merged);
  EXPECT_EQ(reader.next()->mtime, 20);  // the incoming directory

  // Update replaces only on a strictly newer stored time; an unreadable
  // time counts as 0.
  struct Case {
    uint64_t base_time;
    uint64_t incoming_time;
    bool garbled_base;
    std::string expect;
    uint64_t later_time = 0;
  };
  for (const Case& c : std::vector<Case>{{100, 100, false, "old"},
                                         {100, 101, false, "new"},
                                         {100, 99, false, "old"},
                                         {uint64_t{1} << 63, (uint64_t{1} << 63) + 1, false, "new"},
                                         {100, 1, true, "new"},
                                         {0, 1, true, "later", 2}}) {
    SCOPED_TRACE(c.incoming_time);
    Item old_item = item("f", '0', "old", "", c.base_time);
    old_item.garbled_mtime = c.garbled_base;
    // A second incoming member of the name competes with the one that won.
    Rebuild lists({old_item}, {item("f", '0', "new", "", c.incoming_time), item("f", '0', "later", "", c.later_time)});
    EXPECT_EQ(describe(lists.merged(true)), "f:0:" + c.expect + "\n");
  }
}

TEST(MemberListMerge, HardLinksKeepTheContentTheyStoodFor) {
  // The archived link's target is replaced: the link keeps the old content.
  EXPECT_EQ(describe(Rebuild({item("r/a", '0', "X"), item("r/b", '1', "", "r/a")},
                                        {item("r/a", '0', "Z")}).merged(false)),
            "r/a:0:Z\nr/b:0:X\n");

  // Update drops the incoming target (not newer) but takes the new link.
  EXPECT_EQ(describe(Rebuild({item("r/a", '0', "old", "", 5)},
                                        {item("r/a", '0', "X", "", 5), item("r/b", '1', "", "r/a", 5)})
                         .merged(true)),
            "r/a:0:old\nr/b:0:X\n");

  // The incoming link takes an earlier place than its target.
  EXPECT_EQ(describe(Rebuild({item("r/x", '0', "1"), item("r/y", '0', "2")},
                                        {item("r/y", '0', "X"), item("r/x", '1', "", "r/y")}).merged(false)),
            "r/x:0:X\nr/y:0:X\n");

  // Links that still reach their content stay links.
  EXPECT_EQ(describe(Rebuild({item("r/a", '0', "A"), item("r/b", '1', "", "r/a")},
                                        {item("r/n1", '0', "X"), item("r/n2", '1', "", "r/n1")}).merged(false)),
            "r/a:0:A\nr/b:1:->r/a\nr/n1:0:X\nr/n2:1:->r/n1\n");
}

TEST(MemberListWrite, ReencodesHeadersAndRecordsTheInventory) {
  // A GNU sparse member: 3 data bytes at 4096 of 10000 expanded bytes.
  Bytes tar;
  {
    VectorSink sink(tar);
    TarBlock h = gnu_header();
    set_path(h, "r/sparse");
    set_numeric(h, kTarMode, 0100600);
    set_numeric(h, kTarMtime, 7);
    set_type(h, kTarTypeGnuSparse);
    const SparseRegion slots[] = {{4096, 3}, {10000, 0}};
    set_gnu_sparse(h, 10000, slots);
    set_size(h, 3);
    set_checksum(h);
    sink.write(h.data(), h.size());
    const uint8_t data[] = {'a', 'b', 'c'};
    sink.write(data, 3);
    write_padding(sink, 3);
  }
  // Names and link targets longer than their fields (given by PAX records
  // the rewrite does not carry), a modification time past the signed range
  // and an unreadable mode.
  const std::string long_name = "r/" + std::string(120, 'n');
  const std::string long_target = std::string(150, 't');
  append_pax(tar, {{"linkpath", long_target}});
  append_raw(tar, raw("r/link", '2', "", "x"));
  append_pax(tar, {{"path", long_name}});
  {
    VectorSink sink(tar);
    TarBlock h = gnu_header();
    set_path(h, "short");
    set_numeric(h, kTarMtime, uint64_t{1} << 63);
    set_raw_text(h, kTarMode, "bad");
    set_type(h, kTarTypeRegular);
    set_size(h, 5);
    set_checksum(h);
    sink.write(h.data(), h.size());
    sink.write(reinterpret_cast<const uint8_t*>("hello"), 5);
    write_padding(sink, 5);
  }
  end_archive(tar);

  const UniqueFd file = memory_file(tar);
  const int fds[] = {file.get()};
  MemberList list;
  list.read(fds[0], 0);
  ASSERT_EQ(list.size(), 3u);
  struct {
    Bytes stream;
    std::vector<InventoryEntry> inventory;
  } written;
  VectorSink out(written.stream);
  list.write(fds, out, [&](const InventoryEntry& e) { written.inventory.push_back(e); });
  ASSERT_EQ(written.inventory.size(), 3u);
  uint64_t offset = 0;
  for (const InventoryEntry& e : written.inventory) {
    EXPECT_EQ(e.tar_offset, offset) << e.path;
    offset += e.tar_span;
  }
  EXPECT_EQ(offset + 1024, written.stream.size());
  EXPECT_EQ(written.inventory[0].size, 10000u);
  EXPECT_EQ(written.inventory[0].mode, 0100600u);
  EXPECT_EQ(written.inventory[0].modified_unix, 7);
  EXPECT_EQ(written.inventory[0].tar_span, 512u + 10240u);
  EXPECT_EQ(written.inventory[1].tar_span, 512u + 512u + 512u);  // long-link record first
  EXPECT_EQ(written.inventory[2].path, long_name);
  EXPECT_EQ(written.inventory[2].mode, 0644u);
  EXPECT_EQ(written.inventory[2].modified_unix, 0);
  EXPECT_EQ(written.inventory[2].tar_span, 1024u + 512u + 512u);  // long-name record first

  TarReader reader(written.stream);
  std::optional<TarMember> m = reader.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kTarTypeRegular);
  EXPECT_FALSE(m->sparse);
  std::vector<uint8_t> content = reader.read_content();
  ASSERT_EQ(content.size(), 10000u);
  EXPECT_EQ(to_string(Bytes(content.begin() + 4096, content.begin() + 4099)), "abc");
  EXPECT_EQ(std::count(content.begin(), content.end(), 0), 10000 - 3);
  m = reader.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->link_name, long_target);
  m = reader.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->path, long_name);
  EXPECT_EQ(to_string(reader.read_content()), "hello");
  EXPECT_FALSE(reader.next());
}

}  // namespace
}  // namespace zu::test
