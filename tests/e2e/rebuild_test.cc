// zu append and zu update as a user runs them: member order, the update
// rule, protection modes, signatures, and the archive's fate on failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "tar_fixture.h"
#include "test_util.h"
#include "signing/base64.h"
#include "zu/container.h"
#include "zu/file_util.h"
#include "zu/progress.h"
#include "zu/rebuild.h"
#include "zu/signature.h"
#include "zu/signer.h"
#include "zu/tar_reader.h"
#include "zu/tar_writer.h"
#include "zuar_writer.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// (name, type flag) of the archived members, the container's own left out.
std::vector<std::pair<std::string, char>> members(const fs::path& archive) {
  std::vector<uint8_t> bytes = read_file(archive);
  TarReader reader(bytes);
  std::vector<std::pair<std::string, char>> out;
  while (auto m = reader.next()) {
    if (m->path.rfind(".zu/", 0) != 0) out.emplace_back(m->path, m->type);
  }
  return out;
}

std::vector<std::string> names(const fs::path& archive) {
  std::vector<std::string> out;
  for (const auto& [name, type] : members(archive)) out.push_back(name);
  return out;
}

class RebuildTest : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return (tmp_ / rel).string(); }
  void sh(const std::string& command) {
    RunResult r = run_shell(command, "", tmp_.path());
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.err;
  }
  void pack(const std::string& input, const std::string& archive,
            std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"pack", at(input), at(archive)};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run_zu(args, "", {"-ZU_SIGN_KEY"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  RunResult rebuild(const std::string& command, const std::string& archive,
                    const std::string& input, std::vector<std::string> extra = {},
                    std::vector<std::string> env = {"-ZU_SIGN_KEY"}) {
    std::vector<std::string> args = {command, at(archive), at(input)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_zu(args, "", env);
  }
  std::map<std::string, std::string> unpacked(const std::string& archive) {
    fs::remove_all(tmp_ / "out");
    RunResult r = run_zu({"unpack", at(archive), at("out")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return files_below(tmp_ / "out");
  }

  TempDir tmp_;
};

TEST_F(RebuildTest, AppendReplacesInPlaceAndAddsAtTheEnd) {
  write_file(tmp_ / "docs/b.md", "b\n");
  pack("docs", "docs.zu");
  write_file(tmp_ / "in/docs/a.md", "a\n");
  write_file(tmp_ / "in/docs/b.md", "new b\n");
  RunResult r = rebuild("append", "docs.zu", "in/docs");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("Appended into " + at("docs.zu") + " \\(4 members, 3584 bytes payload\\)\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names(tmp_ / "docs.zu"), (std::vector<std::string>{"docs", "docs/b.md", "docs/a.md"}));
  EXPECT_EQ(unpacked("docs.zu"),
            (std::map<std::string, std::string>{{"docs/a.md", "a\n"}, {"docs/b.md", "new b\n"}}));
}

TEST_F(RebuildTest, UpdateReplacesOnlyStrictlyNewerMembers) {
  write_file(tmp_ / "docs/b.md", "old\n");
  sh("touch -d '2020-01-01 00:00:00' docs/b.md");
  pack("docs", "docs.zu", {"--exclude", "*.tmp"});
  write_file(tmp_ / "in/docs/b.md", "new\n");
  write_file(tmp_ / "in/docs/c.md", "c\n");
  write_file(tmp_ / "in/docs/skip.tmp", "x\n");
  sh("touch -d '2020-01-01 00:00:00' in/docs/b.md");

  RunResult r = rebuild("update", "docs.zu", "in/docs", {"--exclude", "*.tmp"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("Updated " + at("docs.zu") + " \\(4 members, [0-9]+ bytes payload\\)\n"));
  EXPECT_EQ(unpacked("docs.zu"),
            (std::map<std::string, std::string>{{"docs/b.md", "old\n"}, {"docs/c.md", "c\n"}}));

  sh("touch -d '2020-01-01 00:00:01' in/docs/b.md");
  r = rebuild("update", "docs.zu", "in/docs", {"--exclude", "*.tmp"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(unpacked("docs.zu"),
            (std::map<std::string, std::string>{{"docs/b.md", "new\n"}, {"docs/c.md", "c\n"}}));
  EXPECT_EQ(names(tmp_ / "docs.zu"), (std::vector<std::string>{"docs", "docs/b.md", "docs/c.md"}));
}

// What the new stream repeats of the old one, group for group from the
// start, keeps its shards: an append encodes only what it adds, an update
// what follows the first replaced member. A damaged old shard is not
// carried over; its group is encoded afresh.
TEST_F(RebuildTest, UnchangedGroupsKeepTheirShards) {
  sh("mkdir -p t/a t/z && head -c 9M /dev/urandom > t/a/big && head -c 6M /dev/urandom > t/z/late");
  write_file(tmp_ / "more/x", "x\n");
  pack("t", "t.zu");
  const ZuManifest packed = load_manifest(tmp_ / "t.zu").manifest;
  ASSERT_GE(packed.groups->size(), 5u);
  auto kept = [&](const ZuManifest& now) {
    size_t groups = 0;
    while (groups < now.groups->size() && groups < packed.groups->size() &&
           (*now.groups)[groups] == (*packed.groups)[groups] &&
           std::equal(packed.hashes.begin() + (*packed.groups)[groups].shard_offset,
                      packed.hashes.begin() + (*packed.groups)[groups].shard_offset + 6,
                      now.hashes.begin() + (*now.groups)[groups].shard_offset)) {
      ++groups;
    }
    return groups;
  };

  RebuildRequest request;
  request.archive = tmp_ / "t.zu";
  request.input = tmp_ / "more";
  // The append extends the archive: every group but the last is carried
  // unread, and the last is encoded again with what follows it (here it
  // ended at a member's end, so its shards come out the same).
  EXPECT_EQ(rebuild_archive(request).reused_groups, packed.groups->size() - 1);
  const ZuManifest appended = load_manifest(tmp_ / "t.zu").manifest;
  EXPECT_EQ(kept(appended), packed.groups->size());
  EXPECT_EQ(appended.groups->size(), packed.groups->size() + 1);

  // t/z/late is replaced: the groups before it stay (which they are
  // depends on the order the walk met t/a and t/z), the rest is new.
  const uint64_t replaced_at = layout_of(tmp_ / "t.zu").at("t/z/late").header;
  size_t before = 0;
  while (before < packed.groups->size() &&
         (*packed.groups)[before].offset + (*packed.groups)[before].uncompressed_len <= replaced_at) {
    ++before;
  }
  sh("head -c 6M /dev/urandom > t/z/late && touch -d '+1 hour' t/z/late");
  ASSERT_EQ(rebuild("update", "t.zu", "t").exit_code, 0);
  const ZuManifest updated = load_manifest(tmp_ / "t.zu").manifest;
  EXPECT_GE(before, 1u);
  EXPECT_EQ(kept(updated), before);

  // A shard of the first group damaged in place: the group is encoded
  // again, and the new archive holds no damage.
  const auto layout = layout_of(tmp_ / "t.zu");
  {
    std::fstream f(tmp_ / "t.zu", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(layout.at(".zu/groups/0/shard.001.bin").header + 512));
    f.put('\x7f');
  }
  const size_t groups_before = load_manifest(tmp_ / "t.zu").manifest.groups->size();
  const RebuildResult rebuilt = rebuild_archive(request);
  // Every group but the damaged one and the last (short) one are taken.
  EXPECT_EQ(rebuilt.reused_groups, groups_before - 2);
  RunResult verified = run_zu({"verify", at("t.zu")});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  std::map<std::string, std::string> want = files_below(tmp_ / "t");
  for (auto& [name, content] : files_below(tmp_ / "more")) want["more/" + name] = content;
  std::map<std::string, std::string> got;
  for (auto& [name, content] : unpacked("t.zu")) got[name.substr(name.find('/') + 1)] = content;
  EXPECT_EQ(got.size(), want.size());
}

// An append that only adds extends the archive: what comes before its last
// group is carried without being encoded again. That rests on the digest
// state the manifest records for the last group and on the payload the
// file holds digesting to it, so a state that stands elsewhere, a payload
// byte changed or a member replaced falls back to the full rebuild, which
// heals what it restores; either way the result verifies and restores
// exactly. Damage in a carried shard is carried, found by verify and healed
// by repair. A signing key extends only what it signed itself; the copies
// the manifest names are kept only where they are members.
TEST_F(RebuildTest, AppendsExtendOnlyWhatTheyCanProve) {
  sh("mkdir -p t/a && head -c 5M /dev/urandom > t/a/big && head -c 300K /dev/urandom > t/a/small");
  write_file(tmp_ / "more/x", "x\n");
  write_file(tmp_ / "t2/t/a/small", "replaced\n");
  std::array<uint8_t, 32> mine{};
  std::array<uint8_t, 32> other{};
  for (size_t i = 0; i < 32; ++i) {
    mine[i] = static_cast<uint8_t>(i * 5 + 3);
    other[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  const auto hex = [](const std::array<uint8_t, 32>& seed) {
    std::string out;
    for (uint8_t b : seed) out += std::string{"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};
    return out;
  };
  write_file(tmp_ / "mine.hex", hex(mine));
  write_file(tmp_ / "other.hex", hex(other));

  const auto flip = [&](std::string& bytes, const std::string& member, uint64_t at) {
    bytes[layout_of(tmp_ / "t.zu").at(member).header + 512 + at] ^= 1;
  };
  using Edit = std::function<void(ZuManifest&, std::string&)>;
  const Edit none = [](ZuManifest&, std::string&) {};
  struct Case {
    const char* what;
    Edit edit;
    const char* packed_with;  // key file the archive is signed with, or ""
    bool sign;                // the append signs with mine.hex
    const char* input;
    bool extended;
    bool carried_damage;
  };
  const Case cases[] = {
      {"as packed", none, "", false, "more", true, false},
      {"no recorded state", [](ZuManifest& m, std::string&) { m.stream_midstate.reset(); }, "", false, "more",
       false, false},
      {"state of other bytes", [](ZuManifest& m, std::string&) { m.stream_midstate->state[5] ^= 1; }, "",
       false, "more", false, false},
      {"state at another offset",
       [](ZuManifest& m, std::string&) { m.stream_midstate->offset = (*m.groups)[1].offset; }, "", false,
       "more", false, false},
      {"a payload byte changed before the last group",
       [&](ZuManifest&, std::string& bytes) { flip(bytes, "t/a/big", 4096); }, "", false, "more", false,
       false},
      {"a shard of the last group damaged",
       [&](ZuManifest& m, std::string& bytes) {
         flip(bytes, ".zu/groups/" + std::to_string(m.groups->size() - 1) + "/shard.000.bin", 3);
       },
       "", false, "more", true, false},
      {"a carried shard damaged",
       [&](ZuManifest&, std::string& bytes) { flip(bytes, ".zu/groups/1/shard.001.bin", 7); }, "", false,
       "more", true, true},
      {"copies naming no link",
       [](ZuManifest& m, std::string&) { m.copies = {"t/a/big", "more/x", "no/such"}; }, "", false, "more",
       true, false},
      {"a member replaced", none, "", false, "t2/t", false, false},
      {"signed by the key that signs", none, "mine.hex", true, "more", true, false},
      {"signed by another key", none, "other.hex", true, "more", false, false},
      {"unsigned, then signed", none, "", true, "more", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.packed_with) {
      pack("t", "t.zu", {"--sign-key", at(c.packed_with)});
    } else {
      pack("t", "t.zu");
    }
    ZuManifest m = load_manifest(tmp_ / "t.zu").manifest;
    ASSERT_TRUE(m.stream_midstate.has_value());
    ASSERT_GE(m.groups->size(), 3u);
    std::string bytes = read_text(tmp_ / "t.zu");
    c.edit(m, bytes);
    if (!*c.packed_with) bytes = with_manifest_text(bytes, manifest_to_json(m));
    write_file(tmp_ / "t.zu", bytes);

    RebuildRequest request;
    request.archive = tmp_ / "t.zu";
    request.input = tmp_ / c.input;
    if (c.sign) request.signer = LocalKey(mine);
    EXPECT_EQ(rebuild_archive(request).extended, c.extended);
    const ZuManifest now = load_manifest(tmp_ / "t.zu").manifest;
    EXPECT_EQ(now.copies, std::vector<std::string>{});
    EXPECT_EQ(now.manifest_signatures.size(), c.sign ? 1u : 0u);
    std::map<std::string, std::string> want = files_below(tmp_ / "t");
    if (std::string(c.input) == "more") {
      want["x"] = "x\n";  // more/x, its top directory left out as for the others
    } else {
      want["a/small"] = "replaced\n";
    }
    RunResult verified = run_zu({"verify", at("t.zu")});
    if (c.carried_damage) {
      EXPECT_THAT(verified.err, HasSubstr("damaged"));
      RunResult repaired = run_zu({"repair", at("t.zu")});
      ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
      verified = run_zu({"verify", at("t.zu")});
    }
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(verified.err, "");
    std::map<std::string, std::string> got;
    for (auto& [name, content] : unpacked("t.zu")) got[name.substr(name.find('/') + 1)] = content;
    std::vector<std::string> differing;
    for (const auto& [name, content] : want) {
      if (!got.contains(name) || got[name] != content) differing.push_back(name);
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(differing, std::vector<std::string>{});
  }
}

// An update reads nothing of the input members it would not take (not newer
// than the archived ones), so a tree that gained files under directories
// whose times stay extends the archive. What it passes over is judged by
// the archive's payload headers only while the payload check may still
// vouch for them: when it fails, the input is judged again by the restored
// stream, and a forged future time in a payload header keeps no newer file
// out.
TEST_F(RebuildTest, UpdatePassesOverWhatIsNotNewerByVerifiedTimes) {
  sh("mkdir -p t/a && head -c 5M /dev/urandom > t/a/big && echo old > t/a/small");
  const std::string old_times = "touch -d '2020-01-01 00:00:00' t/a/big t/a/small t/a t";
  sh(old_times);
  pack("t", "t.zu");
  RebuildRequest request;
  request.archive = tmp_ / "t.zu";
  request.input = tmp_ / "t";
  request.update = true;
  // The archive unpacked, named as below the input.
  const auto restored = [&] {
    std::map<std::string, std::string> out;
    for (auto& [name, content] : unpacked("t.zu")) out[name.substr(name.find('/') + 1)] = content;
    return out;
  };

  write_file(tmp_ / "t/a/new", "new\n");
  sh(old_times);
  EXPECT_TRUE(rebuild_archive(request).extended);
  EXPECT_EQ(restored(), files_below(tmp_ / "t"));
  EXPECT_EQ(names(tmp_ / "t.zu").back(), "t/a/new");

  write_file(tmp_ / "t/a/small", "newer\n");
  sh(old_times + " && touch -d '2021-01-01 00:00:00' t/a/small");
  std::vector<uint8_t> bytes = read_file(tmp_ / "t.zu");
  const size_t header = layout_of(tmp_ / "t.zu").at("t/a/small").header;
  put_octal(bytes, header, 136, 12, 4102444800);  // 2100-01-01
  fix_checksum(bytes, header);
  write_file(tmp_ / "t.zu", std::string(bytes.begin(), bytes.end()));
  EXPECT_FALSE(rebuild_archive(request).extended);
  EXPECT_EQ(restored(), files_below(tmp_ / "t"));
  RunResult verified = run_zu({"verify", at("t.zu")});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
}

// An archive whose members the input replaces is written again from its
// own payload, taken only where that payload matches its digests: a byte
// changed in it leaves the rebuild to the stream restored from the shards.
// Either way hard links stay links and copies stay files of their own.
TEST_F(RebuildTest, ReplacedMembersRewriteOnlyFromAPayloadThatHolds) {
  sh("mkdir -p t/a && head -c 3M /dev/urandom > t/a/big && echo old > t/a/small && echo same > t/c1 && "
     "echo same > t/c2 && ln t/c1 t/link");
  pack("t", "t.zu");
  RebuildRequest request;
  request.archive = tmp_ / "t.zu";
  request.input = tmp_ / "t";
  request.update = true;
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "a payload byte changed" : "the payload as written");
    write_file(tmp_ / "t/a/small", changed ? "second\n" : "first\n");
    sh(changed ? "touch -d '2031-01-01 00:00:00' t/a/small" : "touch -d '2030-01-01 00:00:00' t/a/small");
    if (changed) {
      std::vector<uint8_t> bytes = read_file(tmp_ / "t.zu");
      bytes.at(layout_of(tmp_ / "t.zu").at("t/a/big").header + 512 + 1000) ^= 1;
      write_file(tmp_ / "t.zu", std::string(bytes.begin(), bytes.end()));
    }
    EXPECT_FALSE(rebuild_archive(request).extended);
    std::map<std::string, std::string> restored;
    for (auto& [name, content] : unpacked("t.zu")) restored[name.substr(name.find('/') + 1)] = content;
    EXPECT_TRUE(restored == files_below(tmp_ / "t")) << "the archive does not hold the input tree";
    const auto links = [&](const char* name) { return fs::hard_link_count(tmp_ / "out/t" / name); };
    EXPECT_EQ(links("c1") + links("link") + links("c2"), 5u);  // c1 and link one file, c2 its own
    RunResult verified = run_zu({"verify", at("t.zu")});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
  }
}

// The same while the archive's payload changes under the update, as a
// writer with access to the file may change it: the rewrite checks the
// bytes it merges from, never other ones, so the result holds the genuine
// tree, or the update fails.
TEST_F(RebuildTest, ReplacedMembersRewriteFromTheBytesTheyCheck) {
  sh("mkdir -p t/a && head -c 2M /dev/urandom > t/a/big && echo old > t/a/small");
  pack("t", "genuine.zu");
  const uint64_t at_byte = layout_of(tmp_ / "genuine.zu").at("t/a/big").header + 512 + 1000;
  const std::vector<uint8_t> genuine = read_file(tmp_ / "genuine.zu");
  int succeeded = 0;
  for (int run = 0; run < 15; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::copy_file(tmp_ / "genuine.zu", tmp_ / "t.zu", fs::copy_options::overwrite_existing);
    write_file(tmp_ / "t/a/small", "run " + std::to_string(run) + "\n");
    sh("touch -d '@" + std::to_string(2000000000 + run) + "' t/a/small");
    // Held open: once the update puts its archive in place, the writer goes
    // on changing the old file only.
    const int fd = ::open((tmp_ / "t.zu").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (uint8_t flip = 1; !stop; flip ^= 1) {
        const uint8_t b = genuine[at_byte] ^ flip;
        if (::pwrite(fd, &b, 1, static_cast<off_t>(at_byte)) != 1) return;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    RunResult r = rebuild("update", "t.zu", "t");
    stop = true;
    writer.join();
    ::close(fd);
    ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
    if (r.exit_code != 0) continue;
    ++succeeded;
    std::map<std::string, std::string> restored;
    for (auto& [name, content] : unpacked("t.zu")) restored[name.substr(name.find('/') + 1)] = content;
    ASSERT_TRUE(restored == files_below(tmp_ / "t")) << "the archive does not hold the input tree";
  }
  EXPECT_GT(succeeded, 0);
}

// A writer of the archive forges a member's stored time until the update
// has walked its input, then puts the bytes back: what the update passes
// over is judged by the bytes its check covers, so the newer file is still
// stored.
TEST_F(RebuildTest, WhatUpdatePassesOverIsJudgedByCheckedTimes) {
  // Forges at once; puts the bytes back once the walk has written what it
  // announced, before anything after the walk reads the archive.
  class ForgeWhileWalking : public Progress {
   public:
    ForgeWhileWalking(const fs::path& archive, uint64_t header) : archive_(archive), header_(header) {
      std::vector<uint8_t> block(512);
      std::ifstream(archive_, std::ios::binary).seekg(static_cast<std::streamoff>(header_)).read(
          reinterpret_cast<char*>(block.data()), 512);
      genuine_ = block;
      put_octal(block, 0, 136, 12, 4102444800);  // 2100-01-01
      fix_checksum(block, 0);
      write_block(block);
    }
    void start(uint64_t total) override {
      if (starts_++ > 0) return put_back();
      total_ = total;
    }
    // The walk advances from one thread; later passes may advance from
    // several, and do nothing here.
    void advance(uint64_t bytes) override {
      if (starts_ != 1) return;
      done_ += bytes;
      if (done_ >= total_ && !restored_) {
        put_back();
        walked_forged_ = true;
      }
    }
    // Whether the walk ran over the forged bytes and they were put back
    // as it ended.
    bool walked_forged() const { return walked_forged_; }

   private:
    void put_back() {
      if (restored_) return;
      write_block(genuine_);
      restored_ = true;
    }
    void write_block(const std::vector<uint8_t>& block) {
      const int fd = ::open(archive_.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(header_)), 512);
      ::close(fd);
    }
    fs::path archive_;
    uint64_t header_;
    std::vector<uint8_t> genuine_;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    std::atomic<int> starts_ = 0;
    bool restored_ = false;
    bool walked_forged_ = false;
  };

  sh("mkdir -p t/a && echo old > t/a/small && echo rep0 > t/a/rep");
  const std::string old_times = "touch -d '2020-01-01 00:00:00' t/a/small t/a/rep t/a t";
  sh(old_times);
  pack("t", "t.zu");
  write_file(tmp_ / "t/a/small", "NEW\n");
  write_file(tmp_ / "t/a/rep", "rep1\n");  // replaced too: the archive is rewritten
  sh(old_times + " && touch -d '2030-01-01 00:00:00' t/a/small t/a/rep");
  ForgeWhileWalking forger(tmp_ / "t.zu", layout_of(tmp_ / "t.zu").at("t/a/small").header);
  RebuildRequest request;
  request.archive = tmp_ / "t.zu";
  request.input = tmp_ / "t";
  request.update = true;
  request.options.progress = &forger;
  rebuild_archive(request);
  forger.start(0);  // puts the bytes back if nothing did
  EXPECT_TRUE(forger.walked_forged());
  const auto restored = unpacked("t.zu");
  EXPECT_EQ(restored.at("t/a/small"), "NEW\n");
  EXPECT_EQ(restored.at("t/a/rep"), "rep1\n");
}

// A writer of the archive changes a payload byte once an append has begun
// to walk its input: the bytes the extension keeps come from the copy the
// check covers, so the new archive holds the old members as they were.
TEST_F(RebuildTest, AppendKeepsTheBytesItChecked) {
  // Changes the byte at the first pass's start.
  class ChangeAtTheWalk : public Progress {
   public:
    ChangeAtTheWalk(const fs::path& archive, uint64_t at) : archive_(archive), at_(at) {}
    void start(uint64_t) override {
      if (changed_.exchange(true)) return;
      const int fd = ::open(archive_.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      uint8_t b = 0;
      EXPECT_EQ(::pread(fd, &b, 1, static_cast<off_t>(at_)), 1);
      b ^= 0x55;
      EXPECT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(at_)), 1);
      ::close(fd);
    }
    void advance(uint64_t) override {}

   private:
    fs::path archive_;
    uint64_t at_;
    std::atomic<bool> changed_ = false;
  };

  // Several groups, so that the extension keeps the first ones' bytes.
  sh("mkdir -p t in/u && head -c 12M /dev/urandom > t/first && echo second > t/second && echo new > in/u/new");
  pack("t", "t.zu");
  ChangeAtTheWalk changer(tmp_ / "t.zu", layout_of(tmp_ / "t.zu").at("t/first").header + 512 + 100);
  RebuildRequest request;
  request.archive = tmp_ / "t.zu";
  request.input = tmp_ / "in/u";  // new names only
  request.options.progress = &changer;
  EXPECT_TRUE(rebuild_archive(request).extended);
  RunResult verified = run_zu({"verify", at("t.zu")});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.err.find("damage"), std::string::npos) << verified.err;
  const auto restored = unpacked("t.zu");
  EXPECT_TRUE(restored.at("t/first") == read_text(tmp_ / "t/first"));
  EXPECT_EQ(restored.at("u/new"), "new\n");
}

TEST_F(RebuildTest, ArchivesKeepTheirProtectionMode) {
  write_file(tmp_ / "docs/b.md", "b\n");
  write_file(tmp_ / "in/docs/a.md", "a\n");
  for (bool duplicate : {false, true}) {
    SCOPED_TRACE(duplicate ? "duplicate" : "parity");
    pack("docs", "docs.zu", duplicate ? std::vector<std::string>{"--duplicate"} : std::vector<std::string>{});
    RunResult r = rebuild("append", "docs.zu", "in/docs");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const ZuManifest m = load_manifest(tmp_ / "docs.zu").manifest;
    EXPECT_EQ(m.groups.has_value(), !duplicate);
    EXPECT_EQ(m.backup_hash.has_value(), duplicate);
    EXPECT_EQ(m.num_data, duplicate ? 1u : 4u);
    EXPECT_THAT(r.out, HasSubstr(duplicate ? "(1 members, " : "(4 members, "));
    RunResult verified = run_zu({"verify", at("docs.zu")});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(unpacked("docs.zu"),
              (std::map<std::string, std::string>{{"docs/a.md", "a\n"}, {"docs/b.md", "b\n"}}));
  }
}

TEST_F(RebuildTest, SparseMembersBecomeRegularAndNewCopiesBecomeLinks) {
  fs::create_directories(tmp_ / "docs");
  sh("truncate -s 1048576 docs/sparse && printf tail >> docs/sparse");
  pack("docs", "docs.zu");
  const auto before = members(tmp_ / "docs.zu");
  ASSERT_EQ(before.size(), 2u);
  if (before[1].second != 'S') GTEST_SKIP() << "the file system reports no holes";

  write_file(tmp_ / "in/docs/n1", "same content\n");
  write_file(tmp_ / "in/docs/n2", "same content\n");
  RunResult r = rebuild("append", "docs.zu", "in/docs");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, char> types;
  for (const auto& [name, type] : members(tmp_ / "docs.zu")) types[name] = type;
  EXPECT_EQ(types["docs/sparse"], '0');
  // One of the two copies (whichever the walk met second) links to the other.
  EXPECT_EQ((types["docs/n1"] == '1') + (types["docs/n2"] == '1'), 1);
  std::map<std::string, std::string> files = unpacked("docs.zu");
  EXPECT_EQ(files["docs/sparse"], std::string(1048576, '\0') + "tail");
  EXPECT_EQ(files["docs/n1"], "same content\n");
  EXPECT_EQ(files["docs/n2"], "same content\n");
}

TEST_F(RebuildTest, SignaturesFollowTheKey) {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 5 + 3);
  std::string hex;
  for (uint8_t b : seed) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  write_file(tmp_ / "key.hex", hex);
  const std::string pub = base64_encode(LocalKey(seed).public_key());
  write_file(tmp_ / "docs/b.md", "b\n");
  write_file(tmp_ / "in/docs/a.md", "a\n");
  const std::string warning = "warning: " + at("docs.zu") +
                              " is signed but no signing key was given; the rebuilt archive will "
                              "be unsigned\n";
  auto is_signed = [&] {
    const ZuManifest m = load_manifest(tmp_ / "docs.zu").manifest;
    return m.signature.has_value() || !m.signatures.empty();
  };

  // Without any key: a warning, and the archive loses its signature.
  pack("docs", "docs.zu", {"--sign-key", at("key.hex")});
  ASSERT_TRUE(is_signed());
  RunResult r = rebuild("append", "docs.zu", "in/docs");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, warning);
  EXPECT_FALSE(is_signed());

  // A key named by ZU_SIGN_KEY that cannot be used is a warning with the
  // reason, and the archive is rebuilt unsigned.
  pack("docs", "docs.zu", {"--sign-key", at("key.hex")});
  r = rebuild("append", "docs.zu", "in/docs", {}, {"ZU_SIGN_KEY=" + at("missing.key"), "-SSH_AUTH_SOCK"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "warning: cannot use signing key " + at("missing.key") +
                       ": No such file or directory (os error 2); through the SSH agent: "
                       "SSH_AUTH_SOCK not set (named by ZU_SIGN_KEY); continuing without a "
                       "signature\n");
  EXPECT_FALSE(is_signed());

  // The same key given with --sign-key ends the command; the archive stays.
  pack("docs", "docs.zu", {"--sign-key", at("key.hex")});
  const std::string before = read_text(tmp_ / "docs.zu");
  r = rebuild("append", "docs.zu", "in/docs", {"--sign-key", at("missing.key")}, {"-SSH_AUTH_SOCK"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: cannot use signing key " + at("missing.key") +
                       ": No such file or directory (os error 2); through the SSH agent: "
                       "SSH_AUTH_SOCK not set\n");
  EXPECT_EQ(read_text(tmp_ / "docs.zu"), before);

  // With the key: signed over the new Merkle root.
  pack("docs", "docs.zu", {"--sign-key", at("key.hex")});
  const std::string old_root = load_manifest(tmp_ / "docs.zu").manifest.merkle_root;
  write_file(tmp_ / "in/docs/c.md", "c\n");
  r = rebuild("update", "docs.zu", "in/docs", {"--sign-key", at("key.hex")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const ZuManifest m = load_manifest(tmp_ / "docs.zu").manifest;
  EXPECT_NE(m.merkle_root, old_root);
  ASSERT_EQ(m.signatures.size(), 1u);
  EXPECT_EQ(m.signatures[0].public_key, pub);
  EXPECT_NO_THROW(verify_manifest(m, manifest_to_json(m), TrustStore{pub}));
}

TEST_F(RebuildTest, FailuresLeaveTheOldArchiveAsItWas) {
  // Not an archive: no warning, the reader's error.
  write_file(tmp_ / "plain.zu", "hello");
  write_file(tmp_ / "in/docs/a.md", "a\n");
  RunResult r = rebuild("append", "plain.zu", "in/docs");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: "));
  EXPECT_THAT(r.err, HasSubstr("not a zu tar"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("warning")));
  EXPECT_EQ(read_text(tmp_ / "plain.zu"), "hello");

  // A damaged archive fails verification before anything is written.
  write_file(tmp_ / "docs/b.md", "b\n");
  pack("docs", "docs.zu");
  std::string bytes = read_text(tmp_ / "docs.zu");
  // In both copies of the manifest.
  for (size_t at = bytes.find("\"merkle_root\": \""); at != std::string::npos;
       at = bytes.find("\"merkle_root\": \"", at + 1)) {
    bytes[at + 16] = bytes[at + 16] == 'a' ? 'b' : 'a';
  }
  write_file(tmp_ / "bad.zu", bytes);
  r = rebuild("append", "bad.zu", "in/docs");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("merkle root does not match hash list"));
  EXPECT_EQ(read_text(tmp_ / "bad.zu"), bytes);

  // A missing input: the walk's error.
  r = rebuild("append", "docs.zu", "in/missing");
  EXPECT_EQ(r.exit_code, 1);

  // The new archive cannot be written completely (parity mode fails on its
  // shard file in TMPDIR, duplicate mode on the archive's own temporary
  // file): the old one stays byte for byte, and no temporary file is left.
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245 + 12345;
    noise += static_cast<char>(x >> 24);
  }
  write_file(tmp_ / "in/docs/noise.bin", noise);
  fs::create_directories(tmp_ / "scratch");
  for (bool duplicate : {false, true}) {
    SCOPED_TRACE(duplicate ? "duplicate" : "parity");
    pack("docs", "docs.zu", duplicate ? std::vector<std::string>{"--duplicate"} : std::vector<std::string>{});
    ASSERT_EQ(::chmod(at("docs.zu").c_str(), 0640), 0);
    const std::string old_bytes = read_text(tmp_ / "docs.zu");
    r = run_shell("TMPDIR=" + at("scratch") + " bash -c 'trap \"\" XFSZ; ulimit -f 64; exec " +
                      zu_binary() + " append docs.zu in/docs'",
                  "", tmp_.path());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("File too large"));
    EXPECT_EQ(read_text(tmp_ / "docs.zu"), old_bytes);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp_.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"bad.zu", "docs", "docs.zu", "in", "plain.zu", "scratch"}));
    EXPECT_TRUE(fs::is_empty(tmp_ / "scratch"));
  }

  // Without the limit the rebuild succeeds and the archive keeps its mode.
  r = rebuild("append", "docs.zu", "in/docs");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(at("docs.zu").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(unpacked("docs.zu")["docs/noise.bin"], noise);
}

// A member whose form a global record sets (here: a sparse member whose
// map leads its data) keeps the content the old archive restores to: the
// rebuild reads it again from the spooled stream as it was first read.
TEST_F(RebuildTest, MembersShapedByGlobalRecordsKeepTheirContent) {
  std::string map = "1\n512\n512\n";
  map.resize(512, '\0');
  Bytes tar;
  append_pax(tar, {{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "1024"}}, 'g');
  append_raw(tar, raw("docs", '5'));
  append_raw(tar, raw("docs/s", '0', map + std::string(512, 'D')));
  end_archive(tar);
  write_file(tmp_ / "g.zu", zuar_bytes(zuar_of(tar)));
  const std::string content = std::string(512, '\0') + std::string(512, 'D');
  ASSERT_EQ(unpacked("g.zu")["docs/s"], content);
  write_file(tmp_ / "in/docs/a.md", "a\n");
  RunResult r = rebuild("append", "g.zu", "in/docs");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(unpacked("g.zu"), (std::map<std::string, std::string>{{"docs/a.md", "a\n"}, {"docs/s", content}}));
}

TEST_F(RebuildTest, BinaryContainersAreRebuiltAsTarContainers) {
  write_file(tmp_ / "docs/b.md", "b\n");
  std::vector<uint8_t> tar;
  {
    VectorSink sink(tar);
    write_tar_stream({TarRoot{tmp_ / "docs", "docs"}}, sink, TarStreamOptions{});
  }
  const std::string container = zuar_bytes(zuar_of(tar));
  write_file(tmp_ / "bin.zu", container);
  write_file(tmp_ / "in/docs/a.md", "a\n");
  RunResult r = rebuild("append", "bin.zu", "in/docs");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(load_manifest(tmp_ / "bin.zu").kind, ContainerKind::Tar);
  EXPECT_FALSE(load_manifest(tmp_ / "bin.zu").manifest.groups.has_value());
  EXPECT_EQ(unpacked("bin.zu"),
            (std::map<std::string, std::string>{{"docs/a.md", "a\n"}, {"docs/b.md", "b\n"}}));

  // A damaged binary container reports its own reader's error.
  std::string damaged = container;
  damaged[4] = 2;
  write_file(tmp_ / "v2.zu", damaged);
  r = rebuild("append", "v2.zu", "in/docs");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("unsupported ZUAR version 2"));
}

}  // namespace
}  // namespace zu::test
