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
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "zu/blocks.h"
#include "zu/byte_sink.h"
#include "zu/container.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/hashing.h"
#include "zu/ordered_work.h"
#include "zu/parity.h"
#include "zu/signature.h"
#include "zu/tar_header.h"
#include "zu/tar_writer.h"
#include "zuar/container_names.h"
#include "zuar/temp_cleanup.h"

namespace zu {
namespace {

constexpr uint64_t kMinGroupSpan = 1048576;
constexpr size_t kCopyPiece = 65536;

void pread_exact(int fd, uint8_t* data, size_t size, uint64_t offset) {
  if (pread_full(fd, data, size, offset) != size) throw CoreError::io("temporary tar file ended early");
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

// Where the finished archive goes. A regular file (or a path that does not
// exist yet) is replaced atomically by renaming a completed temporary file
// from the same directory; anything else (a device, a pipe) is opened and
// written directly, since it cannot be replaced.
class ArchiveOutput {
 public:
  explicit ArchiveOutput(const std::filesystem::path& output) {
    // Links are followed only as the kernel's own rule allows.
    const std::filesystem::path resolved = follow_symlinks(output);
    struct stat st {};
    const bool exists = ::stat(output.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      // Opened by its own name: /dev/stdout and the like lead to objects
      // that have no path of their own.
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) throw CoreError::io_errno(errno);
      direct_.reset(fd);
      return;
    }
    target_ = resolved;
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
    replaces_ = exists;
    if (::fchmod(temp_->fd(), mode) != 0) throw CoreError::io_errno(errno);
  }

  int fd() const { return temp_ ? temp_->fd() : direct_.get(); }

  // Makes the archive visible under the output name.
  void commit() {
    if (!temp_) return;
    // An archive that replaces another reaches the disk before the rename,
    // so that a crash leaves one of the two whole. A new one is left to the
    // system's write-back like any other new file.
    if (replaces_ && ::fsync(temp_->fd()) != 0) throw CoreError::io_errno(errno);
    if (::rename(temp_->path().c_str(), target_.c_str()) != 0) throw CoreError::io_errno(errno);
    temp_->keep();
  }

 private:
  std::filesystem::path target_;
  bool replaces_ = false;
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
  GroupRange range;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> compressed;  // its first compressed_len bytes
  BlockCompressor compressor;
  std::vector<std::vector<uint8_t>> shards;
  std::vector<std::string> digests;
  uint64_t compressed_len = 0;
  uint64_t shard_size = 0;
};

// Compresses and encodes group ranges of T, appending the shards to U.
// Groups are encoded on several threads and committed in order, so the
// shards, digests and errors are those of one group after the other. The
// ranges may still be arriving while the encoder runs; `wait_ready` blocks
// until a range's bytes can be read. As the groups are committed, the
// stream's digest is taken over them while they follow each other from the
// start of the stream.
class GroupEncoder {
 public:
  GroupEncoder(const StreamSource& tar, const PackOptions& options, int shard_fd,
               std::function<void(const GroupRange&)> wait_ready)
      : tar_(tar), k_(options.data_shards), m_(options.parity_shards), shard_fd_(shard_fd),
        wait_ready_(std::move(wait_ready)) {
    if (k_ == 0) throw CoreError::invalid_data("data_shards must be > 0");
    workers_ = options.worker_threads ? options.worker_threads : default_worker_count();
    slots_ = std::vector<EncodedGroup>(workers_);
    work_.compute = [this](size_t i, size_t w) { compute(i, slots_[w]); };
    work_.commit = [this](size_t, size_t w) { commit(slots_[w]); };
  }

  static uint64_t group_span(const PackOptions& options) {
    return std::max(options.chunk_size * options.data_shards, kMinGroupSpan);
  }

  // Makes ranges known; returns how many are known now.
  size_t add(const std::vector<GroupRange>& ranges) {
    std::lock_guard lock(mu_);
    ranges_.insert(ranges_.end(), ranges.begin(), ranges.end());
    return ranges_.size();
  }

  size_t workers() const { return workers_; }
  const OrderedWork& work() const { return work_; }
  ParityOutput& output() { return out_; }

  // The digest of the first `length` bytes of the stream, from the groups
  // when they covered exactly that much, else read again from T.
  std::string digest_prefix(uint64_t length) {
    if (contiguous_ && digested_ == length) return digest_.hex();
    return tar_.digest_prefix(length);
  }

 private:
  void compute(size_t i, EncodedGroup& g) {
    {
      std::lock_guard lock(mu_);
      g.range = ranges_[i];
    }
    if (wait_ready_) wait_ready_(g.range);
    g.bytes.resize(static_cast<size_t>(g.range.end - g.range.start));
    tar_.read_at(g.range.start, g.bytes.data(), g.bytes.size());
    g.compressed_len = g.compressor.compress_into(g.bytes, g.compressed);
    g.shard_size = std::max<uint64_t>(1, (g.compressed_len + k_ - 1) / k_);
    encode_group_shards_into(std::span<const uint8_t>(g.compressed).first(g.compressed_len), k_, m_,
                             g.shard_size, g.shards);
    g.digests.clear();
    for (const auto& shard : g.shards) g.digests.push_back(sha512_hex(shard));
  }

  void commit(EncodedGroup& g) {
    for (size_t s = 0; s < g.shards.size(); ++s) {
      out_.hashes.push_back(std::move(g.digests[s]));
      out_.block_sizes.push_back(g.shards[s].size());
      write_all(shard_fd_, g.shards[s].data(), g.shards[s].size());
    }
    out_.groups.push_back(GroupMeta{g.range.start, g.range.end - g.range.start, g.compressed_len,
                                    k_, m_, g.shard_size, shard_total_,
                                    static_cast<uint64_t>(g.shards.size())});
    shard_total_ += g.shards.size();
    out_.compressed_bytes += g.compressed_len;
    if (contiguous_ && g.range.start == digested_) {
      digest_.update(g.bytes);
      digested_ = g.range.end;
    } else {
      contiguous_ = false;
    }
  }

  const StreamSource& tar_;
  const uint64_t k_;
  const uint64_t m_;
  const int shard_fd_;
  std::function<void(const GroupRange&)> wait_ready_;
  size_t workers_ = 1;
  std::vector<EncodedGroup> slots_;
  OrderedWork work_;

  std::mutex mu_;
  std::vector<GroupRange> ranges_;  // guarded by mu_

  // Touched only by commits, which run one at a time.
  ParityOutput out_;
  uint64_t shard_total_ = 0;
  Sha512Hasher digest_;
  uint64_t digested_ = 0;
  bool contiguous_ = true;
};

// How the stream is protected, and its digest.
struct Protection {
  std::optional<ParityOutput> parity;
  std::optional<TempFile> shards;  // U, parity mode
  std::optional<TempCleanupGuard> shards_guard;
  std::vector<uint8_t> backup;     // duplicate mode
  std::string primary_digest;
};

void start_parity(Protection& p) {
  p.shards.emplace(make_temp());
  p.shards_guard.emplace(p.shards->path());
}

// Parity mode over a finished stream.
void protect_with_parity(const StreamSource& tar,
                         const std::optional<std::vector<InventoryEntry>>& inventory,
                         const PackOptions& options, uint64_t primary, Protection& p) {
  if (!inventory) throw CoreError::invalid_data("missing tar inventory");
  start_parity(p);
  GroupEncoder encoder(tar, options, p.shards->fd(), {});
  const size_t count = encoder.add(plan_group_ranges(*inventory, GroupEncoder::group_span(options)));
  run_ordered(count, encoder.workers(), encoder.work());
  p.primary_digest = encoder.digest_prefix(primary);
  p.parity = std::move(encoder.output());
}

// Duplicate mode: the whole stream compressed as one backup blob, its
// digest taken meanwhile on the calling thread (a failure of it is held
// back to where it would come in order).
void protect_with_duplicate(const StreamSource& tar, uint64_t primary, Protection& p) {
  std::exception_ptr digest_error;
  OrderedWork work;
  work.compute = [&](size_t, size_t) {
    std::vector<uint8_t> whole(static_cast<size_t>(tar.size()));
    tar.read_at(0, whole.data(), whole.size());
    p.backup = compress_block(whole);
  };
  work.commit = [](size_t, size_t) {};
  run_ordered(1, 1, work, [&] {
    try {
      p.primary_digest = tar.digest_prefix(primary);
    } catch (...) {
      digest_error = std::current_exception();
    }
  });
  if (digest_error) std::rethrow_exception(digest_error);
}

// Steps from a protected stream onwards: manifest, signing and the archive
// itself.
PackResult write_archive(const StreamSource& tar, uint64_t primary, Protection& protection,
                         const std::filesystem::path& output, const PackOptions& options,
                         const Signer& signer, const std::vector<std::string>& copies) {
  const uint64_t tar_size = tar.size();
  ZuManifest manifest;
  manifest.version = "1.0";
  manifest.compressed = true;
  manifest.uncompressed_sizes = {tar_size};
  if (protection.parity) {
    ParityOutput& parity = *protection.parity;
    manifest.block_size = options.chunk_size;
    manifest.num_data = parity.groups.size() * options.data_shards;
    manifest.num_parity = parity.groups.size() * options.parity_shards;
    manifest.hashes = std::move(parity.hashes);
    manifest.block_sizes = std::move(parity.block_sizes);
    manifest.compressed_bytes = parity.compressed_bytes;
    manifest.groups = std::move(parity.groups);
  } else {
    const std::vector<uint8_t>& backup = protection.backup;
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
  manifest.copies = copies;

  manifest.primary_hash = protection.primary_digest;
  manifest.primary_size = primary;

  // Signed last: the whole-manifest signature covers every field above.
  try {
    sign_manifest(manifest, signer);
  } catch (const SigningError& e) {
    if (options.require_signature) throw;
    print_warning(std::string(e.what()) + "; the archive is written unsigned");
  }

  // The archive, in one pass.
  ArchiveOutput out(output);
  const std::string json = manifest_to_json(manifest);
  write_member(out.fd(), kManifestMember,
               std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()), 0644);
  tar.copy_prefix(primary, out.fd());
  if (manifest.groups) {
    // Shard bytes go from U to the archive by the kernel's copy.
    uint64_t position = 0;
    for (size_t g = 0; g < manifest.groups->size(); ++g) {
      const GroupMeta& group = (*manifest.groups)[g];
      for (uint64_t i = 0; i < group.shard_count; ++i) {
        const uint64_t size = manifest.block_sizes[group.shard_offset + i];
        {
          FdSink sink(out.fd());
          append_data_member_header(sink, shard_member_name(g, i), size, 0600);
        }
        copy_file_range_to(protection.shards->fd(), position, size, out.fd());
        position += size;
        FdSink sink(out.fd());
        write_padding(sink, size);
      }
    }
  } else {
    write_member(out.fd(), kBackupMember, protection.backup, 0600);
  }
  {
    FdSink sink(out.fd());
    write_end_of_archive(sink);
    sink.flush();
  }
  out.commit();

  return PackResult{std::move(manifest), tar_size};
}

// How much of T has been written: the tar writer reports each piece it hands
// to the file, and the group workers wait for the bytes of their range.
class WriteProgress {
 public:
  void advance(uint64_t bytes) {
    std::lock_guard lock(mu_);
    written_ += bytes;
    cv_.notify_all();
  }
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  // Waits until [0, end) is written; fails when the writer stopped short.
  void wait_for(uint64_t end) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return written_ >= end || finished_; });
    if (written_ < end) throw CoreError::io("temporary tar file ended early");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t written_ = 0;
  bool finished_ = false;
};

class ProgressSink : public ByteSink {
 public:
  ProgressSink(int fd, WriteProgress& progress) : fd_(fd), progress_(progress) {}
  void write(const uint8_t* data, size_t size) override {
    write_all(fd_, data, size);
    progress_.advance(size);
  }
  void flush() override {}

 private:
  int fd_;
  WriteProgress& progress_;
};

}  // namespace

PackResult write_tar_container(const std::filesystem::path& input,
                               const std::filesystem::path& output, const PackOptions& options,
                               const Signer& signer) {
  TempFile tar = make_temp();
  TempCleanupGuard tar_guard(tar.path());
  // T is read back through a second descriptor opened by its path, which
  // must be the file written to.
  UniqueFd tar_in(::open(tar.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!tar_in.valid()) throw CoreError::io_errno(errno);
  struct stat written {}, reopened {};
  if (::fstat(tar.fd(), &written) != 0 || ::fstat(tar_in.get(), &reopened) != 0) {
    throw CoreError::io_errno(errno);
  }
  if (written.st_dev != reopened.st_dev || written.st_ino != reopened.st_ino) {
    throw CoreError::io("temporary tar file has been replaced: " + tar.path().string());
  }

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

  uint64_t tar_size = 0;
  std::vector<std::string> copies;
  auto write_stream = [&](ByteSink& sink) {
    TarStreamResult stream = write_tar_stream(roots, sink, stream_options);
    tar_size = stream.total_bytes;
    copies = std::move(stream.copies);
  };
  if (!options.parity) {
    FdSink sink(tar.fd());
    write_stream(sink);
    FileSource source(tar_in.get(), tar_size);
    const uint64_t primary = primary_length(source);
    Protection protection;
    protect_with_duplicate(source, primary, protection);
    return write_archive(source, primary, protection, output, options, signer, copies);
  }

  // Parity mode: groups are encoded while the stream is still being
  // written, each as soon as its members are in T.
  WriteProgress progress;
  ProgressSink sink(tar.fd(), progress);
  FileSource growing(tar_in.get(), UINT64_MAX);
  Protection protection;
  start_parity(protection);
  GroupEncoder encoder(growing, options, protection.shards->fd(),
                       [&](const GroupRange& r) { progress.wait_for(r.end); });
  GroupPlanner planner(GroupEncoder::group_span(options));
  run_ordered_stream(encoder.workers(), encoder.work(), [&](const auto& announce) {
    // The entries go straight to the planner; nothing else needs them kept.
    stream_options.collect_inventory = false;
    std::vector<GroupRange> closed;
    stream_options.on_entry = [&](const InventoryEntry& entry) {
      planner.add(entry, closed);
      if (closed.empty()) return;
      announce(encoder.add(closed));
      closed.clear();
    };
    try {
      write_stream(sink);
    } catch (...) {
      progress.finish();
      throw;
    }
    progress.finish();
    planner.finish(closed);
    announce(encoder.add(closed));
  });

  FileSource source(tar_in.get(), tar_size);
  const uint64_t primary = primary_length(source);
  protection.primary_digest = encoder.digest_prefix(primary);
  protection.parity = std::move(encoder.output());
  return write_archive(source, primary, protection, output, options, signer, copies);
}

PackResult write_tar_container_from_stream(std::span<const uint8_t> stream,
                                           const std::optional<std::vector<InventoryEntry>>& inventory,
                                           const std::filesystem::path& output,
                                           const PackOptions& options, const Signer& signer) {
  MemorySource source(stream);
  const uint64_t primary = primary_length(source);
  Protection protection;
  if (options.parity) {
    protect_with_parity(source, inventory, options, primary, protection);
  } else {
    protect_with_duplicate(source, primary, protection);
  }
  return write_archive(source, primary, protection, output, options, signer, options.copies);
}

}  // namespace zu
