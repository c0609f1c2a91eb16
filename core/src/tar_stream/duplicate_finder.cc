/*
 * Decides, for each file the tar writer stores, whether an earlier stored file had the same
 * content, while reading as little as it can. Files are grouped by size in `classes_`, which is
 * found through the open-addressed `class_index_`. Within a size, files are grouped by a key taken
 * from their leading bytes. Only once a second file shares that key are full SHA-512 digests
 * taken, and the first name of each digest is recorded in `contents_`. Names, paths and digest
 * records live in the `texts_` spool, so memory holds only references and hashes. `earlier_copy`
 * must be called in stream order, because the first name stored for a content is the one returned.
 */
#include "tar_stream/duplicate_finder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"

namespace zu {
namespace {

// Files no longer than this are told apart by their whole digest at once.
constexpr uint64_t kPrefixLength = 65536;

// The prefix key of content of `size` bytes read from `fd`.
std::string prefix_key(int fd, uint64_t size) {
  // Files of at most kPrefixLength bytes all get the empty key, so they share one bucket and go
  // straight to whole-file digests. Larger files are keyed by a digest taken over kPrefixLength
  // bytes read from `fd`.
  if (size <= kPrefixLength) return std::string();
  return sha512_stream_hex(fd, kPrefixLength);
}

// Folds `v` into `h` with an add, xor-shifts and multiplies, so each input bit affects the whole
// result; calls are chained to hash several fields.
uint64_t mix(uint64_t h, uint64_t v) {
  uint64_t z = h ^ (v + 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Open addressing over numbered entries: `index` holds number + 1, 0 for a
// free slot, and is a power of two long, at most three quarters full.
template <typename Hash>
void index_add(std::vector<uint32_t>& index, size_t number, size_t count, Hash hash) {
  // Linear probing from the hashed slot to the first free one; the mask works only because the
  // index length is a power of two.
  auto place = [&](size_t n) {
    const size_t mask = index.size() - 1;
    size_t slot = hash(n) & mask;
    while (index[slot] != 0) slot = (slot + 1) & mask;
    index[slot] = static_cast<uint32_t>(n + 1);
  };
  // Grows by rehashing every entry, the new one included since `count` counts it. An empty index
  // becomes 1024 slots; at 1024 slots the 769th entry triggers growth (769·4 = 3076 > 3072), to
  // 2048.
  if (count * 4 > index.size() * 3) {
    index.assign(std::max<size_t>(1024, index.size() * 2), 0);
    for (size_t n = 0; n < count; ++n) place(n);
  } else {
    place(number);
  }
}

}  // namespace

// Any change to device, inode, size, or modification or change time, as seen by stat, alters this
// hash unless two values collide.
uint64_t DuplicateFinder::identity_of(const struct stat& st) {
  uint64_t h = mix(0, static_cast<uint64_t>(st.st_dev));
  h = mix(h, static_cast<uint64_t>(st.st_ino));
  h = mix(h, static_cast<uint64_t>(st.st_size));
  h = mix(h, static_cast<uint64_t>(st.st_mtim.tv_sec));
  h = mix(h, static_cast<uint64_t>(st.st_mtim.tv_nsec));
  h = mix(h, static_cast<uint64_t>(st.st_ctim.tv_sec));
  return mix(h, static_cast<uint64_t>(st.st_ctim.tv_nsec));
}

std::string DuplicateFinder::name_of(NameStore::Ref ref) const {
  // With the kRootRef bit set, the remaining bits index the roots; otherwise the ref points into
  // texts_.
  if (ref & kRootRef) return roots_->at(static_cast<size_t>(ref & ~kRootRef)).name;
  return texts_->text_apart(ref);
}

std::string DuplicateFinder::path_of(NameStore::Ref ref) const {
  if (ref & kRootRef) return roots_->at(static_cast<size_t>(ref & ~kRootRef)).path.native();
  return texts_->text_apart(ref);
}

std::optional<UniqueFd> DuplicateFinder::open_unchanged(const Stored& stored) const {
  const std::string path = path_of(stored.disk);
  // O_NOFOLLOW makes a symlink put in place of the file fail to open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  UniqueFd file(fd);
  struct stat now {};
  // Compares the opened descriptor's stat, not the path's, so the bytes read are those of the file
  // checked.
  if (::fstat(fd, &now) != 0 || identity_of(now) != stored.identity) return std::nullopt;
  return file;
}

DuplicateFinder::Stored DuplicateFinder::keep(const std::filesystem::path& disk, const std::string& name,
                                              const struct stat& st, std::optional<size_t> root) {
  // A root keeps only its index, tagged with kRootRef, in both fields; nothing is written to
  // texts_.
  if (root && roots_ != nullptr) return Stored{kRootRef | *root, kRootRef | *root, identity_of(st)};
  return Stored{texts_->add(name), texts_->add(disk.native()), identity_of(st)};
}

DuplicateFinder::SizeClass& DuplicateFinder::size_class(uint64_t size, bool& added) {
  auto hash = [](uint64_t v) { return mix(0, v); };
  if (!class_index_.empty()) {
    const size_t mask = class_index_.size() - 1;
    for (size_t slot = hash(size) & mask; class_index_[slot] != 0; slot = (slot + 1) & mask) {
      SizeClass& c = classes_[class_index_[slot] - 1];
      if (c.size == size) {
        added = false;
        return c;
      }
    }
  }
  // The index holds number + 1 in a uint32_t with 0 meaning free, which caps the count.
  if (classes_.size() >= UINT32_MAX - 1) throw CoreError::io("too many file sizes to compare");
  SizeClass fresh;
  fresh.size = size;
  classes_.push_back(std::move(fresh));
  index_add(class_index_, classes_.size() - 1, classes_.size(),
            [&](size_t n) { return hash(classes_[n].size); });
  added = true;
  return classes_.back();
}

DuplicateFinder::DigestKey DuplicateFinder::key_of(const std::string& digest_hex) {
  auto nibble = [](char c) -> uint8_t {
    // Accepts digits and letters of either case: `|0x20` lowers the letter, so "aF" gives 0xAF.
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  DigestKey key{};
  // Reads at most 64 hex characters; bytes past a shorter string stay zero.
  for (size_t i = 0; i < key.size() && 2 * i + 1 < digest_hex.size(); ++i) {
    key[i] = static_cast<uint8_t>(nibble(digest_hex[2 * i]) << 4 | nibble(digest_hex[2 * i + 1]));
  }
  return key;
}

namespace {
uint64_t key_hash(const std::array<uint8_t, 32>& key) {
  uint64_t h;
  // The key's first 8 bytes, in native byte order, serve both as the probe hash and as the
  // in-memory check.
  std::memcpy(&h, key.data(), sizeof h);
  return h;
}
}  // namespace

std::optional<NameStore::Ref> DuplicateFinder::find_content(const DigestKey& key) const {
  if (content_index_.empty()) return std::nullopt;
  const size_t mask = content_index_.size() - 1;
  const uint64_t check = key_hash(key);
  for (size_t slot = check & mask; content_index_[slot] != 0; slot = (slot + 1) & mask) {
    const Content& c = contents_[content_index_[slot] - 1];
    // A differing check skips the slot without reading the spool.
    if (c.check != check) continue;
    // The whole key and the name lie on disk.
    const std::string record = texts_->read_apart(c.record, kContentRecord);
    if (std::memcmp(record.data(), key.data(), key.size()) != 0) continue;
    NameStore::Ref name = 0;
    // The record is the 32 key bytes followed by the name's reference.
    std::memcpy(&name, record.data() + key.size(), sizeof name);
    return name;
  }
  return std::nullopt;
}

void DuplicateFinder::add_content(const DigestKey& key, NameStore::Ref name) {
  // The first name of a content stays.
  if (find_content(key)) return;  // the first name of a content stays
  if (contents_.size() >= UINT32_MAX - 1) throw CoreError::io("too many files to compare");
  char ref[sizeof name];
  std::memcpy(ref, &name, sizeof ref);
  const uint64_t record = texts_->append(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), std::string_view(ref, sizeof ref));
  contents_.push_back({key_hash(key), record});
  index_add(content_index_, contents_.size() - 1, contents_.size(), [&](size_t n) { return contents_[n].check; });
}

std::optional<std::string> DuplicateFinder::earlier_copy(const std::filesystem::path& disk,
                                                         const std::string& name,
                                                         const struct stat& st,
                                                         std::optional<size_t> root,
                                                         std::optional<std::span<const uint8_t>> content) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  bool added = false;
  SizeClass& same_size = size_class(size, added);
  // The first file of a size is only remembered, never read.
  if (added) {
    same_size.first = keep(disk, name, st, root);  // the first of its size
    return std::nullopt;
  }
  // A second file of the size moves the first into `unread`, so its prefix is taken now.
  if (!same_size.rest) {
    same_size.rest = std::make_unique<Rest>();
    same_size.rest->unread.push_back(same_size.first);
    same_size.first = Stored{};
  }
  Rest& rest = *same_size.rest;

  // Earlier files of this size are sorted by prefix, in stream order.
  auto bucket = [&](const std::string& key) {
    return std::find_if(rest.by_prefix.begin(), rest.by_prefix.end(),
                        [&](const auto& b) { return b.first == key; });
  };
  for (Stored& e : rest.unread) {
    auto file = open_unchanged(e);
    // A changed or vanished earlier file is dropped and can no longer be linked to.
    if (!file) continue;
    try {
      std::string key = prefix_key(file->get(), size);
      if (auto files = bucket(key); files != rest.by_prefix.end()) {
        files->second.push_back(e);
      } else {
        rest.by_prefix.emplace_back(std::move(key), std::vector<Stored>{e});
      }
    } catch (const CoreError&) {
      // Unreadable now: it can no longer be linked to.
    }
  }
  // Swapping with an empty vector releases its memory as well as its entries.
  std::vector<Stored>().swap(rest.unread);

  std::string key;
  if (size > kPrefixLength) {
    int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CoreError::io_errno(errno);
    UniqueFd file(fd);
    key = prefix_key(fd, size);
  }
  // Example with three files of 100 KB and equal prefixes: the second finds the first in the
  // bucket, digests it, erases the bucket and records the prefix; then the second is digested and
  // matches. The third skips straight to its own digest.
  if (std::find(rest.digested_prefixes.begin(), rest.digested_prefixes.end(), key) ==
      rest.digested_prefixes.end()) {
    auto candidates = bucket(key);
    if (candidates == rest.by_prefix.end()) {
      rest.by_prefix.emplace_back(key, std::vector<Stored>{keep(disk, name, st, root)});
      // No earlier file shares this prefix, so the file waits in a new bucket undigested.
      return std::nullopt;
    }
    // Candidates are digested in the order they were stored, so add_content keeps the earliest
    // name.
    for (const Stored& e : candidates->second) {
      auto file = open_unchanged(e);
      if (!file) continue;
      try {
        add_content(key_of(sha512_stream_hex(file->get(), size)), e.name);
      } catch (const CoreError&) {
      }
    }
    rest.by_prefix.erase(candidates);
    rest.digested_prefixes.push_back(key);
  }

  const DigestKey digest = key_of(content ? sha512_hex(*content) : sha512_file_hex(disk));
  if (const std::optional<NameStore::Ref> found = find_content(digest)) {
    std::string earlier = name_of(*found);
    // A matching name is the same member listed again, so it is not linked to itself.
    if (earlier != name) return earlier;
    return std::nullopt;
  }
  add_content(digest, root && roots_ != nullptr ? kRootRef | *root : texts_->add(name));
  return std::nullopt;
}

}  // namespace zu
