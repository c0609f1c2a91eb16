// Whole trees through the built zu and back: every kind of file system
// object in both protection modes, GNU tar reading the same archive, and
// repair of damaged shard members located with `zu index`.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "test_util.h"
#include "zu/json.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

// What a restore must reproduce of each entry: type, permission bits and
// content or link target.
std::map<std::string, std::string> describe_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string d = std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode)) d += read_text(e.path());
    if (S_ISLNK(st.st_mode)) d += fs::read_symlink(e.path()).string();
    out[fs::relative(e.path(), root).string()] = d;
  }
  return out;
}

void must(const std::string& command) {
  RunResult r = run_shell(command);
  ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.err;
}

// Member name -> (data offset, size), read from the sidecar index of `archive`.
std::map<std::string, std::pair<uint64_t, uint64_t>> member_data(const fs::path& archive) {
  const fs::path idx = archive.string() + ".idx";
  fs::remove(idx);
  RunResult r = run_zu({"index", archive.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  JsonValue doc = json_parse(read_text(idx));
  for (const JsonMember& top : json_object(doc)) {
    if (top.key != "entries") continue;
    for (const JsonValue& entry : json_array(top.value)) {
      std::string path;
      uint64_t offset = 0, size = 0;
      for (const JsonMember& field : json_object(entry)) {
        if (field.key == "path") path = json_string(field.value);
        if (field.key == "data_offset") offset = json_u64(field.value);
        if (field.key == "size") size = json_u64(field.value);
      }
      out.emplace(path, std::make_pair(offset, size));  // the first of a name
    }
  }
  return out;
}

// Overwrites the first bytes of a member's data in place.
void damage(const fs::path& archive, std::pair<uint64_t, uint64_t> member) {
  std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(member.first));
  const std::string junk(std::min<uint64_t>(member.second, 16), '\x5a');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path src = tmp_ / "tree";
    write_file(src / "notes.txt", "plain text\n");
    std::mt19937 rng(7);
    std::string random(200000, '\0');
    for (auto& c : random) c = static_cast<char>(rng());
    write_file(src / "bin/random.bin", random);
    write_file(src / "bin/copy.bin", random);  // stored once, then as a link
    write_file(src / "empty1", "");
    write_file(src / "empty2", "");
    std::string five(5 << 20, '\0');
    for (size_t i = 0; i < five.size(); i += 4096) five[i] = static_cast<char>(rng());
    write_file(src / "five.dat", five);  // a member spanning two groups
    write_file(src / (std::string(80, 'd') + "/" + std::string(60, 'e') + "/deep.txt"), "deep");
    fs::create_symlink("notes.txt", src / "link");
    ::chmod((src / "notes.txt").c_str(), 0640);
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    must("truncate -s 3M " + (src / "sparse.img").string() + " && printf middle | dd of=" +
         (src / "sparse.img").string() + " bs=1 seek=1500000 conv=notrunc status=none");
  }
  std::string at(const std::string& rel) const { return (tmp_ / rel).string(); }

  void expect_restores(const std::string& archive, const std::string& dest) {
    RunResult r = run_zu({"unpack", archive, at(dest)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(describe_tree(tmp_ / dest / "tree"), describe_tree(tmp_ / "tree"));
  }

  TempDir tmp_;
};

TEST_F(RoundTripTest, EveryKindOfEntryInBothModes) {
  for (bool duplicate : {false, true}) {
    SCOPED_TRACE(duplicate ? "duplicate" : "parity");
    const std::string archive = at(duplicate ? "dup.zu" : "par.zu");
    std::vector<std::string> args = {"pack", at("tree"), archive};
    if (duplicate) args.push_back("--duplicate");
    ASSERT_EQ(run_zu(args).exit_code, 0);
    expect_restores(archive, duplicate ? "out-dup" : "out-par");

    // The same archive is an ordinary tar to GNU tar.
    fs::create_directory(tmp_ / "gnu");
    must("tar -xf " + archive + " -C " + at("gnu"));
    EXPECT_EQ(describe_tree(tmp_ / "gnu" / "tree"), describe_tree(tmp_ / "tree"));
    fs::remove_all(tmp_ / "gnu");

    // Packing again gives the same bytes.
    ASSERT_EQ(run_zu({"pack", at("tree"), at("again.zu"), duplicate ? "--duplicate" : "-v"})
                  .exit_code,
              0);
    EXPECT_EQ(read_text(archive), read_text(at("again.zu")));
  }
  RunResult piped = run_shell(zu_binary() + " pack " + at("tree") + " - | " + zu_binary() +
                              " unpack - " + at("out-pipe"));
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(describe_tree(tmp_ / "out-pipe" / "tree"), describe_tree(tmp_ / "tree"));
}

TEST_F(RoundTripTest, TwoDamagedShardsPerGroupAreRepairedThreeAreNot) {
  const fs::path clean = tmp_ / "clean.zu";
  ASSERT_EQ(run_zu({"pack", at("tree"), clean.string()}).exit_code, 0);
  const auto members = member_data(clean);
  std::vector<std::string> groups;
  for (const auto& [name, where] : members) {
    if (name.ends_with("/shard.000.bin")) groups.push_back(name.substr(0, name.size() - 13));
  }
  ASSERT_GE(groups.size(), 3u);  // small files, then the two pieces of five.dat

  const std::pair<int, int> pairs[] = {{0, 1}, {2, 5}, {3, 4}, {1, 4}};
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
    const fs::path copy = tmp_ / "damaged.zu";
    fs::copy_file(clean, copy, fs::copy_options::overwrite_existing);
    for (const std::string& g : groups) {
      damage(copy, members.at(g + "shard.00" + std::to_string(a) + ".bin"));
      damage(copy, members.at(g + "shard.00" + std::to_string(b) + ".bin"));
    }
    fs::remove_all(tmp_ / "repaired");
    expect_restores(copy.string(), "repaired");
    EXPECT_EQ(run_zu({"verify", copy.string()}).exit_code, 0);
  }

  // Three shards of a group lost: the inline payload stands in for it, and
  // verify names the damage.
  const fs::path lost = tmp_ / "lost.zu";
  fs::copy_file(clean, lost);
  for (int s : {0, 2, 5}) damage(lost, members.at(groups[0] + "shard.00" + std::to_string(s) + ".bin"));
  expect_restores(lost.string(), "from-payload");
  RunResult v = run_zu({"verify", lost.string()});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_NE(v.err.find(groups[0] + "shard.002.bin"), std::string::npos) << v.err;
  // The same for scripts: the three lost shards, by group and shard.
  RunResult j = run_zu({"verify", "--json", lost.string()});
  EXPECT_EQ(j.exit_code, 0) << j.err;
  std::vector<std::string> lost_shards;
  bool ok = false;
  const JsonValue report = json_parse(j.out);
  for (const JsonMember& field : json_object(report)) {
    if (field.key == "ok") ok = field.value.type == JsonType::Bool && field.value.boolean;
    if (field.key != "damage") continue;
    for (const JsonValue& d : json_array(field.value)) {
      for (const JsonMember& f : json_object(d)) {
        if (f.key == "member") lost_shards.push_back(json_string(f.value));
      }
    }
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(lost_shards, (std::vector<std::string>{groups[0] + "shard.000.bin", groups[0] + "shard.002.bin",
                                                   groups[0] + "shard.005.bin"}));
  // With the payload damaged as well (at its start, in the group's range),
  // the group's failure stands.
  const auto manifest = members.at(".zu/manifest.json");
  damage(lost, {manifest.first + (manifest.second + 511) / 512 * 512, 16});
  RunResult r = run_zu({"unpack", lost.string(), at("nothing")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("parity reconstruct: "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(tmp_ / "nothing" / "tree"));
  EXPECT_EQ(run_zu({"verify", lost.string()}).exit_code, 1);
}

TEST_F(RoundTripTest, DuplicateModeFallsBackToThePayloadWhenTheBackupIsDamaged) {
  const fs::path archive = tmp_ / "dup.zu";
  ASSERT_EQ(run_zu({"pack", at("tree"), archive.string(), "--duplicate"}).exit_code, 0);
  damage(archive, member_data(archive).at(".zu/backup.tar.zst"));
  expect_restores(archive.string(), "out");
}

}  // namespace
}  // namespace zu::test
