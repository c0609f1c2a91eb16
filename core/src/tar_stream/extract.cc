#include "zu/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <unordered_set>

#include "zu/byte_sink.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"
#include "zu/tar_writer.h"

namespace zu {
namespace fs = std::filesystem;
namespace {

constexpr size_t kSparseBlock = 4096;
// Member data read from a descriptor passes through a buffer of this size.
constexpr size_t kCopyPiece = 1048576;

using Xattrs = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void throw_io(std::string message) { throw CoreError::io(std::move(message)); }

std::string quoted(const fs::path& p) { return "`" + p.string() + "`"; }

// Runs `step`; any error it throws is nested beneath `message`.
template <typename Step>
void with_context(const std::string& message, Step&& step) {
  try {
    step();
  } catch (...) {
    std::throw_with_nested(CoreError::io(message));
  }
}

std::vector<std::string_view> split_name(std::string_view name) {
  std::vector<std::string_view> out;
  size_t p = 0;
  while (p <= name.size()) {
    size_t slash = name.find('/', p);
    if (slash == std::string_view::npos) slash = name.size();
    if (slash > p) out.push_back(name.substr(p, slash - p));
    p = slash + 1;
  }
  return out;
}

// The destination with the name's components appended: root and "."
// dropped; nothing for a ".." component or when no component remains.
std::optional<fs::path> join_below(const fs::path& destination, std::string_view name) {
  fs::path out = destination;
  bool any = false;
  for (std::string_view c : split_name(name)) {
    if (c == ".") continue;
    if (c == "..") return std::nullopt;
    out /= std::string(c);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

bool lies_within(const std::string& path, const std::string& base) {
  if (path == base) return true;
  if (base == "/") return true;
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
         path[base.size()] == '/';
}

fs::path canonicalize(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) throw_io(os_error_text(errno) + " while canonicalizing " + p.string());
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Fails unless `p`, with every symbolic link resolved, is the canonical
// destination or lies beneath it.
void check_inside(const fs::path& canonical_dest, const fs::path& p) {
  fs::path resolved = canonicalize(p);
  if (!lies_within(resolved.string(), canonical_dest.string()))
    throw_io("trying to unpack outside of destination path: " + canonical_dest.string());
}

// Creates the missing directories of `dir` one level at a time, outermost
// first, checking before each that the directory it goes into is inside the
// destination.
void create_parents(const fs::path& canonical_dest, const fs::path& dir) {
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path a = dir; !a.empty() && ::lstat(a.c_str(), &st) != 0; a = a.parent_path()) {
    missing.push_back(a);
    if (a == a.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->has_parent_path()) check_inside(canonical_dest, it->parent_path());
    if (::mkdir(it->c_str(), 0777) != 0) {
      int err = errno;
      if (err == EEXIST && ::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      throw OsError(err);
    }
  }
}

void ensure_parent(const fs::path& canonical_dest, const fs::path& target) {
  fs::path parent = target.parent_path();
  with_context("failed to create " + quoted(parent),
               [&] { create_parents(canonical_dest, parent); });
  check_inside(canonical_dest, parent);
}

// Sets each attribute on the path itself, never through a symbolic link.
// Failures are ignored.
void set_xattrs(const fs::path& p, const Xattrs& xattrs) {
  for (const auto& [name, value] : xattrs)
    (void)::lsetxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0);
}

void set_xattrs_fd(int fd, const Xattrs& xattrs) {
  for (const auto& [name, value] : xattrs)
    (void)::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
}

// Repeats `write_some(data, count, done)` until all `n` bytes are written.
template <typename WriteSome>
void write_until_done(const uint8_t* p, size_t n, WriteSome write_some) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = write_some(p + done, n - done, done);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    if (k == 0) throw_io("failed to write entire file");
    done += static_cast<size_t>(k);
  }
}

void write_exact(int fd, const uint8_t* p, size_t n) {
  write_until_done(p, n, [fd](const uint8_t* q, size_t k, size_t) { return ::write(fd, q, k); });
}

void pwrite_exact(int fd, const uint8_t* p, size_t n, uint64_t offset) {
  write_until_done(p, n, [fd, offset](const uint8_t* q, size_t k, size_t done) {
    if (offset + done > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) throw OsError(EFBIG);
    return ::pwrite(fd, q, k, static_cast<off_t>(offset + done));
  });
}

void set_length(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) throw OsError(EFBIG);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw OsError(errno);
}

timespec to_timespec(int64_t secs) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(secs);
  return t;
}

std::string octal(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", v);
  return buf;
}

// Owner and permission bits of one extracted object, set through a
// descriptor opened on it so that a symbolic link is never followed.
void apply_owner(int fd, const fs::path& target, const TarMember& m) {
  if (!m.uid || !m.gid) throw_io("unreadable uid or gid for " + quoted(target));
  if (*m.uid >= std::numeric_limits<uid_t>::max())
    throw_io("UID " + std::to_string(*m.uid) + " is too large!");
  if (*m.gid >= std::numeric_limits<gid_t>::max())
    throw_io("GID " + std::to_string(*m.gid) + " is too large!");
  uid_t uid = static_cast<uid_t>(*m.uid);
  gid_t gid = static_cast<gid_t>(*m.gid);
  if (::fchown(fd, uid, gid) != 0) {
    int err = errno;
    with_context("failed to set ownerships to uid=" + std::to_string(uid) +
                     ", gid=" + std::to_string(gid) + " for " + quoted(target),
                 [&] { throw OsError(err); });
  }
}

void apply_mode(int fd, const fs::path& target, const TarMember& m) {
  if (!m.mode) return;  // unreadable: the permissions stay as created
  uint32_t mode = *m.mode & 07777;
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    with_context("failed to set permissions to " + octal(mode) + " for " + quoted(target),
                 [&] { throw OsError(err); });
  }
}

// Opens a new file at `target` for writing, replacing whatever non-directory
// is there. O_EXCL and O_NOFOLLOW keep the open from following a link.
UniqueFd create_replacing(const fs::path& target, mode_t mode = 0666) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    int err = errno;
    if (err != EEXIST || attempt > 0) throw OsError(err);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) throw OsError(errno);
  }
}

struct DeferredDir {
  fs::path target;
  TarMember member;
};

class Extractor {
 public:
  Extractor(fs::path destination, fs::path canonical, const UnpackOptions& options)
      : dest_(std::move(destination)), canonical_(std::move(canonical)), options_(options) {
    umask_ = ::umask(0);
    ::umask(umask_);
  }

  void member(TarReader& reader, const TarMember& m);
  void finish();

 private:
  void ordinary(TarReader& reader, const TarMember& m, const Xattrs& xattrs);
  void unpack(TarReader& reader, const TarMember& m, const fs::path& target, const Xattrs& xattrs);
  void regular_file(TarReader& reader, const TarMember& m, const fs::path& target,
                    const Xattrs& xattrs);
  void directory(const TarMember& m, const fs::path& target, const Xattrs& xattrs);
  void symlink(const TarMember& m, const fs::path& target, const Xattrs& xattrs);
  void hard_link(const TarMember& m, const fs::path& target);
  void sparse_file(TarReader& reader, const TarMember& m, const Xattrs& xattrs);
  void special_file(const TarMember& m, const Xattrs& xattrs);
  // ensure_parent, remembering the parents it has checked: until a link is
  // made, nothing this extraction writes can turn a checked directory into a
  // way out of the destination.
  void ensure_parent_checked(const fs::path& target);
  void copy_member_data(TarReader& reader, const TarMember& m, int fd);

  fs::path dest_;
  fs::path canonical_;
  const UnpackOptions& options_;
  std::vector<DeferredDir> deferred_;
  std::unordered_set<std::string> checked_parents_;
  std::vector<uint8_t> buffer_;  // member data read from a descriptor
  mode_t umask_ = 0;
};

void Extractor::ensure_parent_checked(const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (checked_parents_.count(parent.native()) != 0) return;
  ensure_parent(canonical_, target);
  checked_parents_.insert(parent.native());
}

void Extractor::member(TarReader& reader, const TarMember& m) {
  if (options_.verbose) {
    std::string line = m.path + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (m.raw_path.find('\0') != std::string::npos ||
      (m.raw_link_name && m.raw_link_name->find('\0') != std::string::npos))
    throw_io("file name contained an unexpected NUL byte: " + m.path);
  Xattrs xattrs;
  if (options_.xattrs) xattrs = m.xattrs;
  switch (m.type) {
    case '3':
    case '4':
    case '6': special_file(m, xattrs); return;
    case '0':
    case '\0':
    case 'S':
      if (options_.sparse) {
        sparse_file(reader, m, xattrs);
        return;
      }
      break;
    default: break;
  }
  ordinary(reader, m, xattrs);
}

void Extractor::ordinary(TarReader& reader, const TarMember& m, const Xattrs& xattrs) {
  auto target = join_below(dest_, m.raw_path);
  if (!target || !target->has_parent_path()) return;
  ensure_parent_checked(*target);
  with_context("failed to unpack " + quoted(*target), [&] { unpack(reader, m, *target, xattrs); });
}

void Extractor::unpack(TarReader& reader, const TarMember& m, const fs::path& target,
                       const Xattrs& xattrs) {
  switch (m.type) {
    case '5': directory(m, target, xattrs); return;
    case '2': symlink(m, target, xattrs); return;
    case '1': hard_link(m, target); return;
    case 'L':
    case 'K':
    case 'x':
    case 'X':
    case 'g': return;
    default: regular_file(reader, m, target, xattrs);
  }
}

void Extractor::regular_file(TarReader& reader, const TarMember& m, const fs::path& target,
                             const Xattrs& xattrs) {
  // A file created with its stored permissions, which the umask leaves
  // whole and which hold no set-id or sticky bit, needs no change after.
  const bool exact_mode = m.mode && (*m.mode & 07000) == 0 && (*m.mode & 0777 & umask_) == 0;
  UniqueFd fd;
  with_context("failed to unpack `" + m.path + "` into " + quoted(target), [&] {
    fd = create_replacing(target, exact_mode ? *m.mode & 0777 : 0666);
    if (!reader.in_memory()) {
      copy_member_data(reader, m, fd.get());
      return;
    }
    std::span<const uint8_t> data = reader.data_view();
    if (m.sparse) {
      // Regions go to their offsets; the final length leaves the holes.
      uint64_t pos = m.sparse_map_size;
      for (const auto& r : m.sparse_map) {
        pwrite_exact(fd.get(), data.data() + pos, static_cast<size_t>(r.length), r.offset);
        pos += r.length;
      }
      set_length(fd.get(), m.real_size);
    } else {
      write_exact(fd.get(), data.data(), data.size());
    }
  });
  if (m.mtime) {
    timespec times[2] = {to_timespec(*m.mtime), to_timespec(*m.mtime)};
    if (::futimens(fd.get(), times) != 0) {
      int err = errno;
      with_context("failed to set mtime for " + quoted(target), [&] { throw OsError(err); });
    }
  }
  // The owner first (changing it clears set-id bits and capabilities), then
  // the attributes while the file is still writable, then the permissions.
  if (options_.preserve_owner) apply_owner(fd.get(), target, m);
  if (!xattrs.empty() && safe_join(dest_, m.raw_path)) set_xattrs_fd(fd.get(), xattrs);
  if (!exact_mode) apply_mode(fd.get(), target, m);
}

// The same as the writes above, for a stream read from a descriptor: the
// data passes through one buffer in pieces.
void Extractor::copy_member_data(TarReader& reader, const TarMember& m, int fd) {
  buffer_.resize(kCopyPiece);
  auto read_piece = [&](uint64_t most) {
    size_t n = reader.read_data(buffer_.data(), static_cast<size_t>(std::min<uint64_t>(most, buffer_.size())));
    if (n == 0) throw_io("truncated tar member data");
    return n;
  };
  if (!m.sparse) {
    while (size_t n = reader.read_data(buffer_.data(), buffer_.size())) write_exact(fd, buffer_.data(), n);
    return;
  }
  for (uint64_t skip = m.sparse_map_size; skip > 0;) skip -= read_piece(skip);
  for (const auto& r : m.sparse_map) {
    uint64_t at = r.offset;
    for (uint64_t left = r.length; left > 0;) {
      size_t n = read_piece(left);
      pwrite_exact(fd, buffer_.data(), n, at);
      at += n;
      left -= n;
    }
  }
  set_length(fd, m.real_size);
}

void Extractor::directory(const TarMember& m, const fs::path& target, const Xattrs& xattrs) {
  if (::mkdir(target.c_str(), 0777) != 0) {
    int err = errno;
    struct stat st {};
    if (!(err == EEXIST && ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      throw_io(os_error_text(err) + " when creating dir " + target.string());
  }
  if (!xattrs.empty())
    if (auto p = safe_join(dest_, m.raw_path)) set_xattrs(*p, xattrs);
  // Owner and permissions wait until every member is in place, so that a
  // read-only directory can still receive its contents.
  deferred_.push_back({target, m});
}

void Extractor::symlink(const TarMember& m, const fs::path& target, const Xattrs& xattrs) {
  // The new link may stand where a checked directory was.
  checked_parents_.clear();
  if (!m.raw_link_name) throw_io("hard link listed for " + m.path + " but no link name found");
  const std::string& link = *m.raw_link_name;
  if (link.empty()) throw_io("symlink destination for " + m.path + " is empty");
  if (::symlink(link.c_str(), target.c_str()) != 0) {
    int err = errno;
    if (err == EEXIST) {
      if (::unlink(target.c_str()) == 0 || errno == ENOENT) {
        err = ::symlink(link.c_str(), target.c_str()) == 0 ? 0 : errno;
      } else {
        err = errno;
      }
    }
    if (err != 0)
      throw_io(os_error_text(err) + " when symlinking " + link + " to " + target.string());
  }
  if (m.mtime) {
    timespec times[2] = {to_timespec(*m.mtime), to_timespec(*m.mtime)};
    if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      with_context("failed to set mtime for " + quoted(target), [&] { throw OsError(err); });
    }
  }
  if (!xattrs.empty())
    if (auto p = safe_join(dest_, m.raw_path)) set_xattrs(*p, xattrs);
}

void Extractor::hard_link(const TarMember& m, const fs::path& target) {
  // A hard link to a symbolic link is a symbolic link.
  checked_parents_.clear();
  if (!m.raw_link_name) throw_io("hard link listed for " + m.path + " but no link name found");
  // The source is named relative to the destination; wherever its
  // components and links lead, it must end inside.
  fs::path source = canonical_;
  for (std::string_view c : split_name(*m.raw_link_name)) {
    if (c != ".") source /= std::string(c);
  }
  check_inside(canonical_, source);
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) != 0)
    throw_io(os_error_text(errno) + " when hard linking " + source.string() + " to " +
             target.string());
}

void Extractor::sparse_file(TarReader& reader, const TarMember& m, const Xattrs& xattrs) {
  uint64_t size = m.sparse ? m.real_size : m.size;
  uint32_t mode = m.mode.value_or(0644) & 07777;
  auto target = safe_join(dest_, m.raw_path);
  if (!target) return;
  ensure_parent_checked(*target);
  with_context("failed to unpack " + quoted(*target), [&] {
    (void)::unlink(target->c_str());
    int raw = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (raw < 0) throw OsError(errno);
    UniqueFd fd(raw);
    // Whole zero blocks become holes by moving the position over them.
    uint8_t block[kSparseBlock];
    uint64_t pos = 0;
    for (;;) {
      size_t n = 0;
      while (n < sizeof block) {
        size_t got = reader.read_expanded(block + n, sizeof block - n);
        if (got == 0) break;
        n += got;
      }
      if (n == 0) break;
      if (std::all_of(block, block + n, [](uint8_t b) { return b == 0; })) {
        pos += n;
      } else {
        pwrite_exact(fd.get(), block, n, pos);
        pos += n;
      }
      if (n < sizeof block) break;
    }
    set_length(fd.get(), size);
    if (::fchmod(fd.get(), mode) != 0) {
      int err = errno;
      with_context("failed to set permissions to " + octal(mode) + " for " + quoted(*target),
                   [&] { throw OsError(err); });
    }
    timespec times[2] = {{0, UTIME_OMIT}, to_timespec(m.mtime.value_or(0))};
    (void)::futimens(fd.get(), times);
    set_xattrs_fd(fd.get(), xattrs);
  });
}

void Extractor::special_file(const TarMember& m, const Xattrs& xattrs) {
  auto target = safe_join(dest_, m.raw_path);
  if (!target) return;
  ensure_parent_checked(*target);
  (void)::unlink(target->c_str());
  mode_t mode = m.mode.value_or(0644) & 07777;
  dev_t dev = 0;
  if (m.type == '6') {
    mode |= S_IFIFO;
  } else {
    if (!m.dev_major)
      throw_io("numeric field cannot be read when getting device_major for " + m.path);
    if (!m.dev_minor)
      throw_io("numeric field cannot be read when getting device_minor for " + m.path);
    mode |= m.type == '3' ? S_IFCHR : S_IFBLK;
    dev = static_cast<dev_t>(linux_makedev(*m.dev_major, *m.dev_minor));
  }
  if (::mknod(target->c_str(), mode, dev) != 0) {
    int err = errno;
    if (err == EPERM) {
      std::string line =
          "zu: skipping " + target->string() + " (insufficient privilege to create device node)\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      return;
    }
    with_context("failed to unpack " + quoted(*target), [&] { throw OsError(err); });
  }
  set_xattrs(*target, xattrs);
}

void Extractor::finish() {
  // Children before their parents, so a parent losing its write or search
  // permission does not stop the rest.
  for (auto it = deferred_.rbegin(); it != deferred_.rend(); ++it) {
    with_context("failed to unpack " + quoted(it->target), [&] {
      int fd = ::open(it->target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) throw OsError(errno);
      UniqueFd owner(fd);
      if (options_.preserve_owner) apply_owner(fd, it->target, it->member);
      apply_mode(fd, it->target, it->member);
    });
  }
}

void extract_members(TarReader& reader, const fs::path& destination,
                     const UnpackOptions& options) {
  Extractor extractor(destination, canonicalize(destination), options);
  while (auto m = reader.next()) extractor.member(reader, *m);
  extractor.finish();
}

void extract_members(std::span<const uint8_t> stream, const fs::path& destination,
                     const UnpackOptions& options) {
  TarReader reader(stream);
  extract_members(reader, destination, options);
}

bool selects_everything(const UnpackOptions& options) {
  return options.paths.empty() && options.exclude.empty() && options.strip_components == 0;
}

void create_destination(const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) throw CoreError::io(os_error_text(ec.value()));
}

void count_members(TarReader& reader, TarCounts& counts) {
  while (auto m = reader.next()) {
    if (m->is_directory()) {
      ++counts.directories;
    } else {
      ++counts.files;
      counts.bytes += m->size;
    }
  }
}

}  // namespace

std::optional<fs::path> safe_join(const fs::path& destination, std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  return join_below(destination, name);
}

std::optional<std::string> strip_leading_components(std::string_view name, uint64_t n) {
  if (n == 0) return std::string(name);
  std::vector<std::string_view> pieces = split_name(name);
  if (pieces.size() <= n) return std::nullopt;
  std::string out;
  for (size_t i = static_cast<size_t>(n); i < pieces.size(); ++i) {
    if (!out.empty()) out += '/';
    out += pieces[i];
  }
  return out;
}

void extract_tar_stream(std::span<const uint8_t> stream, const fs::path& destination,
                        const UnpackOptions& options) {
  create_destination(destination);
  if (selects_everything(options)) {
    extract_members(stream, destination, options);
    return;
  }
  std::vector<uint8_t> selected = select_members(stream, options);
  extract_members(selected, destination, options);
}

namespace {

bool passes_paths(const std::string& raw_path, const std::vector<std::string>& paths) {
  if (paths.empty()) return true;
  std::string_view name = raw_path;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  for (const std::string& p : paths) {
    if (name == p) return true;
    if (name.size() > p.size() && name.compare(0, p.size(), p) == 0 && name[p.size()] == '/')
      return true;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> select_members(std::span<const uint8_t> stream, const UnpackOptions& options) {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  TarReader reader(stream);
  while (auto m = reader.next()) {
    if (!passes_paths(m->raw_path, options.paths)) continue;
    if (is_excluded(m->path, options.exclude)) continue;
    auto name = strip_leading_components(m->raw_path, options.strip_components);
    if (!name) continue;

    TarBlock h = m->header;
    if (get_type(h) == kTarTypeGnuSparse) set_type(h, kTarTypeRegular);
    std::optional<std::string> link = m->raw_link_name;
    if (link && m->type == kTarTypeHardLink && options.strip_components > 0) {
      link = strip_leading_components(*link, options.strip_components);
      if (!link) continue;
    }
    // The selected stream as a whole stays within the restore ceiling, and
    // sparse content is only expanded as far as that allows.
    uint64_t room = kMaxMemberContent - std::min<uint64_t>(out.size(), kMaxMemberContent);
    std::vector<uint8_t> data = reader.read_content(room);
    // Link names are stored again in full: the long-link records of the
    // input are not copied.
    if (link && (m->type == kTarTypeHardLink || m->type == kTarTypeSymlink))
      put_member_link_name(sink, h, *link);
    write_named_member(sink, h, *name, data);
  }
  write_end_of_archive(sink);
  return out;
}

void consume_tar_stream(std::vector<uint8_t> stream, const TarSink& sink) {
  if (const auto* e = std::get_if<TarSink::Extract>(&sink.target)) {
    extract_tar_stream(stream, e->destination, e->options);
  } else if (const auto* c = std::get_if<TarSink::Count>(&sink.target)) {
    TarReader reader(stream);
    count_members(reader, *c->counts);
  } else if (const auto* cap = std::get_if<TarSink::Capture>(&sink.target)) {
    *cap->buffer = std::move(stream);
  }
}

void consume_tar_fd(int fd, const TarSink& sink) {
  const auto* e = std::get_if<TarSink::Extract>(&sink.target);
  if (e && selects_everything(e->options)) {
    create_destination(e->destination);
    TarReader reader(fd);
    extract_members(reader, e->destination, e->options);
  } else if (const auto* c = std::get_if<TarSink::Count>(&sink.target)) {
    TarReader reader(fd);
    count_members(reader, *c->counts);
  } else {
    // A selection or a capture needs the whole stream at once.
    std::vector<uint8_t> stream;
    uint8_t piece[65536];
    while (size_t n = read_full(fd, piece, sizeof piece)) stream.insert(stream.end(), piece, piece + n);
    consume_tar_stream(std::move(stream), sink);
  }
}

}  // namespace zu
