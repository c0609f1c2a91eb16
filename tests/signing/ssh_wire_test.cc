/*
 * Checks that read_ssh_string returns the bytes of one length-prefixed string and moves pos past
 * it. It throws on a short length, and on a body longer than the buffer it throws and leaves pos
 * unchanged.
 */
#include "signing/ssh_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu/error.h"

namespace zu {
namespace {

std::string error_of(std::span<const uint8_t> buf, size_t& pos) {
  try {
    read_ssh_string(buf, pos);
  } catch (const CoreError& e) {
    return e.what();
  }
  return "";
}

TEST(SshWireTest, ReadSshString) {
  // Holds two strings, "hi" ending at 6 and an empty one ending at 10, then two stray bytes, which
  // are too few for a length.
  std::vector<uint8_t> buf = {0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0, 0, 0};
  size_t pos = 0;
  auto s = read_ssh_string(buf, pos);
  EXPECT_EQ(std::string(s.begin(), s.end()), "hi");
  EXPECT_EQ(pos, 6u);
  EXPECT_TRUE(read_ssh_string(buf, pos).empty());
  EXPECT_EQ(pos, 10u);
  EXPECT_EQ(error_of(buf, pos), "ssh-agent parse len");
  std::vector<uint8_t> claims_more = {0xff, 0xff, 0xff, 0xff, 1};
  pos = 0;
  EXPECT_EQ(error_of(claims_more, pos), "ssh-agent parse body");
  EXPECT_EQ(pos, 0u);
}

}  // namespace
}  // namespace zu
