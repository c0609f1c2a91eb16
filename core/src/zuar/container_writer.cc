// The tar container writer behind `pack`.
//
// The tar stream is written to a temporary file T first; the parity shards go
// to a second temporary file U, so parity mode holds one group range at a
// time in memory. The archive itself is assembled in a temporary file beside
// the output and renamed into place only when it is complete and synced.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <vector>

#include "zu/blocks.h"
#include "zu/byte_sink.h"
#include "zu/container.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/hashing.h"
#include "zu/parity.h"
#include "zu/signature.h"
#include "zu/tar_header.h"
#include "zu/tar_writer.h"
#include "zuar/container_names.h"
#include "zu/ordered_work.h"
#include "zuar/temp_cleanup.h"

namespace zu {
namespace {

constexpr uint64_t kMinGroupSpan = 1048576;
constexpr size_t kCopyPiece = 65536;

void pread_exact(int fd, uint8_t* data, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CoreError::io_errno(errno);
    }
    if (n == 0) throw CoreError::io("temporary tar file ended early");
    done += static_cast<size_t>(n);
  }
}

// Copies `length` bytes of `in` from `offset` to the current position of
// `out`, with the kernel's file-to-file copy where it works.
void copy_file_range_to(int in, uint64_t offset, uint64_t length, int out) {
  loff_t in_off = static_cast<loff_t>(offset);
  uint64_t left = length;
  bool kernel_copy = true;
  while (left > 0 && kernel_copy) {
    ssize_t n = ::copy_file_range(in, &in_off, out, nullptr, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF || errno == EPERM) {
        kernel_copy = false;
        break;
      }
      throw CoreError::io_errno(errno);
    }
    if (n == 0) throw CoreError::io("temporary tar file ended early");
    left -= static_cast<uint64_t>(n);
  }
  std::vector<uint8_t> buf(kCopyPiece);
  while (left > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    pread_exact(in, buf.data(), piece, static_cast<uint64_t>(in_off));
    write_all(out, buf.data(), piece);
    in_off += static_cast<loff_t>(piece);
    left -= piece;
  }
}

// A finished tar stream, in a file or in memory, read by offset.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual uint64_t size() const = 0;
  virtual void read_at(uint64_t offset, uint8_t* data, size_t length) const = 0;
  // Digest of the first `length` bytes.
  virtual std::string digest_prefix(uint64_t length) const = 0;
  // Appends the first `length` bytes to the current position of `out`.
  virtual void copy_prefix(uint64_t length, int out) const = 0;
};

class FileSource : public StreamSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  void read_at(uint64_t offset, uint8_t* data, size_t length) const override {
    pread_exact(fd_, data, length, offset);
  }
  std::string digest_prefix(uint64_t length) const override {
    if (::lseek(fd_, 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);
    return sha512_stream_hex(fd_, length);
  }
  void copy_prefix(uint64_t length, int out) const override {
    copy_file_range_to(fd_, 0, length, out);
  }

 private:
  int fd_;
  uint64_t size_;
};

class MemorySource : public StreamSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  void read_at(uint64_t offset, uint8_t* data, size_t length) const override {
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
      throw CoreError::invalid_data("group range outside the tar stream");
    }
    std::memcpy(data, bytes_.data() + offset, length);
  }
  std::string digest_prefix(uint64_t length) const override {
    return sha512_hex(bytes_.first(static_cast<size_t>(length)));
  }
  void copy_prefix(uint64_t length, int out) const override {
    write_all(out, bytes_.data(), static_cast<size_t>(length));
  }

 private:
  std::span<const uint8_t> bytes_;
};

// Primary length: the stream without its closing 1024 zero bytes, when the
// stream ends with them.
uint64_t primary_length(const StreamSource& source) {
  const uint64_t size = source.size();
  if (size < 1024) return size;
  uint8_t tail[1024];
  source.read_at(size - 1024, tail, sizeof tail);
  for (uint8_t b : tail) {
    if (b != 0) return size;
  }
  return size - 1024;
}

mode_t process_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The file a chain of symbolic links at `path` ends in (which need not exist
// yet), so that writing an archive through a link replaces its target, not
// the link.
std::filesystem::path follow_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) break;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

// Where the finished archive goes. A regular file (or a path that does not
// exist yet) is replaced atomically by renaming a completed temporary file
// from the same directory; anything else (a device, a pipe) is opened and
// written directly, since it cannot be replaced.
class ArchiveOutput {
 public:
  explicit ArchiveOutput(const std::filesystem::path& output) {
    struct stat st {};
    const bool exists = ::stat(output.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) throw CoreError::io_errno(errno);
      direct_.reset(fd);
      return;
    }
    target_ = follow_links(output);
    std::filesystem::path dir = target_.parent_path();
    if (dir.empty()) dir = ".";
    try {
      // A short prefix of the name keeps the temporary name within limits.
      temp_.emplace(dir, "." + target_.filename().string().substr(0, 64) + ".zu-tmp-");
    } catch (const OsError& e) {
      throw CoreError::io_errno(e.error_number());
    }
    guard_.emplace(temp_->path());
    // A replaced archive keeps its permissions, as it would if it were
    // truncated and rewritten in place; a new one gets 0666 less the umask.
    const mode_t mode = exists ? (st.st_mode & 0777) : (0666 & ~process_umask());
    if (::fchmod(temp_->fd(), mode) != 0) throw CoreError::io_errno(errno);
  }

  int fd() const { return temp_ ? temp_->fd() : direct_.get(); }

  // Makes the archive visible under the output name.
  void commit() {
    if (!temp_) return;
    if (::fsync(temp_->fd()) != 0) throw CoreError::io_errno(errno);
    if (::rename(temp_->path().c_str(), target_.c_str()) != 0) throw CoreError::io_errno(errno);
    temp_->keep();
  }

 private:
  std::filesystem::path target_;
  std::optional<TempFile> temp_;
  std::optional<TempCleanupGuard> guard_;
  UniqueFd direct_;
};

TempFile make_temp() {
  try {
    return TempFile(temp_directory(), "zu-pack-");
  } catch (const OsError& e) {
    throw CoreError::io_errno(e.error_number());
  }
}

void write_member(int fd, std::string_view name, std::span<const uint8_t> bytes, uint32_t mode) {
  std::vector<uint8_t> member;
  member.reserve(up512(bytes.size()) + 512);
  VectorSink sink(member);
  append_data_member(sink, name, bytes, mode);
  write_all(fd, member.data(), member.size());
}

struct ParityOutput {
  std::vector<GroupMeta> groups;
  std::vector<std::string> hashes;
  std::vector<uint64_t> block_sizes;
  uint64_t compressed_bytes = 0;
};

// What one worker holds for the group it has just encoded. The buffers are
// kept from group to group: fresh multi-megabyte allocations for every group
// cost more in page faults than the parity computation.
struct EncodedGroup {
  std::vector<uint8_t> range;
  std::vector<std::vector<uint8_t>> shards;
  std::vector<std::string> digests;
  uint64_t compressed_len = 0;
  uint64_t shard_size = 0;
};

// Compresses and encodes each group range of T, appending the shards to U.
// Groups are encoded on several threads and committed in order, so the
// shards, digests and errors are those of one group after the other.
// `alongside` runs on the calling thread meanwhile.
ParityOutput encode_groups(const StreamSource& tar, const std::vector<InventoryEntry>& inventory,
                           const PackOptions& options, int shard_fd,
                           const std::function<void()>& alongside) {
  ParityOutput out;
  const uint64_t k = options.data_shards;
  const uint64_t m = options.parity_shards;
  if (k == 0) throw CoreError::invalid_data("data_shards must be > 0");
  const uint64_t span = std::max(options.chunk_size * k, kMinGroupSpan);
  const std::vector<GroupRange> ranges = plan_group_ranges(inventory, span);
  const size_t workers = options.worker_threads ? options.worker_threads : default_worker_count();
  std::vector<EncodedGroup> slots(std::max<size_t>(1, std::min(workers, ranges.size())));
  uint64_t shard_total = 0;

  OrderedWork work;
  work.compute = [&](size_t i, size_t w) {
    const GroupRange& r = ranges[i];
    EncodedGroup& g = slots[w];
    g.range.resize(static_cast<size_t>(r.end - r.start));
    tar.read_at(r.start, g.range.data(), g.range.size());
    std::vector<uint8_t> compressed = compress_block(g.range);
    g.compressed_len = compressed.size();
    g.shard_size = std::max<uint64_t>(1, (g.compressed_len + k - 1) / k);
    encode_group_shards_into(compressed, k, m, g.shard_size, g.shards);
    g.digests.clear();
    for (const auto& shard : g.shards) g.digests.push_back(sha512_hex(shard));
  };
  work.commit = [&](size_t i, size_t w) {
    const GroupRange& r = ranges[i];
    EncodedGroup& g = slots[w];
    for (size_t s = 0; s < g.shards.size(); ++s) {
      out.hashes.push_back(std::move(g.digests[s]));
      out.block_sizes.push_back(g.shards[s].size());
      write_all(shard_fd, g.shards[s].data(), g.shards[s].size());
    }
    out.groups.push_back(GroupMeta{r.start, r.end - r.start, g.compressed_len, k, m, g.shard_size,
                                   shard_total, static_cast<uint64_t>(g.shards.size())});
    shard_total += g.shards.size();
    out.compressed_bytes += g.compressed_len;
  };
  run_ordered(ranges.size(), slots.size(), work, alongside);
  return out;
}

// Steps from a finished tar stream onwards: protection, manifest, signing,
// primary digest and the archive itself.
PackResult assemble_container(const StreamSource& tar,
                              const std::optional<std::vector<InventoryEntry>>& inventory,
                              const std::filesystem::path& output, const PackOptions& options,
                              const Signer& signer) {
  const uint64_t tar_size = tar.size();
  // The primary payload is the stream without its end blocks.
  const uint64_t primary = primary_length(tar);

  // The primary digest is taken on the calling thread while other threads
  // compress; a failure of it is held back to where it would come in order.
  std::optional<std::string> primary_digest;
  std::exception_ptr primary_error;
  auto digest_primary = [&] {
    try {
      primary_digest = tar.digest_prefix(primary);
    } catch (...) {
      primary_error = std::current_exception();
    }
  };
  ZuManifest manifest;
  manifest.version = "1.0";
  manifest.compressed = true;
  manifest.uncompressed_sizes = {tar_size};

  std::optional<TempFile> shards;
  std::optional<TempCleanupGuard> shards_guard;
  std::vector<uint8_t> backup;
  if (options.parity) {
    // Parity mode: one group range at a time.
    if (!inventory) throw CoreError::invalid_data("missing tar inventory");
    shards.emplace(make_temp());
    shards_guard.emplace(shards->path());
    ParityOutput parity = encode_groups(tar, *inventory, options, shards->fd(), digest_primary);
    manifest.block_size = options.chunk_size;
    manifest.num_data = parity.groups.size() * options.data_shards;
    manifest.num_parity = parity.groups.size() * options.parity_shards;
    manifest.hashes = std::move(parity.hashes);
    manifest.block_sizes = std::move(parity.block_sizes);
    manifest.compressed_bytes = parity.compressed_bytes;
    manifest.groups = std::move(parity.groups);
  } else {
    // Duplicate mode: the whole stream compressed as one backup blob.
    OrderedWork work;
    work.compute = [&](size_t, size_t) {
      std::vector<uint8_t> whole(static_cast<size_t>(tar_size));
      tar.read_at(0, whole.data(), whole.size());
      backup = compress_block(whole);
    };
    work.commit = [](size_t, size_t) {};
    run_ordered(1, 1, work, digest_primary);
    std::string digest = sha512_hex(backup);
    manifest.block_size = options.block_size;
    manifest.num_data = 1;
    manifest.num_parity = 0;
    manifest.hashes = {digest};
    manifest.block_sizes = {backup.size()};
    manifest.compressed_bytes = backup.size();
    manifest.backup_hash = digest;
    manifest.backup_size = backup.size();
  }
  manifest.merkle_root = compute_merkle_root(manifest.hashes).value_or("");

  // Deletions of an incremental pack.
  if (!options.deleted.empty()) manifest.incremental = IncrementalMeta{options.deleted};

  // Signatures cover only the version and the Merkle root.
  attach_signatures(manifest, sign_message(manifest_message(manifest), signer));

  // Digest of the primary payload.
  if (primary_error) std::rethrow_exception(primary_error);
  manifest.primary_hash = *primary_digest;
  manifest.primary_size = primary;

  // The archive, in one pass.
  ArchiveOutput out(output);
  const std::string json = manifest_to_json(manifest);
  write_member(out.fd(), kManifestMember,
               std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()), 0644);
  tar.copy_prefix(primary, out.fd());
  if (options.parity) {
    std::vector<uint8_t> shard;
    uint64_t position = 0;
    for (size_t g = 0; g < manifest.groups->size(); ++g) {
      const GroupMeta& group = (*manifest.groups)[g];
      for (uint64_t i = 0; i < group.shard_count; ++i) {
        shard.resize(static_cast<size_t>(manifest.block_sizes[group.shard_offset + i]));
        pread_exact(shards->fd(), shard.data(), shard.size(), position);
        position += shard.size();
        write_member(out.fd(), shard_member_name(g, i), shard, 0600);
      }
    }
  } else {
    write_member(out.fd(), kBackupMember, backup, 0600);
  }
  {
    FdSink sink(out.fd());
    write_end_of_archive(sink);
    sink.flush();
  }
  out.commit();

  return PackResult{std::move(manifest), tar_size};
}

}  // namespace

PackResult write_tar_container(const std::filesystem::path& input,
                               const std::filesystem::path& output, const PackOptions& options,
                               const Signer& signer) {
  // The tar stream into T.
  TempFile tar = make_temp();
  TempCleanupGuard tar_guard(tar.path());
  std::vector<TarRoot> roots;
  if (options.roots) {
    roots = *options.roots;
  } else {
    roots.push_back(TarRoot{input, root_member_name(input)});
  }
  TarStreamOptions stream_options;
  stream_options.exclude = options.exclude;
  stream_options.dedupe = true;
  stream_options.collect_inventory = true;
  stream_options.verbose = options.verbose;
  stream_options.xattrs = options.xattrs;
  TarStreamResult stream;
  {
    FdSink sink(tar.fd());
    stream = write_tar_stream(roots, sink, stream_options);
  }

  // Reopen T by its path and make sure it is still the file written to.
  UniqueFd tar_in(::open(tar.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!tar_in.valid()) throw CoreError::io_errno(errno);
  struct stat written {}, reopened {};
  if (::fstat(tar.fd(), &written) != 0 || ::fstat(tar_in.get(), &reopened) != 0) {
    throw CoreError::io_errno(errno);
  }
  if (written.st_dev != reopened.st_dev || written.st_ino != reopened.st_ino) {
    throw CoreError::io("temporary tar file has been replaced: " + tar.path().string());
  }
  FileSource source(tar_in.get(), static_cast<uint64_t>(reopened.st_size));
  return assemble_container(source, stream.inventory, output, options, signer);
}

PackResult write_tar_container_from_stream(std::span<const uint8_t> stream,
                                           const std::optional<std::vector<InventoryEntry>>& inventory,
                                           const std::filesystem::path& output,
                                           const PackOptions& options, const Signer& signer) {
  return assemble_container(MemorySource(stream), inventory, output, options, signer);
}

}  // namespace zu
