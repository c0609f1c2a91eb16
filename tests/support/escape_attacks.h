// Tar streams that try to write outside the destination they are unpacked
// into, shared by the extraction unit tests and the end-to-end tests that
// carry the same members through a packed archive.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tar_fixture.h"

namespace zu::test {

struct EscapeAttack {
  std::string what;
  // Appends the attack's members (without end blocks).
  std::function<void(Bytes&)> members;
  // Part of the expected error report; empty when the members are skipped
  // or land inside the destination and the unpack succeeds.
  std::string error;
  // A file the attack leaves inside the destination (relative), if any.
  std::string inside = {};
  // The attack needs extended attributes to be restored.
  bool xattrs = false;
};

// The attacks on a destination `up` levels below the directory that holds
// `outside` (a directory with a file "secret", whose state must not change).
std::vector<EscapeAttack> escape_attacks(const std::filesystem::path& outside, int up);

// Every path below `root` with its lstat mode and size, the content of
// regular files, and extended attributes: equal texts mean nothing below
// `root` was created, changed or removed.
std::string state_of(const std::filesystem::path& root);

}  // namespace zu::test
