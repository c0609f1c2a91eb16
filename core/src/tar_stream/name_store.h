// Member names held compactly, for walks that keep something about every
// entry of a large tree (the incremental snapshot, the duplicate finder).
//
// A name is cut after its last "/": the part up to there (its directory,
// "" when the name has no "/") is kept once for all the names in it, and
// each name keeps only its directory's number and the rest of the name, in
// large shared blocks. A name costs its last component plus a few bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zu {

// A growing array that never moves what it holds (so it never needs twice
// its size while growing), in chunks of 4096 elements.
template <typename T>
class ChunkedArray {
 public:
  size_t size() const { return size_; }
  T& operator[](size_t i) { return chunks_[i >> kBits][i & kMask]; }
  const T& operator[](size_t i) const { return chunks_[i >> kBits][i & kMask]; }
  T& back() { return (*this)[size_ - 1]; }
  T& push_back(T value) {
    if ((size_ & kMask) == 0) chunks_.push_back(std::make_unique<T[]>(kMask + 1));
    T& slot = chunks_.back()[size_ & kMask];
    slot = std::move(value);
    ++size_;
    return slot;
  }

 private:
  static constexpr unsigned kBits = 12;
  static constexpr size_t kMask = (size_t{1} << kBits) - 1;
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
};

class NameStore {
 public:
  // Where a stored name lies; below 2^63.
  using Ref = uint64_t;

  // Stores `name` (any bytes) and returns where it lies.
  Ref add(std::string_view name);

  struct Parts {
    uint32_t dir;           // the directory's number
    std::string_view head;  // the directory part, up to and including the last "/"
    std::string_view tail;  // the rest
  };
  Parts parts(Ref ref) const;
  std::string name(Ref ref) const;
  // Appends the name to `out`.
  void append_name(Ref ref, std::string& out) const;

  // The number of the directory part of `name`, when some stored name has it.
  std::optional<uint32_t> find_dir(std::string_view head) const;

  // Orders two stored names as their bytes compare (unsigned), like
  // std::string.
  int compare(Ref a, Ref b) const;

  // Splits `name` after its last "/".
  static std::pair<std::string_view, std::string_view> split(std::string_view name);

 private:
  static constexpr unsigned kBlockBits = 20;
  static constexpr size_t kBlockSize = size_t{1} << kBlockBits;

  uint32_t intern_dir(std::string_view head);
  char* reserve(size_t bytes, Ref& ref);

  std::deque<std::string> dirs_;  // elements never move, so views of them stay valid
  std::unordered_map<std::string_view, uint32_t> dir_index_;
  uint32_t last_dir_ = UINT32_MAX;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = kBlockSize;  // bytes used in the last block
};

}  // namespace zu
