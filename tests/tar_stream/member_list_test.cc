// Member lists of the rebuilds: reading a stream into items, merging by
// name, and writing the merged stream with its inventory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tar_fixture.h"
#include "tar_stream/member_list.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"

namespace zu::test {
namespace {

MemberItem item(const std::string& name, char type, const std::string& data = "",
                const std::string& link = "", uint64_t mtime = 0) {
  MemberItem m;
  m.name = name;
  m.header = gnu_header();
  set_raw_text(m.header, kTarName, name.substr(0, 100));
  set_numeric(m.header, kTarMode, 0100644);
  set_numeric(m.header, kTarMtime, mtime);
  set_type(m.header, type);
  if (!link.empty()) {
    m.link_name = link;
    set_raw_text(m.header, kTarLinkname, link);
  }
  m.data = to_bytes(data);
  return m;
}

std::vector<std::string> names(const std::vector<MemberItem>& items) {
  std::vector<std::string> out;
  for (const MemberItem& m : items) out.push_back(m.name);
  return out;
}

// (name, type, content) of every member.
std::string describe(const std::vector<MemberItem>& items) {
  std::string out;
  for (const MemberItem& m : items) {
    out += m.name + ":" + get_type(m.header) + ":" + to_string(m.data);
    if (m.link_name) out += "->" + *m.link_name;
    out += "\n";
  }
  return out;
}

TEST(MemberListMerge, ByNameInPlaceOrAtTheEnd) {
  std::vector<MemberItem> base = {item("docs", '5', "", "", 10), item("docs/b.md", '0', "b", "", 10)};
  std::vector<MemberItem> incoming = {item("docs", '5', "", "", 20),
                                      item("docs/a.md", '0', "a", "", 20)};
  std::vector<MemberItem> merged = merge_member_items(base, incoming, false);
  EXPECT_EQ(names(merged), (std::vector<std::string>{"docs", "docs/b.md", "docs/a.md"}));
  EXPECT_EQ(get_numeric(merged[0].header, kTarMtime), 20u);  // the incoming directory

  // Update replaces only on a strictly newer stored time; an unreadable
  // time counts as 0.
  struct Case {
    uint64_t base_time;
    uint64_t incoming_time;
    bool garbled_base;
    std::string expect;
  };
  for (const Case& c : std::vector<Case>{{100, 100, false, "old"},
                                         {100, 101, false, "new"},
                                         {100, 99, false, "old"},
                                         {uint64_t{1} << 63, (uint64_t{1} << 63) + 1, false, "new"},
                                         {100, 1, true, "new"}}) {
    SCOPED_TRACE(c.incoming_time);
    MemberItem old_item = item("f", '0', "old", "", c.base_time);
    if (c.garbled_base) set_raw_text(old_item.header, kTarMtime, "garbage");
    std::vector<MemberItem> updated =
        merge_member_items({old_item}, {item("f", '0', "new", "", c.incoming_time)}, true);
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(to_string(updated[0].data), c.expect);
  }
}

TEST(MemberListMerge, HardLinksKeepTheContentTheyStoodFor) {
  // The archived link's target is replaced: the link keeps the old content.
  EXPECT_EQ(describe(merge_member_items({item("r/a", '0', "X"), item("r/b", '1', "", "r/a")},
                                        {item("r/a", '0', "Z")}, false)),
            "r/a:0:Z\nr/b:0:X\n");

  // Update drops the incoming target (not newer) but takes the new link.
  EXPECT_EQ(describe(merge_member_items({item("r/a", '0', "old", "", 5)},
                                        {item("r/a", '0', "X", "", 5), item("r/b", '1', "", "r/a", 5)},
                                        true)),
            "r/a:0:old\nr/b:0:X\n");

  // The incoming link takes an earlier place than its target.
  EXPECT_EQ(describe(merge_member_items({item("r/x", '0', "1"), item("r/y", '0', "2")},
                                        {item("r/y", '0', "X"), item("r/x", '1', "", "r/y")}, false)),
            "r/x:0:X\nr/y:0:X\n");

  // Links that still reach their content stay links.
  EXPECT_EQ(describe(merge_member_items({item("r/a", '0', "A"), item("r/b", '1', "", "r/a")},
                                        {item("r/n1", '0', "X"), item("r/n2", '1', "", "r/n1")}, false)),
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
  const std::string long_name = "r/" + std::string(120, 'n');
  const std::string long_target = std::string(150, 't');
  append_raw(tar, raw("r/link", '2', "", "x"));
  end_archive(tar);

  std::vector<MemberItem> items = read_member_items(tar);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].data.size(), 10000u);
  // Names and link targets longer than their fields, a modification time
  // past the signed range and an unreadable mode.
  items[1].link_name = long_target;
  items.push_back(item(long_name, '0', "hello"));
  set_numeric(items.back().header, kTarMtime, uint64_t{1} << 63);
  set_raw_text(items.back().header, kTarMode, "bad");

  WrittenMembers written = write_member_items(items);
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
