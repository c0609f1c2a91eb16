// The tar stream writer: walks a list of roots and writes every file system
// object beneath them as one tar member into a byte sink, collecting the
// inventory of where each member lies.
//
// Stream choices: GNU member headers with the member name in the 100-byte
// name field only; extended attributes as PAX "SCHILY.xattr." records in an
// "x" header directly before their member; sparse files as GNU "S" members
// with at most three data regions; with dedupe, a file that is the same
// inode as an earlier one becomes a hard-link member to that earlier name (a
// real link), and a regular file whose content equals an earlier one's a
// hard-link member to the earlier name too (a copy, listed in the result so
// that it can be restored as a file of its own). The stream ends with two
// zero blocks. Member names under ".zu/" belong to the archive itself and
// are refused.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/byte_sink.h"
#include "zu/inventory.h"
#include "zu/tar_header.h"  // append_data_member

namespace zu {

// One root of the walk: the object at `path` is stored as `name`, objects
// beneath it as name + "/" + their path relative to `path`.
struct TarRoot {
  std::filesystem::path path;
  std::string name;
  // False: store the object at `path` alone and walk nothing beneath it,
  // not even the directory a symbolic link leads to.
  bool descend = true;
  // Another root's members may come out under this root's member names
  // (the same name, or one beneath the other's): no member of it is what a
  // later link or copy points to, since extraction would find the other's
  // content there.
  bool shared_names = false;
};

// The roots of a walk, handed out one at a time, so that a long list (an
// incremental plan of every file of a tree) need not be held as TarRoot
// records.
class RootSource {
 public:
  virtual ~RootSource() = default;
  virtual size_t size() const = 0;
  virtual TarRoot at(size_t index) const = 0;
};

// A list of roots held whole.
class RootList : public RootSource {
 public:
  explicit RootList(const std::vector<TarRoot>& roots) : roots_(roots) {}
  size_t size() const override { return roots_.size(); }
  TarRoot at(size_t index) const override { return roots_[index]; }

 private:
  const std::vector<TarRoot>& roots_;
};

// Members a walk passes over while still walking the directories among
// them: asked with each member's name and metadata before anything of the
// member is written; true leaves it out.
using PassOver = std::function<bool(const std::string& name, const struct stat& st)>;

struct TarStreamOptions {
  std::vector<std::string> exclude;  // glob texts matched against member names
  PassOver pass_over;                // none: every member not excluded is written
  bool dedupe = false;               // later copies of stored content as hard links
  bool collect_inventory = false;
  bool verbose = false;              // print each member name on standard error
  bool xattrs = false;               // store extended attributes
  // Called with each inventory entry as soon as its member is written (its
  // bytes may still be buffered in the writer), whether or not the entries
  // are also collected.
  std::function<void(const InventoryEntry&)> on_entry;
  // Regular files the walk passes over, by device and inode: the writer's
  // own temporary files, which may lie inside the tree being archived.
  std::vector<std::pair<uint64_t, uint64_t>> own_files;
};

struct TarStreamResult {
  std::optional<std::vector<InventoryEntry>> inventory;  // set when collected
  uint64_t total_bytes = 0;  // every byte written, closing zero blocks included
  // Names of the hard-link members that stand for a copy of identical
  // content, not for the same file (dedupe only), in stream order.
  std::vector<std::string> copies;
};

// Writes the tar stream of `roots`, in order, into `sink` through a
// CountingWriter and flushes it. Throws CoreError: walk, metadata, link-name
// and device errors as InvalidData, everything else (open, read, write,
// member names that cannot be stored) as Io. Bytes written before a failure
// stay in the sink.
TarStreamResult write_tar_stream(const RootSource& roots, ByteSink& sink,
                                 const TarStreamOptions& options);
TarStreamResult write_tar_stream(const std::vector<TarRoot>& roots, ByteSink& sink,
                                 const TarStreamOptions& options);

// Roughly how long the stream of `roots` will be: a header per object the
// walk would store and the data of every regular file, found by a walk that
// only looks at metadata. For showing progress only; objects that cannot be
// read are passed over, and names, links and sparse files that the stream
// stores otherwise are not counted exactly.
uint64_t estimate_stream_size(const RootSource& roots, const std::vector<std::string>& exclude,
                              const PassOver& pass_over = {});

// Member name of a single input path: its last normal component when there
// is one and it is valid UTF-8, else "data" (so ".", "/" and "x/.." give
// "data").
std::string root_member_name(const std::filesystem::path& input);
// The last component of `path` that is neither empty nor "."; nothing when
// there is none or it is "..".
std::optional<std::string> last_normal_component(const std::filesystem::path& path);

// Roots from the text of a list file: one per non-blank line, trimmed; the
// path is the line as written, the name the line without leading "./", then
// leading "/", then trailing "/". Roots whose names, taken as extraction
// takes them (empty and "." components dropped), are equal, or one beneath
// another root that is walked, are marked shared_names.
std::vector<TarRoot> roots_from_list(std::string_view text);
// Whether a root of roots_from_list lost a leading "/" from its line: an
// absolute path stored under a relative name.
bool drops_leading_slash(const TarRoot& root);

// Whole-text glob over Unicode characters: "?" is any one character, "*" any
// run (also empty), everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);
// True when any pattern matches the member name.
bool is_excluded(std::string_view member_name, const std::vector<std::string>& patterns);

// The data regions of the first `size` bytes of `fd`, found by seeking for
// data and holes. Nothing when the file system cannot answer.
std::optional<std::vector<SparseRegion>> find_data_regions(int fd, uint64_t size);

// Joins regions across the smallest gaps (the first on a tie) until at most
// three remain.
std::vector<SparseRegion> merge_data_regions(std::vector<SparseRegion> regions);

}  // namespace zu
