/*
 * Drives the extraction of one tar stream. Extractor sorts each member by type into a way of
 * writing it, places its name below the destination, reaches the parent through a BeneathWalker,
 * and writes the member with the extract_writes helpers. Devices, FIFOs, and regular files under
 * sparse detection are placed with absolute names not accepted; everything else goes through
 * ordinary(). Each directory is recorded in deferred_ with its device and inode. finish() must
 * follow the last member to give those directories their owner and mode. MemberExtractor holds
 * Extractor behind a pointer, and extract_members feeds it either every member or only the
 * selected ones.
 */
#include "tar_stream/extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tar_stream/beneath.h"
#include "tar_stream/extract_writes.h"
#include "tar_stream/member_place.h"
#include "tar_stream/select_stream.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/progress.h"
#include "zu/tar_header.h"

namespace zu::extraction {
namespace fs = std::filesystem;
namespace {

// The granularity of hole detection in sparse_file: only a whole run of this many zero bytes is
// skipped.
constexpr size_t kSparseBlock = 4096;

// The text before the last "/" (the whole text when there is none).
std::string parent_of(const std::string& p) {
  // E.g. "a/b/c" gives "a/b", while "c", which has no slash, gives itself.
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(0, slash);
}

// A directory waiting for finish(): member supplies the owner and mode, and dev and ino identify
// the directory made or accepted, so a replacement can be detected.
struct DeferredDir {
  TarMember member;
  dev_t dev = 0;
  ino_t ino = 0;
};

class Extractor {
 public:
  // The umask is read once, here, and modes_ uses it for every member.
  Extractor(const fs::path& destination, const UnpackOptions& options)
      : walker_(destination), options_(options), modes_(options, current_umask()),
        copies_(options.copies) {}

  bool member(TarReader& reader, const TarMember& m, std::optional<bool> copy, bool expanded);
  bool places(const TarMember& m) const;
  const fs::path& destination() const { return walker_.root(); }
  UniqueFd open_extracted(std::string_view raw);
  void finish();

 private:
  // How a member is written: a device or FIFO, a file with holes, not at
  // all (extension records), or as everything else.
  enum class Way { Special, Sparse, Skipped, Ordinary };
  Way way_of(char type) const;

  static mode_t current_umask() {
    // The umask can only be read by setting it, so it is set to 0 and put back straight away.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }
  std::optional<Place> place_of(std::string_view raw, bool absolute_ok) const {
    return place_member(walker_, raw, absolute_ok);
  }
  // The member's directory, created where missing.
  int reach_parent(const Place& at);
  bool ordinary(TarReader& reader, const TarMember& m, const Xattrs& xattrs, std::optional<bool> copy);
  void regular_file(TarReader& reader, const TarMember& m, const Place& at, int dirfd,
                    const Xattrs& xattrs);
  void finish_file(int fd, const TarMember& m, const std::string& target, bool created_exact,
                   const Xattrs& xattrs);
  void directory(const TarMember& m, const Place& at, int dirfd, const Xattrs& xattrs);
  void symlink(const TarMember& m, const Place& at, int dirfd, const Xattrs& xattrs);
  void hard_link(const TarMember& m, const Place& at, const Xattrs& xattrs, bool copy);
  bool sparse_file(TarReader& reader, const TarMember& m, const Xattrs& xattrs);
  bool special_file(const TarMember& m, const Xattrs& xattrs);
  void copy_member_data(TarReader& reader, const TarMember& m, int fd);

  BeneathWalker walker_;
  // Held by reference, so the options must outlive the extractor.
  const UnpackOptions& options_;
  ModeRule modes_;
  // Names of hard-link members to restore as copies; when null, no name is copied.
  std::shared_ptr<const NameSet> copies_;
  std::vector<DeferredDir> deferred_;
  std::vector<uint8_t> buffer_;  // member data read from a descriptor
  bool expanded_ = false;        // the current member's content is read expanded
};

int Extractor::reach_parent(const Place& at) {
  // The walker's errors gain the parent's path as context, and missing directories are created on
  // the way.
  int dirfd = -1;
  with_context(CoreError::io("failed to create " + backquoted(parent_of(at.target))),
               [&] { dirfd = walker_.reach(at.dirs(), true); });
  return dirfd;
}

// How member() writes a member of type `type`.
Extractor::Way Extractor::way_of(char type) const {
  // GNU sparse members and plain regular files take Way::Sparse only when options_.sparse is set;
  // otherwise they fall through to Ordinary.
  switch (type) {
    case kTarTypeCharDevice:
    case kTarTypeBlockDevice:
    case kTarTypeFifo: return Way::Special;
    case kTarTypeRegular:
    case kTarTypeRegularOld:
    case kTarTypeGnuSparse:
      if (options_.sparse) return Way::Sparse;
      break;
    case kTarTypeGnuLongName:
    case kTarTypeGnuLongLink:
    case kTarTypePax:
    case kTarTypePaxSolaris:
    // Extension records carry metadata for other members and are never written.
    case kTarTypePaxGlobal: return Way::Skipped;
    default: break;
  }
  return Way::Ordinary;
}

// Whether `m` lands somewhere below the destination: the same choice of
// place as member() makes, without touching the file system.
bool Extractor::places(const TarMember& m) const {
  // Uses the same way and the same absolute_ok flag as member(), so the place lookup matches.
  switch (way_of(m.type)) {
    case Way::Special:
    case Way::Sparse: return place_of(m.raw_path, false).has_value();
    case Way::Skipped: return false;
    case Way::Ordinary: break;
  }
  return place_of(m.raw_path, true).has_value();
}

UniqueFd Extractor::open_extracted(std::string_view raw) {
  // Read-back uses the ordinary placement, with absolute names accepted, matching where ordinary()
  // wrote files.
  auto at = place_of(raw, true);
  if (!at) throw_io("extracted file " + std::string(raw) + " lies outside the destination");
  UniqueFd fd;
  with_context(CoreError::io("failed to read back " + backquoted(at->target)), [&] {
    // Nothing is created while reading back; a missing directory is an error.
    const int dirfd = walker_.reach(at->dirs(), false);
    fd = open_written_file(dirfd, at->leaf);
    if (!fd.valid()) throw CoreError::os(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw CoreError::os(errno);
    // A directory or other object found at the name is refused with EINVAL, even though it opened.
    if (!S_ISREG(st.st_mode)) throw CoreError::os(EINVAL);
  });
  return fd;
}

bool Extractor::member(TarReader& reader, const TarMember& m, std::optional<bool> copy, bool expanded) {
  // Kept for this member's writers until the next call overwrites it.
  expanded_ = expanded;
  if (options_.verbose) {
    write_to_stderr(m.path + "\n");
  }
  // A NUL would cut the name short in every system call, so the member is refused instead of being
  // written under a shorter name.
  if (m.raw_path.find('\0') != std::string::npos ||
      (m.raw_link_name && m.raw_link_name->find('\0') != std::string::npos))
    throw_io("file name contained an unexpected NUL byte: " + m.path);
  Xattrs xattrs;
  // Attributes are dropped here unless requested, so each writer below applies exactly what it
  // receives.
  if (options_.xattrs) xattrs = m.xattrs;
  switch (way_of(m.type)) {
    case Way::Special: return special_file(m, xattrs);
    case Way::Sparse: return sparse_file(reader, m, xattrs);
    case Way::Skipped: return false;
    case Way::Ordinary: break;
  }
  return ordinary(reader, m, xattrs, copy);
}

bool Extractor::ordinary(TarReader& reader, const TarMember& m, const Xattrs& xattrs, std::optional<bool> copy) {
  auto at = place_of(m.raw_path, true);
  if (!at) return false;
  // Attributes only for names that are not absolute.
  const Xattrs none;
  // E.g. "/etc/x" is still placed but gets no attributes, while "etc/x" keeps them.
  const Xattrs& attrs = !m.raw_path.empty() && m.raw_path[0] == '/' ? none : xattrs;
  if (m.type == kTarTypeHardLink) {
    // The link's source is reached first: reaching the target's directory
    // afterwards keeps that descriptor valid for the link call.
    const bool as_copy = copy.value_or(copies_ && copies_->contains(m.path));
    with_context(CoreError::io("failed to unpack " + backquoted(at->target)),
                 [&] { hard_link(m, *at, attrs, as_copy); });
    return true;
  }
  // Reached outside the unpack context, so a failure names the parent directory rather than the
  // member.
  const int dirfd = reach_parent(*at);
  with_context(CoreError::io("failed to unpack " + backquoted(at->target)), [&] {
    switch (m.type) {
      case kTarTypeDirectory: directory(m, *at, dirfd, attrs); return;
      case kTarTypeSymlink: symlink(m, *at, dirfd, attrs); return;
      // Every remaining type, unknown ones included, is written as a regular file.
      default: regular_file(reader, m, *at, dirfd, attrs);
    }
  });
  return true;
}

void Extractor::regular_file(TarReader& reader, const TarMember& m, const Place& at, int dirfd,
                             const Xattrs& xattrs) {
  // A file created with its final permissions needs no change after; any
  // other starts private to its owner.
  const mode_t wanted = m.mode ? modes_.apply(*m.mode) : 0666;
  // E.g. stored 0644 under umask 022 is exact. The superuser keeps 04755 with preserve_owner, but
  // that is not exact, so the file is created 0600 and set later.
  const bool exact = !m.mode || modes_.created_exactly(wanted);
  UniqueFd fd;
  with_context(CoreError::io("failed to unpack `" + m.path + "` into " + backquoted(at.target)), [&] {
    fd = create_replacing(dirfd, at.leaf, exact ? wanted : 0600);
    // Data not held in memory, or data to be read expanded, is streamed in pieces; otherwise
    // data_view holds the whole member data.
    if (!reader.in_memory() || expanded_) {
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
  // Called outside the create context, so errors from finish_file carry their own messages.
  finish_file(fd.get(), m, at.target, exact, xattrs);
}

void Extractor::finish_file(int fd, const TarMember& m, const std::string& target, bool created_exact,
                            const Xattrs& xattrs) {
  if (m.mtime) {
    // Access and modification times both get the stored mtime, in whole seconds.
    timespec times[2] = {to_timespec(*m.mtime), to_timespec(*m.mtime)};
    if (::futimens(fd, times) != 0) {
      int err = errno;
      with_context(CoreError::io("failed to set mtime for " + backquoted(target)), [&] { throw CoreError::os(err); });
    }
  }
  // The owner first (changing it clears set-id bits and capabilities), then
  // the attributes while the file is still writable, then the permissions.
  if (options_.preserve_owner) apply_owner(fd, target, m);
  set_xattrs_fd(fd, xattrs);
  // Only a file that was not created exact reaches this call, and that requires m.mode, so the
  // dereference holds.
  if (!created_exact) apply_mode(fd, target, modes_.apply(*m.mode));
}

// The same as the writes above, for a stream read from a descriptor: the
// data passes through one buffer in pieces.
void Extractor::copy_member_data(TarReader& reader, const TarMember& m, int fd) {
  // The buffer is kept between members, so it is sized only once.
  buffer_.resize(kCopyPiece);
  auto read_piece = [&](uint64_t most) {
    size_t n = reader.read_data(buffer_.data(), static_cast<size_t>(std::min<uint64_t>(most, buffer_.size())));
    // Inside a sparse member every requested byte belongs to the data, so running out means
    // truncation.
    if (n == 0) throw_io("truncated tar member data");
    return n;
  };
  if (!m.sparse) {
    for (;;) {
      // Non-sparse data is written in order until the reader yields nothing.
      const size_t n = expanded_ ? reader.read_expanded(buffer_.data(), buffer_.size())
                                 : reader.read_data(buffer_.data(), buffer_.size());
      if (n == 0) return;
      write_exact(fd, buffer_.data(), n);
    }
  }
  // The inline sparse map is read first and discarded.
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
  // The length reaches past the last region and leaves trailing holes, e.g. regions ending at 8
  // KiB in a file whose real size is 1 MiB.
  set_length(fd, m.real_size);
}

void Extractor::directory(const TarMember& m, const Place& at, int dirfd, const Xattrs& xattrs) {
  struct stat st {};
  // Created open (0777 narrowed by the umask) so that contents can go in; the stored mode waits
  // for finish().
  if (::mkdirat(dirfd, at.leaf.c_str(), 0777) != 0) {
    int err = errno;
    // An existing directory is accepted and reused; anything else at the name, a symbolic link to
    // a directory included, is an error.
    if (!(err == EEXIST && ::fstatat(dirfd, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode)))
      throw_io(os_error_text(err) + " when creating dir " + at.target);
  } else if (::fstatat(dirfd, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    // When fstatat succeeded but found no directory, errno may be zero, and ENOTDIR is reported
    // instead.
    throw_io(os_error_text(errno ? errno : ENOTDIR) + " when creating dir " + at.target);
  }
  if (!xattrs.empty()) {
    // Opened without following a link; if the open fails, the attributes are silently left out.
    UniqueFd fd(::openat(dirfd, at.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) set_xattrs_fd(fd.get(), xattrs);
  }
  // Owner and permissions wait until every member is in place, so that a
  // read-only directory can still receive its contents.
  deferred_.push_back({m, st.st_dev, st.st_ino});
}

void Extractor::symlink(const TarMember& m, const Place& at, int dirfd, const Xattrs& xattrs) {
  if (!m.raw_link_name) throw_io("hard link listed for " + m.path + " but no link name found");
  const std::string& link = *m.raw_link_name;
  // An empty target is reported before any file-system call.
  if (link.empty()) throw_io("symlink destination for " + m.path + " is empty");
  if (::symlinkat(link.c_str(), dirfd, at.leaf.c_str()) != 0) {
    int err = errno;
    // An existing entry is removed once and the link tried again; if the unlink fails, as on a
    // directory, that error is reported.
    if (err == EEXIST) {
      if (::unlinkat(dirfd, at.leaf.c_str(), 0) == 0 || errno == ENOENT) {
        err = ::symlinkat(link.c_str(), dirfd, at.leaf.c_str()) == 0 ? 0 : errno;
      } else {
        err = errno;
      }
    }
    if (err != 0)
      throw_io(os_error_text(err) + " when symlinking " + link + " to " + at.target);
  }
  if (m.mtime) {
    timespec times[2] = {to_timespec(*m.mtime), to_timespec(*m.mtime)};
    // AT_SYMLINK_NOFOLLOW sets the times of the link itself, not its target.
    if (::utimensat(dirfd, at.leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      with_context(CoreError::io("failed to set mtime for " + backquoted(at.target)), [&] { throw CoreError::os(err); });
    }
  }
  set_xattrs_at(dirfd, at.leaf, xattrs);
}

void Extractor::hard_link(const TarMember& m, const Place& at, const Xattrs& xattrs, bool copy) {
  if (!m.raw_link_name) throw_io("hard link listed for " + m.path + " but no link name found");
  // The source is named relative to the destination and reached the same
  // way as every target: below it, through no symbolic link.
  const NameParts source = split_member_name(*m.raw_link_name);
  // A source name containing .. is refused outright.
  if (source.dotdot) throw_io("trying to unpack outside of destination path: " + walker_.root().string());
  // A link name with no components would point at the destination root.
  if (source.parts.empty()) throw_io("hard link " + m.path + " names the destination itself");
  const std::string source_path = walker_.display(source.parts);
  const std::string source_leaf(source.parts.back());
  const std::string action = copy ? " when copying " : " when hard linking ";
  auto fail = [&](int err) {
    throw_io(os_error_text(err) + action + source_path + " to " + at.target);
  };

  UniqueFd source_dir;
  try {
    // Only the source's directories are reached, and none are created. The descriptor is
    // duplicated so it stays open past the walker's next reach.
    int fd = walker_.reach(std::span<const std::string_view>(source.parts).first(source.parts.size() - 1), false);
    source_dir.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!source_dir.valid()) fail(errno);
  } catch (const CoreError& e) {
    // Errors that carry only a message pass through; numbered ones are reported as this link's
    // failure.
    if (e.error_number() == 0) throw;
    fail(e.error_number());
  }
  if (!copy) {
    const int dirfd = reach_parent(at);
    // With flags 0, a source that is a symbolic link is linked as the link itself.
    if (::linkat(source_dir.get(), source_leaf.c_str(), dirfd, at.leaf.c_str(), 0) != 0) fail(errno);
    return;
  }
  // A copy of identical content stored as a link: restored as a file of its
  // own, with the link member's own metadata. Only a regular file is
  // opened as its source (opening a device can have effects of its own).
  struct stat st {};
  // Checked without following a link, before anything is opened.
  if (::fstatat(source_dir.get(), source_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
  if (!S_ISREG(st.st_mode)) fail(EINVAL);
  UniqueFd from = open_written_file(source_dir.get(), source_leaf);
  if (!from.valid()) fail(errno);
  // Checked again on the opened descriptor, since the name could change between fstatat and open;
  // st_size then comes from the file actually opened.
  if (::fstat(from.get(), &st) != 0) fail(errno);
  if (!S_ISREG(st.st_mode)) fail(EINVAL);
  const int dirfd = reach_parent(at);
  const mode_t wanted = m.mode ? modes_.apply(*m.mode) : 0666;
  const bool exact = !m.mode || modes_.created_exactly(wanted);
  UniqueFd to;
  try {
    to = create_replacing(dirfd, at.leaf, exact ? wanted : 0600);
    // The source's current size is copied, not the member's stored size.
    copy_contents(from.get(), to.get(), static_cast<uint64_t>(st.st_size));
  } catch (const CoreError& e) {
    if (e.error_number() == 0) throw;
    fail(e.error_number());
  }
  finish_file(to.get(), m, at.target, exact, xattrs);
}

bool Extractor::sparse_file(TarReader& reader, const TarMember& m, const Xattrs& xattrs) {
  // A sparse member's real size counts its holes; otherwise the stored size is the file's length.
  uint64_t size = m.sparse ? m.real_size : m.size;
  // With no stored mode, 0644 goes through the rule.
  const mode_t mode = modes_.apply(m.mode.value_or(0644));
  auto at = place_of(m.raw_path, false);
  if (!at) return false;
  const int dirfd = reach_parent(*at);
  with_context(CoreError::io("failed to unpack " + backquoted(at->target)), [&] {
    // Created private; owner, attributes and mode follow once the content is in.
    UniqueFd fd = create_replacing(dirfd, at->leaf, 0600);
    // Whole zero blocks become holes by moving the position over them.
    uint8_t block[kSparseBlock];
    uint64_t pos = 0;
    for (;;) {
      size_t n = 0;
      // Fills the block unless the stream ends, so short reads do not split a block's zero test.
      while (n < sizeof block) {
        size_t got = reader.read_expanded(block + n, sizeof block - n);
        if (got == 0) break;
        n += got;
      }
      if (n == 0) break;
      // E.g. a 4096-byte block of zeros is skipped and leaves a hole at pos, while a single
      // nonzero byte writes the whole block.
      if (!std::all_of(block, block + n, [](uint8_t b) { return b == 0; }))
        pwrite_exact(fd.get(), block, n, pos);
      pos += n;
      // A short block means the data has ended.
      if (n < sizeof block) break;
    }
    // Trailing zero blocks were never written, so setting the length turns them into a hole.
    set_length(fd.get(), size);
    if (options_.preserve_owner) apply_owner(fd.get(), at->target, m);
    set_xattrs_fd(fd.get(), xattrs);
    apply_mode(fd.get(), at->target, mode);
    // UTIME_OMIT leaves the access time alone; the modification time is the stored mtime, or 0
    // when missing, and is set last so the writes above do not change it.
    timespec times[2] = {{0, UTIME_OMIT}, to_timespec(m.mtime.value_or(0))};
    (void)::futimens(fd.get(), times);
  });
  return true;
}

bool Extractor::special_file(const TarMember& m, const Xattrs& xattrs) {
  auto at = place_of(m.raw_path, false);
  if (!at) return false;
  const int dirfd = reach_parent(*at);
  (void)::unlinkat(dirfd, at->leaf.c_str(), 0);
  const mode_t perms = modes_.apply(m.mode.value_or(0644));
  mode_t mode = perms;
  dev_t dev = 0;
  if (m.type == kTarTypeFifo) {
    mode |= S_IFIFO;
  } else {
    if (!m.dev_major)
      throw_io("numeric field cannot be read when getting device_major for " + m.path);
    if (!m.dev_minor)
      throw_io("numeric field cannot be read when getting device_minor for " + m.path);
    mode |= m.type == kTarTypeCharDevice ? S_IFCHR : S_IFBLK;
    dev = static_cast<dev_t>(linux_makedev(*m.dev_major, *m.dev_minor));
  }
  if (::mknodat(dirfd, at->leaf.c_str(), mode, dev) != 0) {
    int err = errno;
    // Without privilege the node is skipped with a notice and false, not an error.
    if (err == EPERM) {
      write_to_stderr("zu: skipping " + at->target + " (insufficient privilege to create device node)\n");
      return false;
    }
    with_context(CoreError::io("failed to unpack " + backquoted(at->target)), [&] { throw CoreError::os(err); });
  }
  // Creation applied the umask and ignored special bits; where that is not
  // the mode wanted, it is set on the node itself (never through a link).
  // A failure leaves the creation mode.
  if (!modes_.created_exactly(perms)) (void)::fchmodat(dirfd, at->leaf.c_str(), perms, AT_SYMLINK_NOFOLLOW);
  set_xattrs_at(dirfd, at->leaf, xattrs);
  return true;
}

void Extractor::finish() {
  // Children before their parents, so a parent losing its write or search
  // permission does not stop the rest. Each directory is reached again
  // below the destination and must still be the one this extraction made
  // or accepted.
  for (auto it = deferred_.rbegin(); it != deferred_.rend(); ++it) {
    // Placed again from the raw name; a name that no longer places is skipped.
    auto at = place_of(it->member.raw_path, true);
    if (!at) continue;
    with_context(CoreError::io("failed to unpack " + backquoted(at->target)), [&] {
      // No directory is created on the way, so a missing one fails this entry.
      const int dirfd = walker_.reach(at->dirs(), false);
      UniqueFd fd(::openat(dirfd, at->leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A directory this process cannot read still opens with O_PATH, which apply_owner and
      // apply_mode both accept.
      if (!fd.valid() && errno == EACCES)
        fd.reset(::openat(dirfd, at->leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) throw CoreError::os(errno);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) throw CoreError::os(errno);
      // The device and inode must match those recorded when the directory was made or accepted.
      if (st.st_dev != it->dev || st.st_ino != it->ino)
        throw_io("directory " + backquoted(at->target) + " was replaced during extraction");
      if (options_.preserve_owner) apply_owner(fd.get(), at->target, it->member);
      // A directory without a stored mode keeps the mode it was created with.
      if (it->member.mode) apply_mode(fd.get(), at->target, modes_.apply(*it->member.mode));
    });
  }
}

}  // namespace

// Impl is Extractor itself, giving MemberExtractor a type it can hold by pointer while its header
// shows no details.
struct MemberExtractor::Impl : Extractor {
  using Extractor::Extractor;
};

MemberExtractor::MemberExtractor(const fs::path& destination, const UnpackOptions& options)
    : impl_(std::make_unique<Impl>(destination, options)) {}

MemberExtractor::~MemberExtractor() = default;

bool MemberExtractor::member(TarReader& reader, const TarMember& m, std::optional<bool> copy, bool expanded) {
  return impl_->member(reader, m, copy, expanded);
}

bool MemberExtractor::places(const TarMember& m) const { return impl_->places(m); }

UniqueFd MemberExtractor::open_extracted(std::string_view raw_name) { return impl_->open_extracted(raw_name); }

void MemberExtractor::finish() { impl_->finish(); }

const fs::path& MemberExtractor::destination() const { return impl_->destination(); }

void extract_members(TarReader& reader, const fs::path& destination,
                     const UnpackOptions& options) {
  MemberExtractor extractor(destination, options);
  // With no selection every member goes straight through; otherwise extract_selected filters
  // members as they are read.
  if (selects_everything(options)) {
    while (auto m = reader.next()) extractor.member(reader, *m);
  } else {
    extract_selected(reader, extractor, options);
  }
  // Runs after the last member, so directory owners and modes come after every write.
  extractor.finish();
}

}  // namespace zu::extraction
