#include "iso/staging.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"
#include "zu/json.h"
#include "zu/utf8.h"

namespace zu {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throw_walk_error(const fs::path& path, int err) {
  throw CoreError::io(path.string() + ": " + os_error_text(err));
}

struct stat lstat_or_throw(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw_walk_error(path, errno);
  return st;
}

// Modification time in whole seconds; 0 before the epoch.
uint64_t mtime_seconds(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
}

std::string read_link(const fs::path& path) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) throw CoreError::io_errno(errno);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

void create_directories_or_throw(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw CoreError::io_errno(ec.value());
}

void copy_regular_file(const fs::path& from, const fs::path& to, const struct stat& st) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) throw CoreError::io_errno(errno);
  UniqueFd src(in);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) throw CoreError::io_errno(errno);
  UniqueFd dst(out);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    size_t n = read_full(src.get(), buf.data(), buf.size());
    write_all(dst.get(), buf.data(), n);
    if (n < buf.size()) break;
  }
  if (::fchmod(dst.get(), st.st_mode & 07777) != 0) throw CoreError::io_errno(errno);
  if (::close(dst.release()) != 0) throw CoreError::io_errno(errno);
}

// The digest of what opening `path` reaches. Only regular files are read:
// a FIFO or device behind a link could block or never end.
std::string digest_through(const fs::path& path, const std::string& rel) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    throw CoreError::io("cannot digest " + rel + ": not a regular file");
  return sha512_file_hex(path);
}

void write_entry_fields(JsonWriter& w, const WalkEntry& e) {
  w.key("path");
  w.write_string(utf8_lossy(e.rel));
  w.key("size");
  w.write_uint(static_cast<uint64_t>(e.st.st_size));
  w.key("mode");
  w.write_uint(static_cast<uint32_t>(e.st.st_mode));
  w.key("mtime");
  w.write_uint(mtime_seconds(e.st));
}

// Walks the input without descending into `staging` should it lie inside
// the input (a temporary directory within the tree being imaged).
void walk_input(const fs::path& input, const fs::path& staging,
                const std::function<void(const WalkEntry&)>& visit) {
  struct stat skip {};
  bool have_skip = ::stat(staging.c_str(), &skip) == 0;
  walk_tree(input, false, visit, have_skip ? &skip : nullptr);
}

}  // namespace

void walk_tree(const fs::path& root, bool with_root,
               const std::function<void(const WalkEntry&)>& visit, const struct stat* skip_dir) {
  if (with_root) visit(WalkEntry{root, "", lstat_or_throw(root)});
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) throw_walk_error(root, ec.value());
  const std::string& prefix = root.native();
  while (it != fs::recursive_directory_iterator()) {
    WalkEntry e{it->path(), "", lstat_or_throw(it->path())};
    if (skip_dir && S_ISDIR(e.st.st_mode) && e.st.st_dev == skip_dir->st_dev &&
        e.st.st_ino == skip_dir->st_ino) {
      it.disable_recursion_pending();
    } else {
      // The iterator builds root / name / ...: what follows the root and
      // its separator is the relative path.
      e.rel = e.path.native().substr(prefix.size());
      if (!e.rel.empty() && e.rel.front() == '/') e.rel.erase(0, 1);
      visit(e);
    }
    it.increment(ec);
    if (ec) throw_walk_error(e.path, ec.value());
  }
}

StagingDir::StagingDir() {
  std::string pattern = (temp_directory() / "zu-iso-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) throw CoreError::io_errno(errno);
  path_ = pattern;
}

StagingDir::~StagingDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void copy_tree(const fs::path& input, const fs::path& staging) {
  walk_input(input, staging, [&](const WalkEntry& e) {
    fs::path to = staging / e.rel;
    if (S_ISDIR(e.st.st_mode)) {
      create_directories_or_throw(to);
    } else if (S_ISREG(e.st.st_mode)) {
      create_directories_or_throw(to.parent_path());
      copy_regular_file(e.path, to, e.st);
    } else if (S_ISLNK(e.st.st_mode)) {
      std::string target = read_link(e.path);
      ::unlink(to.c_str());  // nothing should be there; a failure shows at symlink()
      if (::symlink(target.c_str(), to.c_str()) != 0) throw CoreError::io_errno(errno);
    }
    // FIFOs, sockets and devices have no place in the image.
  });
}

std::string iso_index_json(const fs::path& input, const fs::path& staging) {
  JsonWriter w;
  w.begin_object();
  w.key("entries");
  w.begin_array();
  walk_input(input, staging, [&](const WalkEntry& e) {
    w.begin_object();
    write_entry_fields(w, e);
    w.end_object();
  });
  w.end_array();
  w.end_object();
  return w.take();
}

std::string iso_manifest_json(const fs::path& input, const fs::path& staging) {
  JsonWriter w;
  w.begin_object();
  w.key("entries");
  w.begin_array();
  walk_input(input, staging, [&](const WalkEntry& e) {
    // Directories have no content; FIFOs, sockets and devices are not in
    // the image, and reading them could block or never end.
    if (!S_ISREG(e.st.st_mode) && !S_ISLNK(e.st.st_mode)) return;
    w.begin_object();
    write_entry_fields(w, e);
    w.key("sha512");
    w.write_string(digest_through(e.path, utf8_lossy(e.rel)));
    w.end_object();
  });
  w.end_array();
  w.end_object();
  return w.take();
}

void create_metadata_file(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST)
    throw CoreError::invalid_data("the input directory already holds " +
                                  path.filename().string() + ", which the ISO image reserves");
  if (fd < 0) throw CoreError::io_errno(errno);
  UniqueFd owner(fd);
  write_all(fd, text.data(), text.size());
  if (::close(owner.release()) != 0) throw CoreError::io_errno(errno);
}

std::string iso_sort_lines(const fs::path& staging) {
  const fs::path index = staging / kIsoIndexName;
  const fs::path manifest = staging / kIsoManifestName;
  // Image tools place higher weights at lower block addresses, so the two
  // metadata files outrank everything else and the index comes first.
  std::string out = "12 " + index.native() + "\n11 " + manifest.native() + "\n";
  walk_tree(staging, true, [&](const WalkEntry& e) {
    if (e.path == index || e.path == manifest) return;
    out += "10 " + e.path.native() + "\n";
  });
  return out;
}

}  // namespace zu
