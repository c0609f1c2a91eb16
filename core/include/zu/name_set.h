// Names kept by a keyed 64-bit hash instead of their text: lookups for
// tables of names that can run to millions (the copy list of a manifest,
// the rows of a member list, a snapshot's entries).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zu {

// SipHash-2-4 under a key drawn afresh for each hasher, so that no one who
// chooses names can make them collide.
class NameHasher {
 public:
  NameHasher();
  uint64_t operator()(std::string_view name) const;

 private:
  std::array<uint8_t, 16> key_{};
};

// A set of names held as 8 bytes each, whatever their length. contains()
// answers true for every name put in, and for a name not put in only when
// its keyed hash equals one of theirs: about one chance in 2^64 / size(),
// not to be steered by anyone who does not know the key. Callers use it
// where such a wrong yes costs nothing that matters.
class NameSet {
 public:
  NameSet() = default;
  explicit NameSet(const std::vector<std::string>& names);

  bool contains(std::string_view name) const;
  bool empty() const { return hashes_.empty(); }

 private:
  NameHasher hash_;
  std::vector<uint64_t> hashes_;  // sorted
};

}  // namespace zu
