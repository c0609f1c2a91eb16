/*
 * Tests the inventory JSON format by writing entries as pretty-printed arrays of six-key objects,
 * reading them back from either keyed objects or positional arrays, and rejecting malformed input.
 * read_text runs a JsonReader through read_inventory and then finish. read_error wraps read_text
 * to capture the message of the CoreError it throws.
 */
#include "tar_stream/inventory_json.h"

#include <string>

#include <gtest/gtest.h>

namespace zu {
namespace {

std::vector<InventoryEntry> read_text(std::string_view text) {
  JsonReader r(text);
  std::vector<InventoryEntry> entries = read_inventory(r);
  r.finish();
  return entries;
}

// Returns an empty string when parsing succeeds, so a case that wrongly parses fails its message
// comparison instead of passing silently.
std::string read_error(std::string_view text) {
  try {
    read_text(text);
  } catch (const CoreError& e) {
    // Every rejection must also be of kind Serialization, not just carry the expected text.
    EXPECT_EQ(e.kind(), ErrorKind::Serialization);
    return e.message();
  }
  return "";
}

TEST(InventoryJsonTest, WritesSixKeysInRecordOrder) {
  // Modes are octal literals, written in decimal: 0100644 is 33188 and 0100600 is 33152. The
  // second path holds raw UTF-8 bytes, which appear unescaped in the output.
  const std::vector<InventoryEntry> entries = {
      {"root/a b", 5000, 0100644, 1700000000, 0, 512},
      {"root/\xc3\xa9t\xc3\xa9", 1, 0100600, 0, 512, 1024},
  };
  JsonWriter w;
  write_inventory(w, entries);
  EXPECT_EQ(w.text(),
            "[\n"
            "  {\n"
            "    \"path\": \"root/a b\",\n"
            "    \"size\": 5000,\n"
            "    \"mode\": 33188,\n"
            "    \"modified_unix\": 1700000000,\n"
            "    \"tar_offset\": 0,\n"
            "    \"tar_span\": 512\n"
            "  },\n"
            "  {\n"
            "    \"path\": \"root/\xc3\xa9t\xc3\xa9\",\n"
            "    \"size\": 1,\n"
            "    \"mode\": 33152,\n"
            "    \"modified_unix\": 0,\n"
            "    \"tar_offset\": 512,\n"
            "    \"tar_span\": 1024\n"
            "  }\n"
            "]");
  // Round trip: the written text must parse back to equal entries.
  EXPECT_EQ(read_text((w.text())), entries);
}

TEST(InventoryJsonTest, ReadsObjectsOrArraysAndKeepsExtremes) {
  // The boundary values are u64 max, u32 max, i64 min, and a tar_span of 2^63, one past i64 max.
  const InventoryEntry expected{"d/x", 18446744073709551615u, 4294967295u,
                                -9223372036854775807 - 1, 7, 9223372036854775808u};
  // The object form lists keys out of order and carries an unknown nested key, which reading
  // skips. The array form is positional.
  const char* texts[] = {
      R"([{"tar_span": 9223372036854775808, "comment": [1, {"a": null}], "path": "d/x",
          "size": 18446744073709551615, "mode": 4294967295,
          "modified_unix": -9223372036854775808, "tar_offset": 7}])",
      R"([["d/x", 18446744073709551615, 4294967295, -9223372036854775808, 7,
           9223372036854775808]])",
  };
  for (const char* text : texts) {
    auto entries = read_text((text));
    ASSERT_EQ(entries.size(), 1u) << text;
    EXPECT_EQ(entries[0], expected) << text;
  }
  EXPECT_TRUE(read_text(("[]")).empty());
}

TEST(InventoryJsonTest, RejectsIncompleteRepeatedOrMistypedEntries) {
  struct Case {
    const char* text;
    const char* message;
  };
  // 4294967296 is 2^32, one past the u32 range of mode. The array form needs exactly six elements.
  const Case cases[] = {
      {R"([{"path": "a", "size": 0, "mode": 0, "modified_unix": 0, "tar_offset": 0}])",
       "missing field `tar_span` at line 1 column 73"},
      {R"([{"size": 0, "mode": 0, "modified_unix": 0, "tar_offset": 0, "tar_span": 512}])",
       "missing field `path` at line 1 column 77"},
      {R"([{"path": "a", "path": "b"}])", "duplicate field `path` at line 1 column 22"},
      {R"([{"path": "a", "size": 0, "mode": 4294967296, "modified_unix": 0, "tar_offset": 0,
            "tar_span": 512}])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
      {R"([{"path": "a", "size": -1, "mode": 0, "modified_unix": 0, "tar_offset": 0,
            "tar_span": 512}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"([["a", 0, 0, 0, 0]])", "invalid length 5, expected struct InventoryEntry with 6 elements at line 1 column 18"},
      {R"([null])", "invalid type: null, expected struct InventoryEntry at line 1 column 6"},
      {R"({"path": "a"})", "invalid type: map, expected a sequence at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text), c.message) << c.text;
  }
}

}  // namespace
}  // namespace zu
