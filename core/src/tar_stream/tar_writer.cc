// The walk and the members it writes.
#include "zu/tar_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tar_stream/duplicate_finder.h"
#include "tar_stream/name_store.h"
#include "tar_stream/walk.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/progress.h"
#include "zu/utf8.h"

namespace zu {
namespace {

constexpr size_t kCopyBufferSize = 262144;
// Regular files up to this size are read whole before their header.
constexpr uint64_t kHeldFile = 65536;
static_assert(kHeldFile < kCopyBufferSize);
// Member names that belong to the archive itself.
constexpr std::string_view kOwnPrefix = ".zu/";

void print_stderr(const std::string& text) { write_to_stderr(text); }

// Opens a file the walk found regular for reading. It may have been
// replaced since: a FIFO put in its place must not block the pack (hence
// O_NONBLOCK, which changes nothing for a regular file), and anything but a
// regular file is refused.
UniqueFd open_regular(const std::filesystem::path& disk) {
  UniqueFd fd(::open(disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) throw CoreError::os_at(errno, disk.string(), ErrorKind::Io);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw CoreError::os_at(errno, disk.string(), ErrorKind::Io);
  if (!S_ISREG(st.st_mode)) throw CoreError::io(disk.string() + " is no longer a regular file");
  return fd;
}

// Whether the open file `fd` no longer has the size or modification time
// the walk saw in `st`.
bool changed_since_walk(int fd, const struct stat& st) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  return now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != st.st_mtim.tv_nsec;
}

// Tells that a file was written to while it was archived, as tar does; the
// member holds what was read, with the size the walk saw.
void report_changed(const std::filesystem::path& disk) {
  print_stderr("warning: " + disk.string() + ": file changed as we read it\n");
}

// Reads an extended attribute list or value, growing the buffer when the
// attribute grows between the size query and the read. Nothing on failure.
template <typename Call>
std::optional<std::string> read_xattr_buffer(Call call) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string buf(static_cast<size_t>(size), '\0');
    if (size == 0) return buf;
    ssize_t got = call(buf.data(), buf.size());
    if (got >= 0) {
      buf.resize(static_cast<size_t>(got));
      return buf;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

class StreamWriter {
 public:
  StreamWriter(ByteSink& sink, const TarStreamOptions& options) : out_(sink), options_(options) {
    if (options.collect_inventory) inventory_.emplace();
  }

  void walk_root(const RootSource& roots, size_t number) {
    duplicates_.set_roots(&roots);
    root_number_ = number;
    const TarRoot root = roots.at(number);
    root_shares_names_ = root.shared_names;
    visit(root, root.path, std::string(), true);
  }

  TarStreamResult finish() {
    write_end_of_archive(out_);
    out_.flush();
    return TarStreamResult{std::move(inventory_), out_.count(), std::move(copies_)};
  }

 private:
  void visit(const TarRoot& root, const std::filesystem::path& disk, const std::string& rel,
             bool is_root);
  // Writes the member for `disk`; false for objects that are not stored.
  bool write_member(const std::filesystem::path& disk, const std::string& name,
                    const struct stat& st);
  void write_xattr_header(const std::filesystem::path& disk);
  void write_regular(const std::filesystem::path& disk, const std::string& name,
                     const struct stat& st, TarBlock& h);
  bool try_write_sparse(const std::filesystem::path& disk, const std::string& name,
                        const struct stat& st, TarBlock& h);
  // Copies `length` bytes from `fd` at its current position; a file that
  // ends early is padded with zeros and reported (then the result is false).
  bool copy_bytes(int fd, uint64_t length, const std::filesystem::path& disk);
  void write_header(TarBlock& h) {
    set_checksum(h);
    out_.write(h.data(), h.size());
  }

  CountingWriter out_;
  const TarStreamOptions& options_;
  std::optional<std::vector<InventoryEntry>> inventory_;
  DuplicateFinder duplicates_;
  // First member name of every stored file with more than one link.
  std::map<std::pair<dev_t, ino_t>, NameStore::Ref> inodes_;
  NameStore inode_names_;
  std::vector<std::string> copies_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kCopyBufferSize);
  size_t root_number_ = 0;
  bool root_shares_names_ = false;  // the root being walked is marked shared_names
  bool at_root_ = false;  // the member being written is the root itself
};

void StreamWriter::visit(const TarRoot& root, const std::filesystem::path& disk,
                         const std::string& rel, bool is_root) {
  const std::string name = rel.empty() ? root.name : root.name + "/" + utf8_lossy(rel);
  if (is_excluded(name, options_.exclude)) return;
  if (name.starts_with(kOwnPrefix)) {
    throw CoreError::invalid_data("cannot archive " + disk.string() + " as `" + name + "`: names under " +
                                  std::string(kOwnPrefix) + " are reserved for the archive's own members");
  }
  struct stat st {};
  if (::lstat(disk.c_str(), &st) != 0) throw walk_error(disk, errno);
  if (S_ISREG(st.st_mode) &&
      std::find(options_.own_files.begin(), options_.own_files.end(),
                std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino)) != options_.own_files.end()) {
    return;
  }
  if (!options_.pass_over || !options_.pass_over(name, st)) {
    if (options_.verbose) print_stderr(name + "\n");
    const uint64_t start = out_.count();
    if (options_.xattrs && !S_ISLNK(st.st_mode) && !S_ISSOCK(st.st_mode)) write_xattr_header(disk);
    at_root_ = rel.empty();
    if (!write_member(disk, name, st)) return;

    if (inventory_ || options_.on_entry) {
      InventoryEntry entry;
      entry.path = name;
      entry.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
      entry.mode = st.st_mode;
      entry.modified_unix = modified_unix(st);
      entry.tar_offset = start;
      entry.tar_span = out_.count() - start;
      if (options_.on_entry) options_.on_entry(entry);
      if (inventory_) inventory_->push_back(std::move(entry));
    }
  }

  // A root that links to a directory is stored as the link and walked as
  // the directory.
  if ((is_root && !root.descend) || !walk_descends(disk, st.st_mode, is_root)) return;
  for (const std::string& child : list_directory(disk)) {
    visit(root, disk / child, rel.empty() ? child : rel + "/" + child, false);
  }
}

bool StreamWriter::write_member(const std::filesystem::path& disk, const std::string& name,
                                const struct stat& st) {
  if (S_ISSOCK(st.st_mode)) {
    print_stderr("zu: skipping socket " + name + "\n");
    return false;
  }
  TarBlock h = gnu_header();
  // Names and link targets that do not fit their 100-byte fields are carried
  // by GNU long-name records written just before the header.
  put_member_name(out_, h, name);
  set_numeric(h, kTarMode, st.st_mode);
  set_numeric(h, kTarUid, st.st_uid);
  set_numeric(h, kTarGid, st.st_gid);
  // Times before 1970 have no unsigned form; they are stored as 0.
  set_numeric(h, kTarMtime, st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0);
  set_size(h, 0);
  set_numeric(h, kTarDevMajor, 0);
  set_numeric(h, kTarDevMinor, 0);

  if (S_ISDIR(st.st_mode)) {
    set_type(h, kTarTypeDirectory);
  } else if (S_ISLNK(st.st_mode)) {
    set_type(h, kTarTypeSymlink);
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(disk.c_str(), target.data(), target.size());
      if (n < 0) throw CoreError::invalid_data(disk.string() + ": " + os_error_text(errno));
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link changed; read it again
    }
    put_member_link_name(out_, h, target);
  } else if (S_ISFIFO(st.st_mode)) {
    set_type(h, kTarTypeFifo);
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    set_type(h, S_ISCHR(st.st_mode) ? kTarTypeCharDevice : kTarTypeBlockDevice);
    set_numeric(h, kTarDevMajor, linux_dev_major(st.st_rdev));
    set_numeric(h, kTarDevMinor, linux_dev_minor(st.st_rdev));
  } else {
    write_regular(disk, name, st, h);
    return true;
  }
  write_header(h);
  return true;
}

void StreamWriter::write_xattr_header(const std::filesystem::path& disk) {
  const char* path = disk.c_str();
  auto names = read_xattr_buffer(
      [&](char* buf, size_t size) { return ::llistxattr(path, buf, size); });
  if (!names) return;
  std::vector<uint8_t> data;
  // The list holds NUL-terminated names.
  for (size_t pos = 0; pos < names->size();) {
    size_t end = names->find('\0', pos);
    if (end == std::string::npos) end = names->size();
    std::string attr = names->substr(pos, end - pos);
    pos = end + 1;
    if (attr.empty()) continue;
    auto value = read_xattr_buffer([&](char* buf, size_t size) {
      return ::lgetxattr(path, attr.c_str(), buf, size);
    });
    if (!value) continue;
    append_pax_record(data, "SCHILY.xattr." + utf8_lossy(attr),
                      {reinterpret_cast<const uint8_t*>(value->data()), value->size()});
  }
  if (data.empty()) return;
  TarBlock h = pax_header(data.size());
  out_.write(h.data(), h.size());
  write_bytes(out_, data);
  write_padding(out_, data.size());
}

void StreamWriter::write_regular(const std::filesystem::path& disk, const std::string& name,
                                 const struct stat& st, TarBlock& h) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A name another member may come out under too would extract to
  // whichever of them comes last: a name that holds U+FFFD (it may stand
  // for bytes of the disk's name that are no UTF-8) and the names of a root
  // that shares names with another. Such a name is never what a later link
  // or copy points to; the file is stored whole under it.
  const bool may_be_target = name.find(kReplacementCharacter) == std::string::npos && !root_shares_names_;
  if (options_.dedupe && st.st_nlink > 1) {
    // A real hard link: the same file under an earlier name (a name listed
    // twice is stored twice, never as a link to itself).
    const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
    if (auto it = inodes_.find(key); it == inodes_.end()) {
      if (may_be_target) inodes_.emplace(key, inode_names_.add(name));
    } else if (std::string earlier = inode_names_.name(it->second); earlier != name) {
      set_type(h, kTarTypeHardLink);
      put_member_link_name(out_, h, earlier);
      write_header(h);
      return;
    }
  }
  if (try_write_sparse(disk, name, st, h)) return;

  // A small file is read once, before its header: the bytes compared with
  // earlier files are the bytes stored.
  UniqueFd file;
  std::optional<std::span<const uint8_t>> held;
  bool grew = false;
  uint64_t missing = 0;
  if (size <= kHeldFile) {
    file = open_regular(disk);
    const size_t want = static_cast<size_t>(size) + 1;
    // The size's worth is enough: a file that grew shows in the byte
    // more or, read just short of it, in the check below.
    const size_t got = naming_path(
        disk, [&] { return read_at_least(file.get(), buffer_.data(), want, static_cast<size_t>(size)); });
    grew = got == want;
    if (got < size) {
      // The header promises `size` bytes: zeros stand for the missing end.
      missing = size - got;
      std::fill(buffer_.begin() + static_cast<ptrdiff_t>(got), buffer_.begin() + static_cast<ptrdiff_t>(size), 0);
    }
    held = std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(size));
    if (grew || missing > 0 || changed_since_walk(file.get(), st)) report_changed(disk);
  }

  // An empty file gains nothing as a link (its member is a header either
  // way), while every copy costs a name in the manifest's list of copies.
  if (options_.dedupe && size > 0 && may_be_target) {
    const std::optional<size_t> root = at_root_ ? std::optional<size_t>(root_number_) : std::nullopt;
    // Reading the file for its digest may fail like any read of it.
    if (auto earlier = naming_path(disk, [&] { return duplicates_.earlier_copy(disk, name, st, root, held); })) {
      set_type(h, kTarTypeHardLink);
      put_member_link_name(out_, h, *earlier);
      write_header(h);
      copies_.push_back(name);
      return;
    }
  }

  set_type(h, kTarTypeRegular);
  set_size(h, size);
  write_header(h);
  if (held) {
    out_.write(held->data(), held->size());
    write_padding(out_, size);
    if (missing > 0) {
      print_stderr("warning: " + disk.string() + " shrank while it was archived; " + std::to_string(missing) +
                   " missing bytes were stored as zeros\n");
    }
    if (grew) {
      print_stderr("warning: " + disk.string() + " grew while it was archived; only its first " +
                   std::to_string(size) + " bytes were stored\n");
    }
    return;
  }
  file = open_regular(disk);
  const int fd = file.get();
  const bool whole = copy_bytes(fd, size, disk);
  write_padding(out_, size);
  // Bytes beyond the recorded length are left out of the stream.
  uint8_t extra;
  const bool grew_now = naming_path(disk, [&] { return read_full(fd, &extra, 1); }) == 1;
  if (grew_now) {
    print_stderr("warning: " + disk.string() + " grew while it was archived; only its first " +
                 std::to_string(size) + " bytes were stored\n");
  }
  if (!whole || grew_now || changed_since_walk(fd, st)) report_changed(disk);
}

bool StreamWriter::try_write_sparse(const std::filesystem::path& disk, const std::string& name,
                                    const struct stat& st, TarBlock& h) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size <= 4096 || name.size() > kTarName.length ||
      static_cast<uint64_t>(st.st_blocks) * 512 >= size) {
    return false;
  }
  UniqueFd file = open_regular(disk);
  const int fd = file.get();
  auto found = find_data_regions(fd, size);
  if (!found) return false;
  if (found->size() == 1 && found->front() == SparseRegion{0, size}) return false;

  std::vector<SparseRegion> regions = merge_data_regions(std::move(*found));
  std::vector<SparseRegion> slots = regions;
  uint64_t data_size = 0;
  for (const auto& r : regions) data_size += r.length;
  slots.push_back({size, 0});
  set_type(h, kTarTypeGnuSparse);
  set_size(h, data_size);
  set_gnu_sparse(h, size, slots);
  write_header(h);
  bool whole = true;
  for (const auto& r : regions) {
    if (::lseek(fd, static_cast<off_t>(r.offset), SEEK_SET) < 0) {
      throw CoreError::os_at(errno, disk.string(), ErrorKind::Io);
    }
    whole = copy_bytes(fd, r.length, disk) && whole;
  }
  write_padding(out_, data_size);
  if (!whole || changed_since_walk(fd, st)) report_changed(disk);
  return true;
}

bool StreamWriter::copy_bytes(int fd, uint64_t length, const std::filesystem::path& disk) {
  uint64_t left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer_.size()));
    size_t got = naming_path(disk, [&] { return read_full(fd, buffer_.data(), want); });
    out_.write(buffer_.data(), got);
    left -= got;
    if (got < want) break;
  }
  if (left > 0) {
    // The header already promised `length` bytes: keep the stream
    // well-formed with zeros in place of the missing end.
    write_zeros(out_, left);
    print_stderr("warning: " + disk.string() + " shrank while it was archived; " +
                 std::to_string(left) + " missing bytes were stored as zeros\n");
    return false;
  }
  return true;
}

}  // namespace

TarStreamResult write_tar_stream(const RootSource& roots, ByteSink& sink,
                                 const TarStreamOptions& options) {
  StreamWriter writer(sink, options);
  for (size_t i = 0; i < roots.size(); ++i) writer.walk_root(roots, i);
  return writer.finish();
}

TarStreamResult write_tar_stream(const std::vector<TarRoot>& roots, ByteSink& sink,
                                 const TarStreamOptions& options) {
  return write_tar_stream(RootList(roots), sink, options);
}

}  // namespace zu
