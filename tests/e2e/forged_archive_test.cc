// Forged archives through the built zu. An attacker who can rewrite an
// archive but not sign may change anything the signatures leave open. Each
// forgery here keeps the signed block digests and the signatures as they
// were; the outcome must be the genuine tree or an exit status of 1 with
// nothing written, never the attacker's content. Archives written before
// whole-manifest signatures (root signatures only, checked in as fixtures)
// may fall back to what the root does not bind only without a trust store,
// and then only with a warning.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tar_fixture.h"
#include "test_util.h"
#include "container/blocks.h"
#include "hashing/hashing.h"
#include "zu/file_util.h"
#include "zu/manifest.h"
#include "zu/tar_reader.h"
#include "zuar_writer.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const fs::path kLegacy = fs::path(ZU_SOURCE_DIR) / "tests/e2e/fixtures/legacy";

// One member of a tar container: its name, its data, and its bytes as
// stored (headers, data and padding), kept verbatim unless replaced.
struct Member {
  std::string name;
  std::string data;
  std::string stored;
};

// A tar container split into its manifest, the payload bytes between the
// manifest and the first protection member, and the protection members (the
// manifest's copy at the end left out: join writes it again).
struct Parts {
  std::string manifest;
  std::string payload;
  std::vector<Member> protection;
};

Parts split(const fs::path& archive) {
  const std::string bytes = read_text(archive);
  Bytes data = to_bytes(bytes);
  TarReader reader{std::span<const uint8_t>(data)};
  Parts parts;
  uint64_t payload_start = 0;
  uint64_t payload_end = 0;
  while (auto m = reader.next()) {
    std::vector<uint8_t> content = reader.read_data();
    Member member{m->path, std::string(content.begin(), content.end()),
                  bytes.substr(m->start_offset, m->end_offset - m->start_offset)};
    if (m->path == ".zu/manifest.json") {
      if (m->start_offset != 0) continue;
      parts.manifest = member.data;
      payload_start = payload_end = m->end_offset;
    } else if (m->path.rfind(".zu/", 0) == 0) {
      parts.protection.push_back(std::move(member));
    } else {
      payload_end = m->end_offset;
    }
  }
  parts.payload = bytes.substr(payload_start, payload_end - payload_start);
  return parts;
}

// The parts as the writer lays them out, the manifest first and last.
void join(const Parts& parts, const fs::path& archive) {
  Bytes out;
  append_raw(out, raw(".zu/manifest.json", '0', parts.manifest));
  const std::string manifest = to_string(out);
  std::string text = manifest + parts.payload;
  for (const Member& m : parts.protection) text += m.stored;
  text += manifest + std::string(1024, '\0');
  write_file(archive, text);
}

Member* find_member(Parts& parts, const std::string& name) {
  for (Member& m : parts.protection) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

void set_data(Member& m, const std::string& data) {
  Bytes out;
  append_raw(out, raw(m.name, '0', data));
  m.data = data;
  m.stored = to_string(out);
}

void edit_manifest(Parts& parts, const std::function<void(ZuManifest&)>& edit) {
  ZuManifest m = manifest_from_json(parts.manifest);
  edit(m);
  parts.manifest = manifest_to_json(m);
}

std::string flip_byte(std::string data, size_t at) {
  data[at % data.size()] ^= 0x40;
  return data;
}

// One way of rewriting an archive's parts, by name.
struct Forgery {
  const char* what;
  std::function<void(Parts&)> apply;
};

class ForgedArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = (work_ / "key").string();
    ASSERT_EQ(run_zu({"gen-key", "--out", key_}).exit_code, 0);
    // Both keys in one store: the fixtures' and this run's.
    const std::string pub = read_text(key_ + ".pub");
    ASSERT_EQ(run_zu({"trust", "--store", store(), "--add", pub, "--add-file",
                      (kLegacy / "key.pub").string()})
                  .exit_code,
              0);
    make_tree(work_ / "genuine" / "tree", "genuine");
    make_tree(work_ / "evil" / "tree", "EVIL");
    // The tree the old fixtures hold, alone, to compare restores with.
    fs::create_directories(work_ / "legacy");
    fs::copy(kLegacy / "tree", work_ / "legacy" / "tree",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  static void make_tree(const fs::path& root, const std::string& word) {
    write_file(root / "a.txt", word + " a\n");
    write_file(root / "sub" / "b.txt", std::string(5000, word[0]) + "\n");
  }

  std::string store() const { return (work_ / "store.json").string(); }

  // A signed archive of the genuine tree and an unsigned one of the evil
  // tree under the same root name, in the given mode.
  void pack_pair(bool duplicate, const std::string& tag) {
    std::vector<std::string> mode;
    if (duplicate) mode = {"--duplicate"};
    auto pack = [&](const std::string& tree, const std::string& out, bool sign) {
      std::vector<std::string> args = {"pack", (work_ / tree / "tree").string(), out};
      args.insert(args.end(), mode.begin(), mode.end());
      if (sign) args.insert(args.end(), {"--sign-key", key_});
      RunResult r = run_zu(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    pack("genuine", (work_ / (tag + ".zu")).string(), true);
    pack("evil", (work_ / (tag + "-evil.zu")).string(), false);
  }

  // big.zu and other.zu, packed (with `extra`) from a tree holding one
  // file of `size` bytes of noise, stored by zstd as it is, and from the
  // same tree with every byte of it inverted: their groups have the same
  // sizes and places, their contents differ.
  void pack_noise_pair(size_t size, const std::vector<std::string>& extra) {
    std::string noise(size, '\0');
    uint32_t seed = 5;
    for (char& c : noise) c = static_cast<char>((seed = seed * 1664525 + 1013904223) >> 24);
    write_file(work_ / "big" / "tree" / "a.bin", noise);
    for (char& c : noise) c = static_cast<char>(~c);
    write_file(work_ / "other" / "tree" / "a.bin", noise);
    for (const char* tree : {"big", "other"}) {
      std::vector<std::string> args = {"pack", (work_ / tree / "tree").string(),
                                       (work_ / (std::string(tree) + ".zu")).string()};
      args.insert(args.end(), extra.begin(), extra.end());
      RunResult r = run_zu(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }

  // Unpacks `archive` (`trusted`: under the trust store) into a fresh
  // destination while `step(i)`, called for i = 0, 1, 2, ... on a thread of
  // its own, keeps changing it until the unpack ends. Every file written
  // must be one below work_/big, or its start where the change stopped the
  // stream; never other bytes.
  void unpack_while_changed(const fs::path& archive, int run, const std::function<void(int)>& step,
                            bool trusted = true) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; !stop; ++i) step(i);
    });
    const fs::path dest = work_ / ("race-out" + std::to_string(run));
    std::vector<std::string> args = {"unpack", archive.string(), dest.string()};
    if (trusted) args.insert(args.end(), {"--trust-store", store()});
    RunResult r = run_zu(args);
    stop = true;
    writer.join();
    ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
    if (!fs::exists(dest)) return;  // stopped before anything was made
    for (const auto& [name, content] : files_below(dest)) {
      const fs::path source = work_ / "big" / name;
      ASSERT_TRUE(fs::is_regular_file(source)) << "run " << run << ": " << name << " written; " << r.err;
      ASSERT_TRUE(read_text(source).compare(0, content.size(), content) == 0)
          << "run " << run << ": " << name << " holds other bytes; " << r.err;
    }
    fs::remove_all(dest);
  }

  // Unpacks (and verifies) `archive` with and without the trust store. The
  // destination holds the genuine tree, or the command failed and wrote
  // nothing; other content only for an archive signed over its root alone
  // (`legacy`) without a store, with a warning.
  void expect_never_forged(const fs::path& archive, const fs::path& genuine, bool legacy,
                           const std::vector<std::string>& extra = {}) {
    for (bool with_store : {false, true}) {
      SCOPED_TRACE(with_store ? "with trust store" : "without trust store");
      const fs::path dest = work_ / ("out" + std::to_string(runs_++));
      std::vector<std::string> args = {"unpack", archive.string(), dest.string()};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<std::string> verify = {"verify", archive.string()};
      if (with_store) {
        args.insert(args.end(), {"--trust-store", store()});
        verify.insert(verify.end(), {"--trust-store", store()});
      }
      RunResult r = run_zu(args);
      const auto got = tree_of(dest);
      if (r.exit_code == 0 && got == tree_of(genuine)) {
        EXPECT_EQ(run_zu(verify).exit_code, 0);
        continue;
      }
      if (r.exit_code == 1) {
        EXPECT_THAT(r.err, StartsWith("Error: "));
        EXPECT_TRUE(got.empty()) << r.err;
        EXPECT_EQ(run_zu(verify).exit_code, 1);
        continue;
      }
      // Only an archive signed over its root alone, read without a store,
      // may give what the root does not bind, and never silently.
      EXPECT_TRUE(legacy && !with_store) << "forged content restored: " << r.err;
      EXPECT_THAT(r.err, HasSubstr("warning: ")) << r.err;
    }
  }

  TempDir work_;
  std::string key_;
  int runs_ = 0;
};

TEST_F(ForgedArchiveTest, DuplicateModeUsesOnlyWhatTheSignaturesBind) {
  pack_pair(true, "dup");
  const Parts genuine = split(work_ / "dup.zu");
  const Parts evil = split(work_ / "dup-evil.zu");
  const std::string evil_backup = evil.protection.at(0).data;
  const fs::path genuine_tree = work_ / "genuine";

  // The backup damaged, the evil payload and its digest put in its place,
  // with the whole-manifest signatures removed first when `strip` is set.
  auto swap_in_payload = [&](Parts& p, bool strip) {
    Member& backup = *find_member(p, ".zu/backup.tar.zst");
    set_data(backup, flip_byte(backup.data, 100));
    p.payload = evil.payload;
    edit_manifest(p, [&](ZuManifest& m) {
      const ZuManifest e = manifest_from_json(evil.manifest);
      if (strip) m.manifest_signatures.clear();
      m.primary_hash = e.primary_hash;
      m.primary_size = e.primary_size;
    });
  };
  const Forgery forgeries[] = {
      {"backup replaced, backup_hash set to it",
       [&](Parts& p) {
         set_data(*find_member(p, ".zu/backup.tar.zst"), evil_backup);
         edit_manifest(p, [&](ZuManifest& m) { m.backup_hash = sha512_hex(evil_backup); });
       }},
      {"backup replaced, backup_hash removed",
       [&](Parts& p) {
         set_data(*find_member(p, ".zu/backup.tar.zst"), evil_backup);
         edit_manifest(p, [&](ZuManifest& m) { m.backup_hash.reset(); });
       }},
      {"backup damaged, payload and primary_hash replaced",
       [&](Parts& p) { swap_in_payload(p, false); }},
      {"whole-manifest signatures stripped, then the payload swapped in",
       [&](Parts& p) { swap_in_payload(p, true); }},
  };
  for (bool legacy : {false, true}) {
    const Parts base = legacy ? split(kLegacy / "duplicate.zu") : genuine;
    const fs::path tree = legacy ? work_ / "legacy" : genuine_tree;
    for (const Forgery& f : forgeries) {
      if (legacy && std::string(f.what).find("stripped") != std::string::npos) continue;
      SCOPED_TRACE(std::string(legacy ? "old archive: " : "new archive: ") + f.what);
      Parts forged = base;
      f.apply(forged);
      const fs::path archive = work_ / "forged.zu";
      join(forged, archive);
      // Stripping signatures needs no key; without a store that is the
      // same as an old archive (or an unsigned one).
      const bool stripped = std::string(f.what).find("stripped") != std::string::npos;
      expect_never_forged(archive, tree, legacy || stripped);
    }
  }

  // The fallback itself still works where it is bound: a damaged backup of
  // a new archive restores from the payload, even under the store.
  Parts damaged = genuine;
  Member& backup = *find_member(damaged, ".zu/backup.tar.zst");
  set_data(backup, flip_byte(backup.data, 100));
  join(damaged, work_ / "damaged.zu");
  RunResult r = run_zu({"unpack", (work_ / "damaged.zu").string(), (work_ / "fallback").string(),
                        "--trust-store", store()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(tree_of(work_ / "fallback"), tree_of(genuine_tree));
  EXPECT_EQ(r.err, "");

  // An old archive: refused under the store, with the way out named.
  Parts old = split(kLegacy / "duplicate.zu");
  Member& old_backup = *find_member(old, ".zu/backup.tar.zst");
  set_data(old_backup, flip_byte(old_backup.data, 100));
  join(old, work_ / "old-damaged.zu");
  r = run_zu({"unpack", (work_ / "old-damaged.zu").string(), (work_ / "old-fallback").string(),
              "--trust-store", store()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("zu sign"));
  EXPECT_FALSE(fs::exists(work_ / "old-fallback" / "tree"));
}

TEST_F(ForgedArchiveTest, BinaryContainerBlocksMatchTheirSignedDigests) {
  pack_pair(true, "dup");
  pack_pair(false, "par");
  const Bytes evil_stream = [&] {
    Parts e = split(work_ / "dup-evil.zu");
    Bytes out = to_bytes(e.payload);
    out.resize(out.size() + 1024, 0);
    return out;
  }();
  const std::string evil_block = as_string(compress_block(evil_stream));
  for (const char* source : {"dup.zu", "par.zu"}) {
    SCOPED_TRACE(source);
    ZuManifest m = manifest_from_json(split(work_ / source).manifest);
    m.backup_hash = sha512_hex(evil_block);
    m.uncompressed_sizes = {evil_stream.size()};
    ZuarParts p;
    p.manifest = manifest_to_json(m);
    p.blocks = {"garbage", evil_block};
    write_file(work_ / "forged.zuar", zuar_bytes(p));
    expect_never_forged(work_ / "forged.zuar", work_ / "genuine", false);
  }
}

TEST_F(ForgedArchiveTest, ParityGroupsFollowTheSignedDigestList) {
  // Three groups: files larger than a group's range, with member boundaries
  // between them.
  for (int i = 0; i < 3; ++i) {
    std::string big(5 << 20, '\0');
    for (size_t j = 0; j < big.size(); ++j) big[j] = static_cast<char>((j * 7 + i * 131) % 251);
    write_file(work_ / "genuine" / "tree" / ("big" + std::to_string(i)), big);
  }
  pack_pair(false, "par");
  const Parts genuine = split(work_ / "par.zu");
  ASSERT_GE(manifest_from_json(genuine.manifest).groups->size(), 3u);

  auto rename_group = [](Member& m, int from, int to) {
    const std::string prefix = ".zu/groups/" + std::to_string(from) + "/";
    if (m.name.rfind(prefix, 0) != 0) return;
    m.name.replace(0, prefix.size(), ".zu/groups/" + std::to_string(to) + "/");
    set_data(m, m.data);
  };
  const Forgery forgeries[] = {
      {"a group dropped, later ones renumbered, primary_hash removed",
       [&](Parts& p) {
         std::vector<Member> kept;
         for (Member& m : p.protection) {
           if (m.name.rfind(".zu/groups/1/", 0) == 0) continue;
           rename_group(m, 2, 1);
           rename_group(m, 3, 2);
           kept.push_back(m);
         }
         p.protection = kept;
         edit_manifest(p, [](ZuManifest& m) {
           m.groups->erase(m.groups->begin() + 1);
           uint64_t at = 0, shard = 0;
           for (GroupMeta& g : *m.groups) {
             g.offset = at;
             g.shard_offset = shard;
             at += g.uncompressed_len;
             shard += g.shard_count;
           }
           m.primary_hash.reset();
           m.primary_size.reset();
         });
       }},
      {"two groups swapped in the layout",
       [&](Parts& p) {
         edit_manifest(p, [](ZuManifest& m) {
           std::swap((*m.groups)[0], (*m.groups)[1]);
           m.primary_hash.reset();
         });
       }},
      {"a group emptied, the later ones moved up",
       [&](Parts& p) {
         edit_manifest(p, [](ZuManifest& m) {
           GroupMeta& g = (*m.groups)[1];
           const uint64_t gone = g.uncompressed_len;
           g.uncompressed_len = 0;
           g.compressed_len = 0;
           for (size_t i = 2; i < m.groups->size(); ++i) (*m.groups)[i].offset -= gone;
           m.primary_hash.reset();
           m.primary_size.reset();
         });
       }},
      {"a group's shard offset pointing at another group's digests",
       [&](Parts& p) {
         edit_manifest(p, [](ZuManifest& m) {
           (*m.groups)[1].shard_offset = 0;
           m.primary_hash.reset();
         });
       }},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.what);
    Parts forged = genuine;
    f.apply(forged);
    join(forged, work_ / "forged.zu");
    expect_never_forged(work_ / "forged.zu", work_ / "genuine", false);
    // Without the whole-manifest signature the layout alone must refuse.
    Parts stripped = forged;
    edit_manifest(stripped, [](ZuManifest& m) { m.manifest_signatures.clear(); });
    join(stripped, work_ / "stripped.zu");
    RunResult r = run_zu({"verify", (work_ / "stripped.zu").string()});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.err, ::testing::ContainsRegex("group (layout|sizes)"));
  }
}

TEST_F(ForgedArchiveTest, DeletionListsApplyOnlyWhereSigned) {
  const fs::path src = work_ / "inc" / "tree";
  make_tree(src, "keep");
  write_file(src / "gone.txt", "x");
  const std::string snap = (work_ / "snap").string();
  ASSERT_EQ(run_zu({"pack", src.string(), (work_ / "full.zu").string(), "-g", snap}).exit_code, 0);
  fs::remove(src / "gone.txt");
  write_file(src / "new.txt", "new\n");
  RunResult r = run_zu({"pack", src.string(), (work_ / "inc.zu").string(), "-g", snap,
                        "--sign-key", key_});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  auto restore_base = [&](const fs::path& dest) {
    ASSERT_EQ(run_zu({"unpack", (work_ / "full.zu").string(), dest.string()}).exit_code, 0);
  };
  // Genuine deletions apply under the store.
  restore_base(work_ / "d1");
  r = run_zu({"unpack", (work_ / "inc.zu").string(), (work_ / "d1").string(), "--incremental",
              "--trust-store", store()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "d1" / "tree" / "gone.txt"));
  EXPECT_EQ(read_text(work_ / "d1" / "tree" / "a.txt"), "keep a\n");

  // A deletion added by an attacker breaks the whole-manifest signature.
  Parts forged = split(work_ / "inc.zu");
  edit_manifest(forged, [](ZuManifest& m) { m.incremental->deleted.push_back("tree/a.txt"); });
  join(forged, work_ / "forged.zu");
  for (bool with_store : {false, true}) {
    restore_base(work_ / "d2");
    std::vector<std::string> args = {"unpack", (work_ / "forged.zu").string(),
                                     (work_ / "d2").string(), "--incremental"};
    if (with_store) args.insert(args.end(), {"--trust-store", store()});
    r = run_zu(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_text(work_ / "d2" / "tree" / "a.txt"), "keep a\n");
    fs::remove_all(work_ / "d2");
  }

  // An old archive's list is signed by nothing: refused under a store,
  // applied with a warning without one.
  const fs::path old_dest = work_ / "d3";
  ASSERT_EQ(run_zu({"unpack", (kLegacy / "incremental-base.zu").string(), old_dest.string()})
                .exit_code,
            0);
  r = run_zu({"unpack", (kLegacy / "incremental.zu").string(), old_dest.string(),
              "--incremental", "--trust-store", store()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("zu sign"));
  EXPECT_TRUE(fs::exists(old_dest / "tree" / "sub" / "copy.txt"));
  r = run_zu({"unpack", (kLegacy / "incremental.zu").string(), old_dest.string(),
              "--incremental"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("warning: "));
  EXPECT_FALSE(fs::exists(old_dest / "tree" / "sub" / "copy.txt"));
  EXPECT_EQ(read_text(old_dest / "tree" / "new.txt"), "new file\n");
}

TEST_F(ForgedArchiveTest, SignRefusesAnythingThatDoesNotVerify) {
  pack_pair(false, "par");
  const Parts genuine = split(work_ / "par.zu");
  const Forgery baits[] = {
      // The root of another archive over an empty digest list: a signature
      // over it would be valid on that other archive.
      {"empty digest list, another root",
       [](Parts& p) {
         edit_manifest(p, [](ZuManifest& m) {
           m.hashes.clear();
           m.block_sizes.clear();
           m.groups->clear();
           m.signatures.clear();
           m.signature.reset();
           m.manifest_signatures.clear();
         });
         p.protection.clear();
       }},
      {"a damaged shard beyond repair",
       [](Parts& p) {
         for (int i = 0; i < 3; ++i) set_data(p.protection[i], flip_byte(p.protection[i].data, 7));
       }},
      {"visible payload replaced",
       [](Parts& p) { p.payload[600] ^= 1; }},
  };
  for (const Forgery& b : baits) {
    SCOPED_TRACE(b.what);
    Parts bait = genuine;
    b.apply(bait);
    join(bait, work_ / "bait.zu");
    const std::string before = read_text(work_ / "bait.zu");
    RunResult r = run_zu({"sign", (work_ / "bait.zu").string(), "--sign-key", key_});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("nothing was signed"));
    EXPECT_EQ(read_text(work_ / "bait.zu"), before);
  }
  // An old archive re-signed gains the whole-manifest signature and with it
  // the fallback and deletions under a store.
  fs::copy_file(kLegacy / "incremental.zu", work_ / "old.zu");
  RunResult r = run_zu({"sign", (work_ / "old.zu").string(), "--sign-key", key_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(manifest_from_json(split(work_ / "old.zu").manifest).manifest_signatures.empty());
  const fs::path dest = work_ / "resigned";
  ASSERT_EQ(run_zu({"unpack", (kLegacy / "incremental-base.zu").string(), dest.string()}).exit_code, 0);
  r = run_zu({"unpack", (work_ / "old.zu").string(), dest.string(), "--incremental",
              "--trust-store", store()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(dest / "tree" / "sub" / "copy.txt"));
}

// sign reads the archive to verify it and again to copy it. A writer that
// keeps changing a payload byte and a shard byte meanwhile must never get a
// signed archive that does not verify.
TEST_F(ForgedArchiveTest, SignNeverVouchesForBytesChangedWhileItRan) {
  pack_pair(false, "par");
  const std::string genuine = read_text(work_ / "par.zu");
  std::vector<uint64_t> targets;
  {
    Bytes data = to_bytes(genuine);
    TarReader reader{std::span<const uint8_t>(data)};
    while (auto m = reader.next()) {
      if (m->path == "tree/sub/b.txt" || (m->path.rfind(".zu/groups/", 0) == 0 && targets.size() == 1)) {
        targets.push_back(m->data_offset + 100);
      }
    }
  }
  ASSERT_EQ(targets.size(), 2u);
  const fs::path archive = work_ / "race.zu";
  int signed_runs = 0;
  for (int run = 0; run < 40; ++run) {
    write_file(archive, genuine);
    UniqueFd fd(::open(archive.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (uint8_t flip = 1; !stop; flip ^= 1) {
        for (uint64_t at : targets) {
          const uint8_t byte = static_cast<uint8_t>(genuine[at]) ^ flip;
          ASSERT_EQ(::pwrite(fd.get(), &byte, 1, static_cast<off_t>(at)), 1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    RunResult r = run_zu({"sign", archive.string(), "--sign-key", key_});
    stop = true;
    writer.join();
    if (r.exit_code == 0) {
      ++signed_runs;
      RunResult v = run_zu({"verify", archive.string(), "--trust-store", store()});
      // Damage the parity would heal still counts: sign refuses to vouch
      // for a damaged archive.
      ASSERT_EQ(v.exit_code, 0) << "run " << run << ": signed but does not verify: " << v.err;
      ASSERT_EQ(v.err, "") << "run " << run << ": signed with damage";
    } else {
      ASSERT_EQ(r.exit_code, 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr("nothing was signed"));
    }
  }
  RecordProperty("signed_runs", signed_runs);
}

// A duplicate-mode unpack decodes an intact backup twice, once to check it
// and once into the destination. A writer changing the backup meanwhile must
// not get its bytes into any file: each file written is the packed one, or
// its start when the change stopped the stream.
TEST_F(ForgedArchiveTest, DuplicateUnpackNeverWritesBytesChangedWhileItRan) {
  std::string noise(3 << 20, '\0');
  uint32_t seed = 11;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1664525 + 1013904223) >> 24);
  write_file(work_ / "big" / "tree" / "a.bin", noise);
  write_file(work_ / "big" / "tree" / "z.bin", noise.substr(0, 1 << 20));
  ASSERT_EQ(run_zu({"pack", (work_ / "big" / "tree").string(), (work_ / "dup.zu").string(), "--duplicate",
                    "--sign-key", key_})
                .exit_code,
            0);
  const std::string genuine = read_text(work_ / "dup.zu");
  uint64_t target = 0;
  {
    Bytes data = to_bytes(genuine);
    TarReader reader{std::span<const uint8_t>(data)};
    while (auto m = reader.next()) {
      // Inside z.bin: noise is stored as it is, so the backup's bytes there
      // are z.bin's, which is written whole before the backup's end.
      if (m->path == ".zu/backup.tar.zst") target = m->data_offset + (3 << 20) + 600000;
    }
  }
  ASSERT_NE(target, 0u);
  const fs::path archive = work_ / "race.zu";
  write_file(archive, genuine);
  UniqueFd fd(::open(archive.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  for (int run = 0; run < 30; ++run) {
    unpack_while_changed(archive, run, [&](int i) {
      const uint8_t byte = static_cast<uint8_t>(genuine[target]) ^ static_cast<uint8_t>(1 - i % 2);
      ASSERT_EQ(::pwrite(fd.get(), &byte, 1, static_cast<off_t>(target)), 1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    });
    const uint8_t byte = static_cast<uint8_t>(genuine[target]);
    ASSERT_EQ(::pwrite(fd.get(), &byte, 1, static_cast<off_t>(target)), 1);
  }
}

TEST_F(ForgedArchiveTest, ParityUnpackNeverWritesBytesChangedWhileItRan) {
  ASSERT_NO_FATAL_FAILURE(pack_noise_pair(3 << 20, {"--sign-key", key_}));
  // Where the data shards of group 1 lie, the group of a.bin's content:
  // the same in both archives.
  const auto data_shards = [](const std::string& archive) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    Bytes data = to_bytes(archive);
    TarReader reader{std::span<const uint8_t>(data)};
    while (auto m = reader.next()) {
      if (m->path.rfind(".zu/groups/1/shard.00", 0) == 0 && m->path < ".zu/groups/1/shard.004") {
        out.emplace_back(m->data_offset, m->size);
      }
    }
    return out;
  };
  const std::string genuine = read_text(work_ / "big.zu");
  const std::string other = read_text(work_ / "other.zu");
  const auto shards = data_shards(genuine);
  ASSERT_EQ(shards.size(), 4u);
  ASSERT_EQ(data_shards(other), shards);
  const fs::path archive = work_ / "race.zu";
  write_file(archive, genuine);
  UniqueFd fd(::open(archive.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  const auto put = [&](const std::string& from) {
    for (const auto& [at, size] : shards) {
      ASSERT_EQ(::pwrite(fd.get(), from.data() + at, size, static_cast<off_t>(at)), static_cast<ssize_t>(size));
    }
  };
  for (int run = 0; run < 30; ++run) {
    // Swapped every few milliseconds, a period that varies from run to run,
    // so that some runs see the change between the passes.
    unpack_while_changed(archive, run, [&](int i) {
      put(i % 2 == 0 ? other : genuine);
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + run % 20));
    });
    put(genuine);
  }
}

// A group whose shards cannot be rebuilt (a parity shard longer than its
// group's shards, its digest listed) is taken from the inline payload by
// the pass that checks the stream. The pass that delivers must take it from
// there too, not from data shards that say something else (another tree's,
// their digests listed as well): unpack writes what verify checked and list
// shows.
TEST_F(ForgedArchiveTest, UnpackDeliversTheGroupsTheCheckTook) {
  ASSERT_NO_FATAL_FAILURE(pack_noise_pair(300000, {}));
  Parts forged = split(work_ / "big.zu");
  const Parts other = split(work_ / "other.zu");
  const ZuManifest m = manifest_from_json(forged.manifest);
  ASSERT_GE(m.groups->size(), 2u);
  const GroupMeta& g = (*m.groups)[1];
  std::vector<std::string> hashes = m.hashes;
  for (uint64_t i = 0; i <= g.data_shards; ++i) {
    const std::string name = ".zu/groups/1/shard." + std::string(i < 10 ? "00" : "0") + std::to_string(i) + ".bin";
    Member* member = find_member(forged, name);
    ASSERT_NE(member, nullptr) << name;
    const Member* theirs = nullptr;
    for (const Member& o : other.protection) {
      if (o.name == name) theirs = &o;
    }
    ASSERT_NE(theirs, nullptr) << name;
    set_data(*member, i < g.data_shards ? theirs->data : member->data + '\1');
    hashes[g.shard_offset + i] = sha512_hex(to_bytes(member->data));
  }
  edit_manifest(forged, [&](ZuManifest& edited) {
    edited.hashes = hashes;
    edited.merkle_root = compute_merkle_root(hashes).value_or("");
  });
  const fs::path archive = work_ / "forged.zu";
  join(forged, archive);
  RunResult r = run_zu({"unpack", archive.string(), (work_ / "out").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(tree_of(work_ / "out"), tree_of(work_ / "big"));
  RunResult listed = run_zu({"list", archive.string(), "-l"});
  EXPECT_EQ(listed.out, run_zu({"list", (work_ / "big.zu").string(), "-l"}).out) << listed.err;
  // Its protection is gone: verify says so, and sign vouches for nothing.
  RunResult verified = run_zu({"verify", archive.string()});
  EXPECT_THAT(verified.out + verified.err,
              HasSubstr("parity group 1: its shards match their digests but do not rebuild it"));
  RunResult signed_it = run_zu({"sign", archive.string(), "--sign-key", key_});
  EXPECT_EQ(signed_it.exit_code, 1);
  EXPECT_THAT(signed_it.err, HasSubstr("nothing was signed"));

  // The long parity shard's last byte changing while unpack runs: a pass
  // that sees it changed rebuilds the group from the other tree's data
  // shards, and the delivering pass must not hand those on.
  const std::string genuine = read_text(archive);
  uint64_t last = 0;
  {
    Bytes data = to_bytes(genuine);
    TarReader reader{std::span<const uint8_t>(data)};
    while (auto member = reader.next()) {
      if (member->path == ".zu/groups/1/shard.00" + std::to_string(g.data_shards) + ".bin") {
        last = member->data_offset + member->size - 1;
      }
    }
  }
  ASSERT_NE(last, 0u);
  UniqueFd fd(::open(archive.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  for (int run = 0; run < 20; ++run) {
    unpack_while_changed(
        archive, run,
        [&](int i) {
          const uint8_t byte = static_cast<uint8_t>(genuine[last]) ^ static_cast<uint8_t>(1 - i % 2);
          ASSERT_EQ(::pwrite(fd.get(), &byte, 1, static_cast<off_t>(last)), 1);
          std::this_thread::sleep_for(std::chrono::microseconds(100 + 150 * (run % 8)));
        },
        false);
  }
}

TEST_F(ForgedArchiveTest, ListShowsWhatUnpackWrites) {
  pack_pair(false, "par");
  Parts forged = split(work_ / "par.zu");
  forged.payload = split(work_ / "par-evil.zu").payload;
  join(forged, work_ / "forged.zu");
  RunResult listed = run_zu({"list", (work_ / "forged.zu").string(), "-l"});
  RunResult genuine = run_zu({"list", (work_ / "par.zu").string(), "-l"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, genuine.out);
  EXPECT_THAT(listed.err, HasSubstr("warning: "));
  EXPECT_EQ(genuine.err, "");
  // GNU tar sees the swapped members; zu restores the signed ones.
  RunResult r = run_zu({"unpack", (work_ / "forged.zu").string(), (work_ / "out").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(tree_of(work_ / "out"), tree_of(work_ / "genuine"));
}

TEST_F(ForgedArchiveTest, BinaryContainersApplyOnlySignedDeletions) {
  // An old duplicate archive's signed manifest with deletions added, as a
  // binary container holding its genuine backup.
  ZuManifest m = manifest_from_json(split(kLegacy / "duplicate.zu").manifest);
  m.incremental = IncrementalMeta{{"tree/a.txt"}};
  ZuarParts p;
  p.manifest = manifest_to_json(m);
  p.blocks = {split(kLegacy / "duplicate.zu").protection.at(0).data};
  write_file(work_ / "old.zuar", zuar_bytes(p));
  const fs::path dest = work_ / "dest";
  write_file(dest / "tree" / "a.txt", "keep\n");
  RunResult r = run_zu({"unpack", (work_ / "old.zuar").string(), dest.string(), "--incremental",
                        "--trust-store", store()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("deletion list"));
  EXPECT_EQ(read_text(dest / "tree" / "a.txt"), "keep\n");
  r = run_zu({"verify", (work_ / "old.zuar").string(), "--trust-store", store()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("warning: "));
}

TEST_F(ForgedArchiveTest, TwoDifferentManifestsAreRefusedByEveryReader) {
  // A benign archive's manifest and payload in front of an evil archive:
  // readers that take the first manifest and readers that take the last
  // would see two archives, so nothing reads it.
  pack_pair(true, "dup");
  const std::string benign = read_text(work_ / "dup.zu");
  const Parts b = split(work_ / "dup.zu");
  const size_t payload_end = 512 + (b.manifest.size() + 511) / 512 * 512 + b.payload.size();
  write_file(work_ / "combo.zu", benign.substr(0, payload_end) + read_text(work_ / "dup-evil.zu"));
  const std::string refusal = "archive holds two different manifests that both verify";
  for (const char* command : {"list", "verify", "unpack"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command, (work_ / "combo.zu").string()};
    if (std::string(command) == "unpack") args.push_back((work_ / "out").string());
    RunResult r = run_zu(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(refusal));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(work_ / "out"));

  RunResult r = run_zu({"sign", (work_ / "combo.zu").string(), "--sign-key", key_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr(refusal));
}

TEST_F(ForgedArchiveTest, TrustStoresRefuseWhatCarriesNoTrustedSignature) {
  pack_pair(false, "par");
  ASSERT_EQ(run_shell("tar -cf plain.tar genuine && zstd -q par-evil.zu -o evil.zu.zst &&"
                      " cp par-evil.zu unsigned.zu",
                      "", work_.path())
                .exit_code,
            0);
  // Plain and compressed tars carry no signature.
  for (const char* name : {"plain.tar", "evil.zu.zst"}) {
    SCOPED_TRACE(name);
    const fs::path dest = work_ / (std::string("d-") + name);
    RunResult r = run_zu({"unpack", (work_ / name).string(), dest.string(), "--trust-store", store()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("unsigned"));
    EXPECT_TRUE(tree_of(dest).empty());
  }
  // append and update do not sign, with a trusted key, what the store refuses.
  write_file(work_ / "add" / "x.txt", "x\n");
  const std::string before = read_text(work_ / "unsigned.zu");
  for (const char* command : {"append", "update"}) {
    RunResult r = run_zu({command, (work_ / "unsigned.zu").string(), (work_ / "add").string(),
                          "--sign-key", key_},
                         "", {"ZU_TRUST_STORE=" + store()});
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_THAT(r.err, HasSubstr("unsigned"));
    EXPECT_EQ(read_text(work_ / "unsigned.zu"), before);
  }
  // An ISO image is never signed: a key for one is an error, not ignored.
  RunResult r = run_zu({"pack", (work_ / "genuine").string(), (work_ / "x.iso").string(),
                        "--sign-key", key_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(work_ / "x.iso"));
}

// Archives written before whole-manifest signatures verify and restore as
// they always did, with a store that trusts their key.
TEST_F(ForgedArchiveTest, OldArchivesVerifyAndRestoreAsBefore) {
  for (const char* name : {"parity.zu", "duplicate.zu"}) {
    SCOPED_TRACE(name);
    const std::string archive = (kLegacy / name).string();
    RunResult r = run_zu({"verify", archive, "--trust-store", store()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("1 verified, trusted"));
    const fs::path dest = work_ / (std::string("old-") + name);
    r = run_zu({"unpack", archive, dest.string(), "--trust-store", store()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tree_of(dest), tree_of(work_ / "legacy"));
  }
}

}  // namespace
}  // namespace zu::test
