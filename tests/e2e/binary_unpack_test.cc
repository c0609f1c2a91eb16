// zu unpack recognises a binary container by its magic and reports its
// reader's own errors.
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"
#include "zu/file_util.h"
#include "zuar_writer.h"

namespace zu::test {
namespace {

TEST(BinaryUnpackTest, RestoresBinaryContainersAndFallsBackWhenDamaged) {
  TempDir tmp;
  write_file(tmp / "d/a.txt", "alpha\n");
  write_file(tmp / "d/sub/b.txt", std::string(5000, 'b'));
  ASSERT_EQ(run_shell("tar -cf d.tar d", "", tmp.path()).exit_code, 0);
  const ZuarParts parts = zuar_of(read_file(tmp / "d.tar"));
  write_file(tmp / "a.zuar", zuar_bytes(parts));

  RunResult r = run_zu({"unpack", (tmp / "a.zuar").string(), (tmp / "out").string()}, "",
                       {"-ZU_TRUST_STORE"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Unpacked 1 blocks into " + (tmp / "out").string() + " (" +
                       std::to_string(parts.blocks[0].size()) + " bytes)\n");
  EXPECT_EQ(read_text(tmp / "out/d/sub/b.txt"), std::string(5000, 'b'));

  // Both copies damaged: the binary reader's error is the one reported,
  // not a later reader's confusion about a file that is no tar.
  ZuarParts bad = parts;
  for (std::string& block : bad.blocks) block[block.size() / 2] ^= 1;
  write_file(tmp / "bad.zuar", zuar_bytes(bad));
  r = run_zu({"unpack", (tmp / "bad.zuar").string(), (tmp / "out2").string()}, "",
             {"-ZU_TRUST_STORE"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: invalid data: backup hash mismatch\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / "out2/d/a.txt"));
}

}  // namespace
}  // namespace zu::test
