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
// stored (same inode, size, modification and change times).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zu/file_util.h"

namespace zu {

class DuplicateFinder {
 public:
  // The member name of an earlier file whose content `disk` repeats, or
  // nothing; in that case the file is taken to be stored whole as `name`.
  // A name never repeats itself: a file listed twice is stored twice.
  // Throws CoreError(Io) when `disk` cannot be read.
  std::optional<std::string> earlier_copy(const std::filesystem::path& disk,
                                          const std::string& name, const struct stat& st);

 private:
  // What tells that a stored file is unchanged.
  struct Identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
    bool operator==(const Identity& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
             ctime.tv_nsec == o.ctime.tv_nsec;
    }
  };
  struct Stored {
    std::filesystem::path disk;
    std::string name;
    Identity id;
  };
  static Identity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  // Opens an earlier file if it is still what was stored.
  static std::optional<UniqueFd> open_unchanged(const Stored& stored);
  // Files stored whole of one size whose content has not been digested.
  struct SizeClass {
    std::vector<Stored> unread;  // prefix not taken yet
    std::unordered_map<std::string, std::vector<Stored>> by_prefix;
    std::unordered_set<std::string> digested_prefixes;  // every such file is digested
  };

  std::unordered_map<uint64_t, SizeClass> sizes_;
  std::unordered_map<std::string, std::string> content_names_;  // digest -> first name
};

}  // namespace zu
