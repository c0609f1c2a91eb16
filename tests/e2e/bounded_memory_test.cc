// Commands on an archive larger than the address space they are given
// (`ulimit -v`): the paths that stream must never hold the archive or its
// stream. Skipped under the address sanitizer, whose shadow memory does not
// fit such limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "test_util.h"
#include "zu/byte_sink.h"
#include "zu/tar_header.h"
#include "zuar_writer.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Far below the archives' size (300 MB of file data each).
constexpr int kLimitMib = 200;

// The names below `root`, relative to it, sorted.
std::vector<std::string> tree_names(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(fs::relative(e.path(), root).string());
  std::sort(names.begin(), names.end());
  return names;
}

RunResult run_bounded(const std::string& args, const fs::path& cwd) {
  return run_shell("bash -c 'ulimit -v " + std::to_string(kLimitMib * 1024) + "; exec timeout -s KILL 120 " +
                       zu_binary() + " " + args + "'",
                   "", cwd);
}

TEST(BoundedMemoryTest, StreamingPathsStayWithinAFixedAddressSpace) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with the sanitizer";
  TempDir dir;
  fs::create_directories(dir / "tree");
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += std::to_string(i) + "\n";
  write_file(dir / "tree/lines.txt", lines);
  // The first archive of an incremental chain, before the big file: the
  // next one records old.txt as deleted and carries the big file.
  write_file(dir / "tree/old.txt", "old");
  ASSERT_EQ(run_zu({"pack", (dir / "tree").string(), (dir / "base.zu").string(), "-g", (dir / "snap").string()})
                .exit_code,
            0);
  fs::remove(dir / "tree/old.txt");
  // Zeros written out (no holes, which would be stored sparse): quick to
  // pack, yet the inline payload is as large as the input.
  {
    std::ofstream big(dir / "tree/zeros.bin", std::ios::binary);
    const std::string mib(1 << 20, '\0');
    for (int i = 0; i < 300; ++i) big.write(mib.data(), static_cast<std::streamsize>(mib.size()));
    ASSERT_TRUE(big) << "cannot write the input";
  }
  // A second name for it: whichever of the two is stored second is a
  // hard-link member, and selecting it alone needs the content of a member
  // left out (the cases below select each alone).
  fs::create_hard_link(dir / "tree/zeros.bin", dir / "tree/a-link.bin");
  ASSERT_EQ(run_zu({"pack", (dir / "tree").string(), (dir / "incr.zu").string(), "-g", (dir / "snap").string()})
                .exit_code,
            0);
  write_file(dir / "out-incr/tree/old.txt", "old");
  // Packing streams too, in every mode.
  for (const std::string mode : {"parity", "compact", "duplicate"}) {
    RunResult r = run_bounded("pack tree " + mode + ".zu" + (mode == "parity" ? "" : " --" + mode), dir.path());
    ASSERT_EQ(r.exit_code, 0) << mode << ": " << r.err;
  }
  // A binary container of the same tree, as a writer of that format makes it.
  {
    ASSERT_EQ(run_shell("tar -cf tree.tar tree", "", dir.path()).exit_code, 0);
    const std::string tar = read_text(dir / "tree.tar");
    fs::remove(dir / "tree.tar");
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(tar.data()), tar.size());
    write_file(dir / "big.zuar", zuar_bytes(zuar_of(bytes)));
  }
  // One bit of the byte at `offset` of `name` inverted: damage whatever the
  // byte was.
  auto flip = [&](const char* name, uint64_t offset) {
    std::fstream f(dir / name, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    const int byte = f.get();
    ASSERT_NE(byte, EOF) << name;
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(byte ^ 1));
  };
  // The parity archive with one payload byte changed: list goes through
  // the restored stream.
  fs::copy_file(dir / "parity.zu", dir / "changed.zu");
  flip("changed.zu", layout_of(dir / "changed.zu").at("tree/zeros.bin").header + 512 + 1000);
  // The duplicate archive with its backup damaged: the inline payload
  // stands in.
  fs::copy_file(dir / "duplicate.zu", dir / "badbackup.zu");
  flip("badbackup.zu", layout_of(dir / "badbackup.zu").at(".zu/backup.tar.zst").header + 512 + 100);
  // With its payload damaged: the backup stands in. With both damaged, in
  // different places: the backup's intact frames mend the payload.
  for (const char* name : {"badpayload.zu", "badboth.zu"}) {
    fs::copy_file(dir / "duplicate.zu", dir / name);
    const auto layout = layout_of(dir / name);
    flip(name, layout.at("tree/zeros.bin").header + 512 + 1000);
    if (std::string(name) == "badboth.zu") {
      const auto& backup = layout.at(".zu/backup.tar.zst");
      flip(name, backup.header + 512 + backup.size / 2);
    }
  }

  struct Case {
    std::string command;
    std::string out;  // a line of standard output it must print
  };
  const Case cases[] = {
      {"list parity.zu", "tree/lines.txt"},
      {"list compact.zu", "tree/lines.txt"},
      {"list duplicate.zu", "tree/lines.txt"},
      {"list changed.zu", "tree/lines.txt"},
      {"verify parity.zu", "OK  parity.zu"},
      {"verify compact.zu", "OK  compact.zu"},
      {"verify duplicate.zu", "OK  duplicate.zu"},
      {"unpack duplicate.zu out-duplicate", "Unpacked"},
      {"unpack big.zuar out-zuar", "Unpacked"},
      {"unpack parity.zu out-parity", "Unpacked"},
      {"unpack compact.zu out-compact", "Unpacked"},
      {"verify badbackup.zu", "OK  badbackup.zu"},
      {"unpack badbackup.zu out-badbackup", "Unpacked"},
      {"verify badboth.zu", "OK  badboth.zu"},
      {"unpack badboth.zu out-badboth", "Unpacked"},
      // Selections and deletions are applied as the stream goes by.
      {"unpack parity.zu out-path --path tree/zeros.bin", "Unpacked"},
      {"unpack compact.zu out-link --path tree/a-link.bin", "Unpacked"},
      {"unpack duplicate.zu out-exclude --exclude tree/lines.txt", "Unpacked"},
      {"unpack big.zuar out-strip --strip-components 1", "Unpacked"},
      {"unpack incr.zu out-incr --incremental", "Unpacked"},
      {"repair changed.zu", "Repaired changed.zu"},
      // The backup compressed again from the stream; the payload written
      // again from the backup.
      {"repair badbackup.zu", "Repaired badbackup.zu"},
      {"repair badpayload.zu", "Repaired badpayload.zu"},
      {"repair badboth.zu", "Repaired badboth.zu"},
      {"sign parity.zu --sign-key key", "Re-signed parity.zu"},
  };
  ASSERT_EQ(run_zu({"gen-key", "--out", (dir / "key").string()}).exit_code, 0);
  for (const Case& c : cases) {
    RunResult r = run_bounded(c.command, dir.path());
    EXPECT_EQ(r.exit_code, 0) << c.command << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out)) << c.command;
  }
  for (const char* out :
       {"out-compact", "out-duplicate", "out-zuar", "out-path", "out-exclude", "out-incr", "out-badbackup",
        "out-badboth"}) {
    EXPECT_EQ(fs::file_size(dir / out / "tree/zeros.bin"), 300u << 20) << out;
  }
  EXPECT_EQ(fs::file_size(dir / "out-strip/zeros.bin"), 300u << 20);
  EXPECT_EQ(fs::file_size(dir / "out-link/tree/a-link.bin"), 300u << 20);
  // Only what was selected, and the deletion applied.
  EXPECT_EQ(tree_names(dir / "out-path"), (std::vector<std::string>{"tree", "tree/zeros.bin"}));
  EXPECT_EQ(tree_names(dir / "out-link"), (std::vector<std::string>{"tree", "tree/a-link.bin"}));
  EXPECT_EQ(tree_names(dir / "out-exclude"),
            (std::vector<std::string>{"tree", "tree/a-link.bin", "tree/zeros.bin"}));
  EXPECT_TRUE(fs::equivalent(dir / "out-exclude/tree/a-link.bin", dir / "out-exclude/tree/zeros.bin"));
  EXPECT_EQ(tree_names(dir / "out-strip"), (std::vector<std::string>{"a-link.bin", "lines.txt", "zeros.bin"}));
  EXPECT_EQ(tree_names(dir / "out-incr"), (std::vector<std::string>{"tree", "tree/a-link.bin", "tree/zeros.bin"}));
  EXPECT_EQ(read_text(dir / "out-strip/lines.txt"), lines);
  // Repaired into exactly the bytes the writer wrote.
  for (const char* repaired : {"badbackup.zu", "badpayload.zu", "badboth.zu"}) {
    EXPECT_EQ(run_shell(std::string("cmp -s ") + repaired + " duplicate.zu", "", dir.path()).exit_code, 0) << repaired;
  }
}

// Append and update spool the old and the incoming stream to disk and write
// the merged one straight into the new archive.
TEST(BoundedMemoryTest, AppendAndUpdateWithinAFixedAddressSpace) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with the sanitizer";
  TempDir dir;
  fs::create_directories(dir / "tree");
  ASSERT_EQ(run_shell("head -c 300M /dev/zero > tree/zeros.bin", "", dir.path()).exit_code, 0);
  write_file(dir / "more/new.txt", "appended\n");
  for (const std::string mode : {"parity", "duplicate"}) {
    SCOPED_TRACE(mode);
    const std::string archive = mode + ".zu";
    write_file(dir / "tree/late.txt", "old\n");
    ASSERT_EQ(run_shell(zu_binary() + " pack tree " + archive + (mode == "parity" ? "" : " --duplicate"), "",
                        dir.path()).exit_code, 0);
    // Newer than what the archive holds, so that update replaces it.
    write_file(dir / "tree/late.txt", "updated\n");
    ASSERT_EQ(run_shell("touch -d '+1 hour' tree/late.txt", "", dir.path()).exit_code, 0);
    RunResult r = run_bounded("append " + archive + " more", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run_bounded("update " + archive + " tree", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run_bounded("unpack " + archive + " out", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fs::file_size(dir / "out/tree/zeros.bin"), 300u << 20);
    EXPECT_EQ(read_text(dir / "out/more/new.txt"), "appended\n");
    EXPECT_EQ(read_text(dir / "out/tree/late.txt"), "updated\n");
    fs::remove_all(dir / "out");
  }
}

// An incremental pack against a snapshot of 400,000 names, all but two gone
// from the tree: the snapshot is read a piece at a time into a compact
// table, so neither its text (30 MB) nor a value tree of it is ever held.
// The records come in both forms a snapshot may use.
TEST(BoundedMemoryTest, IncrementalPackReadsALargeSnapshotWithinAFixedAddressSpace) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with the sanitizer";
  TempDir dir;
  write_file(dir / "tree/keep.txt", "keep");
  write_file(dir / "tree/changed.txt", "new!!");
  for (const char* name : {"tree/keep.txt", "tree/changed.txt"}) {
    timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  }
  constexpr int kGone = 400000;
  {
    std::ofstream snap(dir / "snap", std::ios::binary);
    snap << "{\n  \"entries\": {\n    \"tree/keep.txt\": [1700000000, 4],\n"
         << "    \"tree/changed.txt\": {\"size\": 5, \"mtime\": 1699999999}";
    for (int i = 0; i < kGone; ++i) {
      snap << ",\n    \"tree/gone/d" << i % 100 << "/f" << i << "\": ";
      if (i % 2 == 0) {
        snap << "{\n      \"mtime\": " << 1600000000 + i << ",\n      \"size\": " << i << "\n    }";
      } else {
        snap << "[" << 1600000000 + i << ", " << i << "]";
      }
    }
    snap << "\n  }\n}";
    ASSERT_TRUE(snap) << "cannot write the snapshot";
  }

  RunResult r = run_bounded("pack -g snap tree inc.zu", dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the changed file is packed; the snapshot now holds the tree alone.
  RunResult listed = run_zu({"list", (dir / "inc.zu").string()});
  EXPECT_THAT(listed.out, HasSubstr("tree/changed.txt"));
  EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("tree/keep.txt")));
  EXPECT_EQ(read_text(dir / "snap"),
            "{\n  \"entries\": {\n"
            "    \"tree/changed.txt\": {\n      \"mtime\": 1700000000,\n      \"size\": 5\n    },\n"
            "    \"tree/keep.txt\": {\n      \"mtime\": 1700000000,\n      \"size\": 4\n    }\n"
            "  }\n}");
  // Every gone name is in the deletion list, whichever form it came in.
  for (const char* name : {"d0/f0", "d1/f1", "d99/f399999", "d58/f123458"}) write_file(dir / "out/tree/gone" / name, "x");
  write_file(dir / "out/tree/gone/d0/kept", "x");
  r = run_zu({"unpack", (dir / "inc.zu").string(), (dir / "out").string(), "--incremental"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* name : {"d0/f0", "d1/f1", "d99/f399999", "d58/f123458"}) {
    EXPECT_FALSE(fs::exists(dir / "out/tree/gone" / name)) << name;
  }
  EXPECT_TRUE(fs::exists(dir / "out/tree/gone/d0/kept"));
  EXPECT_EQ(read_text(dir / "out/tree/changed.txt"), "new!!");
}

// Plain and compressed tar input (made by the real tools) whose tar stream
// is far larger than the address space: unpack extracts it and list lists
// it, decoding as they go. The compressed files are tiny; the stream is the
// 300 MiB of zeros.
TEST(BoundedMemoryTest, TarInputStreamsWithinAFixedAddressSpace) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with the sanitizer";
  TempDir dir;
  fs::create_directories(dir / "tree");
  ASSERT_EQ(run_shell("head -c 300M /dev/zero > tree/zeros.bin", "", dir.path()).exit_code, 0);
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += std::to_string(i) + "\n";
  write_file(dir / "tree/lines.txt", lines);
  RunResult made = run_shell("set -e; tar -cf plain.tar tree; tar -cf - tree | zstd -q -T1 > in.tar.zst; "
                             "tar -czf in.tar.gz tree; tar -cf - tree | xz -0 -T1 > in.tar.xz",
                             "", dir.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  fs::remove_all(dir / "tree");

  for (const char* input : {"in.tar.zst", "in.tar.gz", "in.tar.xz", "plain.tar"}) {
    SCOPED_TRACE(input);
    RunResult r = run_bounded(std::string("unpack ") + input + " out", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Unpacked"));
    EXPECT_EQ(fs::file_size(dir / "out/tree/zeros.bin"), 300u << 20);
    EXPECT_EQ(run_shell("cmp -n 314572800 out/tree/zeros.bin /dev/zero", "", dir.path()).exit_code, 0);
    EXPECT_EQ(read_text(dir / "out/tree/lines.txt"), lines);
    fs::remove_all(dir / "out");

    r = run_bounded(std::string("list ") + input, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("tree/zeros.bin"));
    EXPECT_THAT(r.out, HasSubstr("tree/lines.txt"));
  }
}

// A selection out of a million members: the names that go by are not
// kept, only those hard links point to, so the one link selected still
// finds the content of the member it names, left out far before it.
TEST(BoundedMemoryTest, SelectionFromAMillionMembersWithinAFixedAddressSpace) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with the sanitizer";
  TempDir dir;
  {
    // Written straight into the compressor: half a gigabyte of headers.
    FILE* zstd = ::popen(("zstd -q -T1 -o " + (dir / "many.tar.zst").string()).c_str(), "w");
    ASSERT_NE(zstd, nullptr);
    std::vector<uint8_t> bytes;
    VectorSink sink(bytes);
    auto flush = [&] {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), zstd), bytes.size());
      bytes.clear();
    };
    const std::string source = "hello from far back\n";
    append_data_member(sink, "d/source.txt", std::span(reinterpret_cast<const uint8_t*>(source.data()), source.size()),
                       0644);
    char name[64];
    for (int i = 0; i < 1000000; ++i) {
      std::snprintf(name, sizeof name, "d/directory-%05d/member-file-%08d.txt", i / 1000, i);
      append_data_member_header(sink, name, 0, 0644);
      if (bytes.size() >= (1u << 20)) flush();
    }
    TarBlock link = gnu_header();
    set_type(link, kTarTypeHardLink);
    set_numeric(link, kTarMode, 0644);
    put_member_link_name(sink, link, "d/source.txt");
    write_named_member_header(sink, link, "d/selected/link.txt", 0);
    write_end_of_archive(sink);
    flush();
    ASSERT_EQ(::pclose(zstd), 0);
  }
  RunResult r = run_bounded("unpack many.tar.zst out --path d/selected", dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(tree_names(dir / "out"), (std::vector<std::string>{"d", "d/selected", "d/selected/link.txt"}));
  EXPECT_EQ(read_text(dir / "out/d/selected/link.txt"), "hello from far back\n");
}

}  // namespace
}  // namespace zu::test
