/*
 * Tests how manifests are written to and read from JSON. It checks the exact text written for a
 * full record and for an empty one, that reading and rewriting give the same record and the same
 * text, and that each reading rule fails with an exact message and position. It also checks that
 * damaged text only ever fails with a Serialization error. The reading cases are built from the
 * required members by helpers that put each member on a fixed line, so the line and column of each
 * expected error can be counted by hand.
 */
#include "zu/manifest.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zu/error.h"

namespace zu {
namespace {

// Every field present, texts that need escaping included.
ZuManifest full_manifest() {
  // Each field is set to something awkward for the writer. block_sizes holds the largest u64.
  // storage_target holds a quote, a newline and a control byte. The inventory path holds non-ASCII
  // UTF-8 bytes, and modified_unix is negative.
  ZuManifest m;
  m.version = "1.0";
  m.block_size = 1048576;
  m.num_data = 2;
  m.num_parity = 1;
  m.hashes = {"aa", "bb", "cc"};
  m.merkle_root = "root";
  m.compressed = true;
  m.compressed_bytes = 300;
  m.block_sizes = {100, 100, 18446744073709551615u};
  m.uncompressed_sizes = {10240};
  m.backup_hash = "bh";
  m.backup_size = 0;
  m.primary_hash = "ph";
  m.primary_size = 10240;
  m.storage_target = "tape \"A\"\n\x01";
  m.inventory = std::vector<InventoryEntry>{{"d/\xc3\xa9", 1, 33188, -5, 0, 1024}};
  m.signature = Signature{"ed25519", "pk", "sig"};
  m.signatures = {Signature{"ed25519", "pk", "sig"}};
  m.shard_signatures = {BlockSigSet{2, {}}};
  m.groups = std::vector<GroupMeta>{{0, 10240, 300, 2, 1, 100, 0, 3}};
  m.incremental = IncrementalMeta{{"gone\tfile"}};
  m.copies = {"d/b", "d/c"};
  m.stream_midstate = StreamMidstate{1024, "5a"};
  return m;
}

const char kFullText[] =
    "{\n"
    "  \"version\": \"1.0\",\n"
    "  \"block_size\": 1048576,\n"
    "  \"num_data\": 2,\n"
    "  \"num_parity\": 1,\n"
    "  \"hashes\": [\n"
    "    \"aa\",\n"
    "    \"bb\",\n"
    "    \"cc\"\n"
    "  ],\n"
    "  \"merkle_root\": \"root\",\n"
    "  \"compressed\": true,\n"
    "  \"compressed_bytes\": 300,\n"
    "  \"block_sizes\": [\n"
    "    100,\n"
    "    100,\n"
    "    18446744073709551615\n"
    "  ],\n"
    "  \"uncompressed_sizes\": [\n"
    "    10240\n"
    "  ],\n"
    "  \"backup_hash\": \"bh\",\n"
    "  \"backup_size\": 0,\n"
    "  \"primary_hash\": \"ph\",\n"
    "  \"primary_size\": 10240,\n"
    "  \"storage_target\": \"tape \\\"A\\\"\\n\\u0001\",\n"
    "  \"inventory\": [\n"
    "    {\n"
    "      \"path\": \"d/\xc3\xa9\",\n"
    "      \"size\": 1,\n"
    "      \"mode\": 33188,\n"
    "      \"modified_unix\": -5,\n"
    "      \"tar_offset\": 0,\n"
    "      \"tar_span\": 1024\n"
    "    }\n"
    "  ],\n"
    "  \"signature\": {\n"
    "    \"algorithm\": \"ed25519\",\n"
    "    \"public_key\": \"pk\",\n"
    "    \"signature\": \"sig\"\n"
    "  },\n"
    "  \"signatures\": [\n"
    "    {\n"
    "      \"algorithm\": \"ed25519\",\n"
    "      \"public_key\": \"pk\",\n"
    "      \"signature\": \"sig\"\n"
    "    }\n"
    "  ],\n"
    "  \"shard_signatures\": [\n"
    "    {\n"
    "      \"index\": 2,\n"
    "      \"signatures\": []\n"
    "    }\n"
    "  ],\n"
    "  \"groups\": [\n"
    "    {\n"
    "      \"offset\": 0,\n"
    "      \"uncompressed_len\": 10240,\n"
    "      \"compressed_len\": 300,\n"
    "      \"data_shards\": 2,\n"
    "      \"parity_shards\": 1,\n"
    "      \"shard_size\": 100,\n"
    "      \"shard_offset\": 0,\n"
    "      \"shard_count\": 3\n"
    "    }\n"
    "  ],\n"
    "  \"incremental\": {\n"
    "    \"deleted\": [\n"
    "      \"gone\\tfile\"\n"
    "    ]\n"
    "  },\n"
    "  \"copies\": [\n"
    "    \"d/b\",\n"
    "    \"d/c\"\n"
    "  ],\n"
    "  \"stream_midstate\": {\n"
    "    \"offset\": 1024,\n"
    "    \"state\": \"5a\"\n"
    "  }\n"
    "}";

// For a default record, backup_hash and backup_size are written as null, and signatures and
// shard_signatures as empty arrays. Every other optional key is left out.
const char kEmptyText[] =
    "{\n"
    "  \"version\": \"\",\n"
    "  \"block_size\": 0,\n"
    "  \"num_data\": 0,\n"
    "  \"num_parity\": 0,\n"
    "  \"hashes\": [],\n"
    "  \"merkle_root\": \"\",\n"
    "  \"compressed\": false,\n"
    "  \"compressed_bytes\": 0,\n"
    "  \"block_sizes\": [],\n"
    "  \"uncompressed_sizes\": [],\n"
    "  \"backup_hash\": null,\n"
    "  \"backup_size\": null,\n"
    "  \"signatures\": [],\n"
    "  \"shard_signatures\": []\n"
    "}";

TEST(ManifestJsonTest, WritesTheExactTextOfAFullRecord) {
  // The comparison is byte for byte, so any change to spacing, key order or escaping fails here.
  EXPECT_EQ(manifest_to_json(full_manifest()), kFullText);
}

TEST(ManifestJsonTest, LeavesOutAbsentOptionalsButWritesNullBackup) {
  EXPECT_EQ(manifest_to_json(ZuManifest{}), kEmptyText);
}

TEST(ManifestJsonTest, ReadsBackWhatItWrites) {
  // The record mixes absent optionals with present but empty ones, an empty inventory and an
  // incremental with no deletions. The round trip must keep these cases apart.
  ZuManifest partial = full_manifest();
  partial.backup_hash.reset();
  partial.primary_size.reset();
  partial.inventory = std::vector<InventoryEntry>{};
  partial.groups.reset();
  partial.incremental = IncrementalMeta{};
  const ZuManifest records[] = {full_manifest(), ZuManifest{}, partial};
  for (const ZuManifest& m : records) {
    const std::string text = manifest_to_json(m);
    ZuManifest back = manifest_from_json(text);
    EXPECT_EQ(back, m) << text;
    // Rewriting the record that was read back must give the first text again, so reading loses
    // nothing the writer puts out.
    EXPECT_EQ(manifest_to_json(back), text);
  }
  // Reading also works from the literal text, not only from the writer's output.
  EXPECT_EQ(manifest_from_json(kFullText), full_manifest());
}

// The ten required members of a manifest, one per line when joined.
std::vector<std::string> required_members() {
  // The shape is one data shard, no parity, one hash and one block, with each value valid for its
  // field.
  return {
      R"("version": "1.0")",
      R"("block_size": 1048576)",
      R"("num_data": 1)",
      R"("num_parity": 0)",
      R"("hashes": ["h0"])",
      R"("merkle_root": "r")",
      R"("compressed": true)",
      R"("compressed_bytes": 10)",
      R"("block_sizes": [10])",
      R"("uncompressed_sizes": [2048])",
  };
}

// "{", each member on its own line indented by two spaces, "}": member i is
// on line i + 2.
std::string object_text(const std::vector<std::string>& members) {
  std::string text = "{";
  for (size_t i = 0; i < members.size(); ++i) text += (i ? ",\n  " : "\n  ") + members[i];
  return text + "\n}";
}

std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> members = required_members();
  members.insert(members.end(), extra.begin(), extra.end());
  return members;
}

std::vector<std::string> without(const std::string& key) {
  std::vector<std::string> members;
  for (const std::string& m : required_members()) {
    // The key is matched with its closing quote as a prefix, so removing "compressed" leaves
    // "compressed_bytes" in place.
    if (m.rfind("\"" + key + "\"", 0) != 0) members.push_back(m);
  }
  return members;
}

std::vector<std::string> replacing(const std::string& key, const std::string& member) {
  std::vector<std::string> members = required_members();
  for (std::string& m : members) {
    // The replacement keeps the member's position, so the error lands on the same line as the
    // original member.
    if (m.rfind("\"" + key + "\"", 0) == 0) m = member;
  }
  return members;
}

// The group sits on one line, so the missing field's column can be found from the member text.
const char kGroupNoCount[] =
    R"("groups": [{"offset": 0, "uncompressed_len": 2048, "compressed_len": 10, )"
    R"("data_shards": 1, "parity_shards": 0, "shard_size": 10, "shard_offset": 0}])";

// Column of the first `needle` in member text written on its own line.
uint64_t column_in_member(const std::string& member, const std::string& needle) {
  // Member text starts at column 3 after the two-space indent, so the character at index j is at
  // column j + 3.
  return 2 + member.find(needle) + 1;
}

TEST(ManifestJsonTest, AppliesTheReadingRules) {
  struct Case {
    const char* label;
    std::string text;
    std::string error;  // "" when the text must be accepted
    std::function<bool(const ZuManifest&)> check;
  };
  const Case cases[] = {
      {"only required keys", object_text(required_members()), "",
       [](const ZuManifest& m) {
         return m.version == "1.0" && m.hashes == std::vector<std::string>{"h0"} &&
                m.uncompressed_sizes == std::vector<uint64_t>{2048} && m.signatures.empty() &&
                m.shard_signatures.empty() && !m.backup_hash && !m.backup_size && !m.groups &&
                !m.incremental && !m.inventory && !m.signature;
       }},
      {"unknown keys skipped", object_text(with({R"("comment": "hi")", R"("Version": [1, {}])"})),
       "", [](const ZuManifest& m) { return m.version == "1.0"; }},
      {"null optionals are absent",
       object_text(with({R"("backup_size": null)", R"("backup_hash": null)", R"("groups": null)",
                         R"("incremental": null)", R"("signature": null)",
                         R"("inventory": null)", R"("primary_size": null)"})),
       "",
       [](const ZuManifest& m) {
         return !m.backup_size && !m.backup_hash && !m.groups && !m.incremental &&
                !m.signature && !m.inventory && !m.primary_size;
       }},
      {"inventory entry as array",
       object_text(with({R"("inventory": [["a", 1, 33188, 0, 0, 1024]])"})), "",
       [](const ZuManifest& m) {
         return m.inventory && m.inventory->size() == 1 && (*m.inventory)[0].tar_span == 1024;
       }},
      {"missing compressed", object_text(without("compressed")),
       "missing field `compressed` at line 11 column 1", nullptr},
      {"first missing in table order", object_text({R"("uncompressed_sizes": [])"}),
       "missing field `version` at line 3 column 1", nullptr},
      {"repeated merkle_root", object_text(with({R"("merkle_root": "again")"})),
       "duplicate field `merkle_root` at line 12 column 16", nullptr},
      {"repeated optional", object_text(with({R"("backup_size": null)", R"("backup_size": 1)"})),
       "duplicate field `backup_size` at line 13 column 16", nullptr},
      {"null signatures", object_text(with({R"("signatures": null)"})),
       "invalid type: null, expected a sequence at line 12 column 21", nullptr},
      {"null hashes", object_text(replacing("hashes", R"("hashes": null)")),
       "invalid type: null, expected a sequence at line 6 column 17", nullptr},
      {"group without shard_count", object_text(with({kGroupNoCount})),
       "missing field `shard_count` at line 12 column " +
           std::to_string(column_in_member(kGroupNoCount, "}]")),
       nullptr},
      {"string block_size", object_text(replacing("block_size", R"("block_size": "big")")),
       "invalid type: string \"big\", expected u64 at line 3 column 22", nullptr},
      {"negative block_size", object_text(replacing("block_size", R"("block_size": -1)")),
       "invalid value: integer `-1`, expected u64 at line 3 column 19", nullptr},
      {"fractional num_data", object_text(replacing("num_data", R"("num_data": 1.5)")),
       "invalid type: floating point `1.5`, expected u64 at line 4 column 18", nullptr},
      {"block size past 64 bits",
       object_text(replacing("block_size", R"("block_size": 18446744073709551616)")),
       "invalid value: integer `18446744073709551616`, expected u64 at line 3 column 37",
       nullptr},
      {"compressed as number", object_text(replacing("compressed", R"("compressed": 1)")),
       "invalid type: integer `1`, expected a boolean at line 8 column 18", nullptr},
      {"number among hashes", object_text(replacing("hashes", R"("hashes": ["h0", 7])")),
       "invalid type: integer `7`, expected a string at line 6 column 21", nullptr},
      {"nested duplicate",
       object_text(with({R"("signature": {"algorithm": "a", "algorithm": "b"})"})),
       "duplicate field `algorithm` at line 12 column 46", nullptr},
      {"incremental without deleted", object_text(with({R"("incremental": {})"})),
       "missing field `deleted` at line 12 column 19", nullptr},
      {"not an object", "[1]", "invalid type: sequence, expected struct ZuManifest at line 1 column 1",
       nullptr},
      {"data after the object", object_text(required_members()) + "\n{}",
       "trailing characters at line 13 column 1", nullptr},
      {"truncated", object_text(required_members()).substr(0, 40),
       "EOF while parsing an object at line 3 column 18", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      ZuManifest m = manifest_from_json(c.text);
      // If a case meant to fail is accepted, this fails, because its expected error is not empty.
      EXPECT_EQ(c.error, "") << c.text;
      if (c.check) {
        EXPECT_TRUE(c.check(m)) << c.text;
      }
    } catch (const CoreError& e) {
      // An accepted case that throws falls through here and fails against its empty expected
      // error. Both the bare message and the what() text with its prefix are checked.
      EXPECT_EQ(e.kind(), ErrorKind::Serialization);
      EXPECT_EQ(e.message(), c.error) << c.text;
      EXPECT_EQ(std::string(e.what()), "serialization error: " + c.error);
    }
  }
}

// Damaged texts must give a clean Serialization error (or, for a harmless
// change, a record), never a crash: every truncation of a full manifest
// (always an error) and every single-byte replacement by a character that
// matters to the syntax.
TEST(ManifestJsonTest, DamagedTextFailsCleanly) {
  const std::string text = kFullText;
  // True when the text was accepted.
  auto read = [](const std::string& damaged) {
    try {
      manifest_from_json(damaged);
      return true;
    } catch (const CoreError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Serialization) << damaged;
      EXPECT_NE(e.message().find(" at line "), std::string::npos) << e.message();
    }
    return false;
  };
  // Every proper prefix is tried, down to the empty string, and each one must be rejected. The
  // full text itself is never tried here.
  for (size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(read(text.substr(0, n))) << n;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // The characters are those that open, close or separate JSON values, plus a control byte and a
    // byte that never appears in UTF-8. The result is not checked, because some replacements leave
    // valid text; only how read fails matters.
    for (char c : std::string("{}[]\",:0-n\x01\xff")) {
      std::string damaged = text;
      damaged[i] = c;
      read(damaged);
    }
  }
}

}  // namespace
}  // namespace zu
