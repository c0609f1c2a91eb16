#include "tar_stream/duplicate_finder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"

namespace zu {
namespace {

// Files no longer than this are told apart by their whole digest at once.
constexpr uint64_t kPrefixLength = 65536;

// The prefix key of content of `size` bytes read from `fd`.
std::string prefix_key(int fd, uint64_t size) {
  if (size <= kPrefixLength) return std::string();
  return sha512_stream_hex(fd, kPrefixLength);
}

}  // namespace

std::optional<UniqueFd> DuplicateFinder::open_unchanged(const Stored& stored) {
  int fd = ::open(stored.disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  UniqueFd file(fd);
  struct stat now {};
  if (::fstat(fd, &now) != 0 || !(identity_of(now) == stored.id)) return std::nullopt;
  return file;
}

std::optional<std::string> DuplicateFinder::earlier_copy(const std::filesystem::path& disk,
                                                         const std::string& name,
                                                         const struct stat& st) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  SizeClass& same_size = sizes_[size];
  if (same_size.unread.empty() && same_size.by_prefix.empty() &&
      same_size.digested_prefixes.empty()) {
    same_size.unread.push_back({disk, name, identity_of(st)});  // the first of its size
    return std::nullopt;
  }

  // Earlier files of this size are sorted by prefix, in stream order.
  for (Stored& e : same_size.unread) {
    auto file = open_unchanged(e);
    if (!file) continue;
    try {
      std::string key = prefix_key(file->get(), size);
      same_size.by_prefix[key].push_back(std::move(e));
    } catch (const CoreError&) {
      // Unreadable now: it can no longer be linked to.
    }
  }
  same_size.unread.clear();

  std::string key;
  {
    int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CoreError::io_errno(errno);
    UniqueFd file(fd);
    key = prefix_key(fd, size);
  }
  if (same_size.digested_prefixes.count(key) == 0) {
    auto candidates = same_size.by_prefix.find(key);
    if (candidates == same_size.by_prefix.end()) {
      same_size.by_prefix[key].push_back({disk, name, identity_of(st)});
      return std::nullopt;
    }
    for (const Stored& e : candidates->second) {
      auto file = open_unchanged(e);
      if (!file) continue;
      try {
        content_names_.emplace(sha512_stream_hex(file->get(), size), e.name);
      } catch (const CoreError&) {
      }
    }
    same_size.by_prefix.erase(candidates);
    same_size.digested_prefixes.insert(key);
  }

  std::string digest = sha512_file_hex(disk);
  auto found = content_names_.find(digest);
  if (found != content_names_.end()) {
    if (found->second != name) return found->second;
    return std::nullopt;
  }
  content_names_.emplace(std::move(digest), name);
  return std::nullopt;
}

}  // namespace zu
