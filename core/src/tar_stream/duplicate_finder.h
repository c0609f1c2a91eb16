// Content deduplication for the tar stream writer.
//
// The writer stores a regular file as a hard link to the first earlier
// member with the same content (by SHA-512 digest). Digesting every file
// would read the whole input twice; this finder gives the same answers
// while reading far less: a file can only repeat an earlier one of the same
// size, and then only one whose first 64 KiB are the same. Files are
// digested only once such a candidate appears, the earlier ones in the order
// they were stored, so the first name of each content is the one linked to.
//
// An earlier file is only ever linked to while it is unchanged since it was
// stored (same inode, size, modification and change times, compared through
// a 64-bit hash of them).
//
// What is kept in memory per stored file is small: where its member name
// and path lie in a temporary file, and either the hash of its identity
// (while it may still have to be read) or 8 bytes of its digest and where
// the first 32 lie in that file.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tar_stream/name_store.h"
#include "tar_stream/text_spool.h"
#include "zu/file_util.h"
#include "zu/tar_writer.h"

namespace zu {

class DuplicateFinder {
 public:
  // The member name of an earlier file whose content `disk` repeats, or
  // nothing; in that case the file is taken to be stored whole as `name`.
  // A name never repeats itself: a file listed twice is stored twice.
  // Throws CoreError(Io) when `disk` cannot be read.
  // `root`: the file is that root of the walk itself (its name and path
  // are then asked of `roots` when needed, not kept).
  // `content`: the file's bytes when the caller holds them (a small file
  // read once); otherwise it is read from `disk`.
  std::optional<std::string> earlier_copy(const std::filesystem::path& disk,
                                          const std::string& name, const struct stat& st,
                                          std::optional<size_t> root = std::nullopt,
                                          std::optional<std::span<const uint8_t>> content = std::nullopt);

  // The roots of the walk, for files given as roots.
  void set_roots(const RootSource* roots) { roots_ = roots; }

 private:
  static constexpr NameStore::Ref kNoFile = ~NameStore::Ref{0};
  // A name or path that is root number (ref & ~kRootRef) of the walk.
  static constexpr NameStore::Ref kRootRef = NameStore::Ref{1} << 62;
  std::string name_of(NameStore::Ref ref) const;
  std::string path_of(NameStore::Ref ref) const;
  // A stored file that may still be read.
  struct Stored {
    NameStore::Ref name = kNoFile;
    NameStore::Ref disk = kNoFile;
    uint64_t identity = 0;  // identity_of() when it was stored
  };
  static uint64_t identity_of(const struct stat& st);
  // Opens an earlier file if it is still what was stored.
  std::optional<UniqueFd> open_unchanged(const Stored& stored) const;
  Stored keep(const std::filesystem::path& disk, const std::string& name, const struct stat& st,
              std::optional<size_t> root);

  // Files stored whole of one size whose content has not been digested.
  // Most sizes have one file: it is kept in `first` until a second comes.
  struct Rest {
    std::vector<Stored> unread;  // prefix not taken yet
    std::vector<std::pair<std::string, std::vector<Stored>>> by_prefix;
    std::vector<std::string> digested_prefixes;  // every such file is digested
  };
  struct SizeClass {
    uint64_t size = 0;
    Stored first;
    std::unique_ptr<Rest> rest;
  };
  SizeClass& size_class(uint64_t size, bool& added);

  // The first name of each content, by the first 32 bytes of its digest.
  // Memory holds 8 bytes of the key and where the rest lies on disk: the
  // key, then the name's reference (kContentRecord bytes).
  using DigestKey = std::array<uint8_t, 32>;
  struct Content {
    uint64_t check;   // the key's first 8 bytes
    uint64_t record;  // in texts_
  };
  static constexpr size_t kContentRecord = sizeof(DigestKey) + sizeof(NameStore::Ref);
  static DigestKey key_of(const std::string& digest_hex);
  std::optional<NameStore::Ref> find_content(const DigestKey& key) const;
  // Gives `key` the name `name` unless it has one.
  void add_content(const DigestKey& key, NameStore::Ref name);

  const RootSource* roots_ = nullptr;
  // Member names and paths of the stored files, on disk: read back only for
  // a file met again or for a link to an earlier one.
  std::unique_ptr<TextSpool> texts_ = std::make_unique<TextSpool>();
  ChunkedArray<SizeClass> classes_;
  std::vector<uint32_t> class_index_;  // open addressing: class number + 1, 0 free
  ChunkedArray<Content> contents_;
  std::vector<uint32_t> content_index_;
};

}  // namespace zu
