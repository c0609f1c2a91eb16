// The staging side of the ISO target: the walk of a directory tree, the copy
// of the input into the staging directory, the two metadata files and the
// sort file handed to the image tool.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

namespace zu {

// One entry met by walk_tree. `rel` is the path below the root ("" for the
// root itself); `st` its own metadata (links not followed).
struct WalkEntry {
  std::filesystem::path path;
  std::string rel;
  struct stat st;
};

// Walks `root` depth-first, each directory before its contents, siblings in
// the order the system lists them, symbolic links not followed (a root that
// is a link to a directory is walked as that directory). The root itself is
// visited first when `with_root`. The directory `skip_dir` (same device and
// inode), when given, is neither visited nor entered. Any failure throws
// CoreError(Io) naming the path.
void walk_tree(const std::filesystem::path& root, bool with_root,
               const std::function<void(const WalkEntry&)>& visit,
               const struct stat* skip_dir = nullptr);

// A new, uniquely named directory in the system temporary directory,
// removed with its whole content when the owner goes away.
class StagingDir {
 public:
  StagingDir();
  ~StagingDir();
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline constexpr const char* kIsoIndexName = "index.idx";
inline constexpr const char* kIsoManifestName = "iso-manifest.json";

// Copies the tree below `input` into `staging`: directories, regular files
// (content and permission bits) and symbolic links (same target); FIFOs,
// sockets and devices are skipped. Here and below, the walk of the input
// leaves out `staging` should it lie inside the input.
void copy_tree(const std::filesystem::path& input, const std::filesystem::path& staging);

// The text of index.idx and of iso-manifest.json for the tree at `input`.
// The manifest lists regular files and symbolic links, each with the digest
// of the regular file it leads to (anything else behind a link fails).
std::string iso_index_json(const std::filesystem::path& input,
                           const std::filesystem::path& staging);
std::string iso_manifest_json(const std::filesystem::path& input,
                              const std::filesystem::path& staging);

// Creates `path` holding `text`; fails when anything is already there, so a
// name taken by the input tree is never overwritten or written through (a
// link the input placed there could point anywhere).
void create_metadata_file(const std::filesystem::path& path, const std::string& text);

// The lines of the sort file: the index at weight 12, the manifest at 11,
// then every entry of the staging tree at 10 (the staging directory included, the
// two metadata files not), as raw path bytes.
std::string iso_sort_lines(const std::filesystem::path& staging);

}  // namespace zu
