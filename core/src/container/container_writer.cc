// The tar container writer behind `pack`: the pipeline from a tree (or a
// finished stream) to the archive file.
//
// The tar stream is written to a temporary file T first; the parity shards go
// to a second temporary file U, so parity mode holds one group range at a
// time in memory. The archive itself is assembled in a temporary file beside
// the output and renamed into place only when it is complete and synced.
// The pieces live beside this file: stream_source (reading T back),
// group_encoder (parity), pack_manifest (the manifest and its signature) and
// archive_output (the output file and the temporary files).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "container/blocks.h"
#include "zu/byte_sink.h"
#include "zu/container.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"
#include "container/ordered_work.h"
#include "zu/tar_header.h"
#include "zu/tar_writer.h"
#include "container/archive_output.h"
#include "container/backup_frames.h"
#include "container/container_names.h"
#include "container/group_encoder.h"
#include "container/pack_manifest.h"
#include "container/recovery_record.h"
#include "container/stream_source.h"
#include "container/stripe_sums.h"
#include "container/temp_cleanup.h"

namespace zu {
namespace {

void write_member(int fd, std::string_view name, std::span<const uint8_t> bytes, uint32_t mode) {
  std::vector<uint8_t> member;
  member.reserve(up512(bytes.size()) + 512);
  VectorSink sink(member);
  append_data_member(sink, name, bytes, mode);
  write_all(fd, member.data(), member.size());
}

// How the stream is protected, and its digest.
struct Protection {
  std::optional<ParityOutput> parity;
  std::optional<TempFile> shards;  // U, parity mode
  std::optional<TempCleanupGuard> shards_guard;
  std::optional<TempFile> backup;  // V, duplicate mode: the compressed backup
  std::optional<TempCleanupGuard> backup_guard;
  uint64_t backup_size = 0;
  std::string backup_digest;
  std::string primary_digest;
  std::vector<uint8_t> payload_sums;  // stripe checksums of the payload
};

void start_parity(Protection& p) {
  p.shards.emplace(make_pack_temp());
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
  p.payload_sums = encoder.stripe_sums_prefix(primary);
  p.parity = std::move(encoder.output());
}

// Duplicate mode: the stream compressed frame by frame into the backup V
// on the worker threads, V's digest taken as the frames are committed in
// order, and the payload's digest and stripe checksums meanwhile on the
// calling thread (a failure of it is held back to where it would come in
// order). Memory holds a frame per worker, whatever the stream's size.
void protect_with_duplicate(const StreamSource& tar, uint64_t primary, Protection& p) {
  p.backup.emplace(make_pack_temp());
  p.backup_guard.emplace(p.backup->path());
  Sha512Hasher hasher;
  std::exception_ptr digest_error;
  compress_backup_frames(
      tar.size(), default_worker_count(),
      [&](uint64_t offset, std::span<uint8_t> into) { tar.read_at(offset, into.data(), into.size()); },
      [&](std::span<const uint8_t> bytes) {
        hasher.update(bytes);
        write_all(p.backup->fd(), bytes.data(), bytes.size());
        p.backup_size += bytes.size();
      },
      [&] {
        try {
          p.primary_digest = tar.digest_prefix(primary);
          p.payload_sums = stream_stripe_sums(tar, primary);
        } catch (...) {
          digest_error = std::current_exception();
        }
      });
  if (digest_error) std::rethrow_exception(digest_error);
  p.backup_digest = hasher.hex();
}

// Steps from a protected stream onwards: the signed manifest, then the
// archive itself.
PackResult write_archive(const StreamSource& tar, uint64_t primary, Protection& protection,
                         const std::filesystem::path& output, const PackOptions& options,
                         const Signer& signer, const std::vector<std::string>& copies) {
  const uint64_t tar_size = tar.size();
  // The stripe checksums: the payload's (none in a compact archive), then
  // the shards'.
  std::vector<uint8_t> sums = std::move(protection.payload_sums);
  if (options.compact && protection.parity) sums.clear();
  if (protection.parity) {
    sums.insert(sums.end(), protection.parity->stripe_sums.begin(), protection.parity->stripe_sums.end());
  }
  StripeSumsMeta sums_meta{std::string(kStripeSumsAlgorithm), kStripeWidth, sums.size(), sha512_hex(sums)};
  ZuManifest manifest =
      build_pack_manifest(tar_size, primary, protection.primary_digest, std::move(protection.parity),
                          BackupBlock{protection.backup_digest, protection.backup_size}, options, copies,
                          std::move(sums_meta), signer);

  // The archive, in one pass.
  ArchiveOutput out(output);
  if (manifest.recovery && !out.readable()) {
    throw CoreError::invalid_data("a recovery record is computed from the archive as written, so --recovery "
                                  "needs a regular output file, not " + output.string());
  }
  const std::string json = manifest_to_json(manifest);
  write_member(out.fd(), kManifestMember,
               std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()), 0644);
  if (!manifest.compact) tar.copy_prefix(primary, out.fd());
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
    {
      FdSink sink(out.fd());
      append_data_member_header(sink, kBackupMember, protection.backup_size, 0600);
    }
    copy_file_range_to(protection.backup->fd(), 0, protection.backup_size, out.fd());
    FdSink sink(out.fd());
    write_padding(sink, protection.backup_size);
  }
  write_member(out.fd(), kStripeSumsMember, sums, 0600);
  if (manifest.recovery) {
    // Over everything written so far, the first manifest included.
    const off_t covered = ::lseek(out.fd(), 0, SEEK_CUR);
    if (covered < 0) throw CoreError::io_errno(errno);
    const uint64_t end = append_recovery_record(out.fd(), static_cast<uint64_t>(covered),
                                                static_cast<unsigned>(manifest.recovery->percent));
    if (::lseek(out.fd(), static_cast<off_t>(end), SEEK_SET) < 0) throw CoreError::io_errno(errno);
  }
  // The second copy of the manifest, byte for byte the first: it survives
  // damage to the start of the file, and readers that take the last member
  // of a name see the same manifest as those that take the first.
  write_member(out.fd(), kManifestMember,
               std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()), 0644);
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
  TempFile tar = make_pack_temp();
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

  std::vector<TarRoot> single;
  if (!options.root_source && !options.roots) single.push_back(TarRoot{input, root_member_name(input)});
  const RootList listed(options.roots ? *options.roots : single);
  const RootSource& roots = options.root_source ? *options.root_source : listed;
  TarStreamOptions stream_options;
  stream_options.exclude = options.exclude;
  stream_options.dedupe = true;
  // Neither mode needs the members' list once they are written: parity
  // groups are planned from each entry as it comes.
  stream_options.collect_inventory = false;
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
    // The entries go straight to the planner.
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
  protection.payload_sums = encoder.stripe_sums_prefix(primary);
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
