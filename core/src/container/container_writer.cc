// The tar container writer behind `pack`: the pipeline from a tree (or a
// finished stream) to the archive file.
//
// The archive is assembled in a temporary file beside the output and renamed
// into place only when it is complete (ArchiveOutput). Each byte of it is
// written once where that can be done: the tar stream goes straight into
// that file, after room left for the manifest, and in duplicate mode the
// backup after it; a compact archive's shards go there as they are encoded.
// The manifest, known last, then takes the room at the front: the file
// system moves the blocks written so far to where the manifest's length puts
// them (the manifest text is padded with spaces so that this is a whole
// number of 4096-byte blocks). What cannot be placed at once, the parity
// shards of an archive that holds its payload, is staged beside the output
// and moved in afterwards by the kernel's copy, which can share blocks
// instead of writing them on file systems that allow it; the staged file
// gives its space back as it is copied. Outputs that are no file (a pipe)
// are written in one pass at the end from temporary files.
//
// The pieces live beside this file: stream_source (reading the stream
// back), group_encoder (parity), pack_manifest (the manifest and its
// signature) and archive_output (the output file and the temporary files).

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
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
#include "container/container_writer.h"
#include "container/group_encoder.h"
#include "container/pack_manifest.h"
#include "container/recovery_record.h"
#include "container/stream_source.h"
#include "container/stripe_sums.h"
#include "container/temp_cleanup.h"

namespace zu {
namespace {

// Where the stream is written before the manifest's length is known, and
// the unit the front of the archive moves by.
constexpr uint64_t kFrontBlock = 4096;
constexpr uint64_t kFrontReserve = 16 * kFrontBlock;

// The bytes of a member of the writer's own.
std::vector<uint8_t> member_bytes(std::string_view name, std::span<const uint8_t> bytes, uint32_t mode) {
  std::vector<uint8_t> member;
  member.reserve(up512(bytes.size()) + 512);
  VectorSink sink(member);
  append_data_member(sink, name, bytes, mode);
  return member;
}

std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The manifest as stored: its JSON followed by spaces, so that the member
// ends (and the payload starts) on a 4096-byte boundary. Readers take the
// JSON with the whitespace around it, and the signatures cover the JSON's
// content, not its spacing.
std::string stored_manifest_text(std::string json) {
  const uint64_t span = kTarBlockSize + up512(json.size());
  const uint64_t aligned = (span + kFrontBlock - 1) / kFrontBlock * kFrontBlock;
  json.append(static_cast<size_t>(aligned - kTarBlockSize - json.size()), ' ');
  return json;
}

// What of the archive is already in the output file, written where it was
// produced: from `front` to `end`, the payload (in duplicate mode followed
// by the backup member), or in a compact archive the shard members.
struct Placed {
  bool payload = false;
  bool backup = false;
  bool shards = false;
  uint64_t front = kFrontReserve;
  uint64_t end = kFrontReserve;
  bool any() const { return payload || shards; }
};

// Starts the write to disk of what has been written in order into the
// archive, some way behind the writer. Moving the front of the file once
// the manifest is known (and the flush of a replaced archive) waits for
// every page after it to be on disk; started early, that write overlaps
// the work instead of following it. Failures are left to the writes and the
// final flush to report.
class WriteBehind {
 public:
  WriteBehind(int fd, uint64_t at) : fd_(fd), at_(at), started_(at) {}
  void advance(uint64_t bytes) {
    at_ += bytes;
    while (at_ - started_ >= 2 * kStep) {
      (void)::sync_file_range(fd_, static_cast<off_t>(started_), kStep, SYNC_FILE_RANGE_WRITE);
      started_ += kStep;
    }
  }

 private:
  static constexpr uint64_t kStep = 8 << 20;
  int fd_;
  uint64_t at_;
  uint64_t started_;
};

// How the stream is protected, and its digest.
struct Protection {
  std::optional<ParityOutput> parity;
  std::optional<TempFile> shards;  // U: parity shards on their way into the archive
  std::optional<TempCleanupGuard> shards_guard;
  std::optional<TempFile> backup;  // V: duplicate mode's backup, when it is not placed
  std::optional<TempCleanupGuard> backup_guard;
  uint64_t backup_size = 0;
  std::string backup_digest;
  std::string primary_digest;
  SumsSpool payload_sums;  // stripe checksums of the payload
};

// Where committed shards go: into the archive as members when nothing
// precedes them there (a compact archive written to a file), else to U.
ShardWriter shard_writer(ArchiveOutput& out, const PackOptions& options, Placed& placed, Protection& p) {
  if (options.compact && out.readable()) {
    placed.shards = true;
    return [&out, &placed, behind = WriteBehind(out.fd(), placed.end)](
               uint64_t group, uint64_t index, std::span<const uint8_t> shard) mutable {
      std::vector<uint8_t> header;
      {
        VectorSink sink(header);
        append_data_member_header(sink, shard_member_name(group, index), shard.size(), 0600);
      }
      pwrite_all(out.fd(), header.data(), header.size(), placed.end);
      pwrite_all(out.fd(), shard.data(), shard.size(), placed.end + header.size());
      placed.end += header.size() + up512(shard.size());
      behind.advance(header.size() + up512(shard.size()));
    };
  }
  p.shards.emplace(out.scratch());
  p.shards_guard.emplace(p.shards->path());
  const int fd = p.shards->fd();
  return [fd](uint64_t, uint64_t, std::span<const uint8_t> shard) { write_all(fd, shard.data(), shard.size()); };
}

// Parity mode over a finished stream.
void protect_with_parity(const StreamSource& tar,
                         const std::optional<std::vector<InventoryEntry>>& inventory,
                         const PackOptions& options, uint64_t primary, ArchiveOutput& out, Placed& placed,
                         Protection& p) {
  if (!inventory) throw CoreError::invalid_data("missing tar inventory");
  GroupEncoder encoder(tar, options, shard_writer(out, options, placed, p), {});
  const size_t count = encoder.add(plan_group_ranges(*inventory, GroupEncoder::group_span(options)));
  run_ordered(count, encoder.workers(), encoder.work());
  p.primary_digest = encoder.digest_prefix(primary);
  encoder.stripe_sums_prefix(primary, p.payload_sums);
  p.parity = std::move(encoder.output());
  p.parity->midstate = encoder.midstate(primary);
}

// Duplicate mode: the stream compressed frame by frame into the backup on
// the worker threads, its digest taken as the frames are committed in
// order, and the payload's digest and stripe checksums meanwhile on the
// calling thread (a failure of it is held back to where it would come in
// order). Memory holds a frame per worker, whatever the stream's size. The
// backup goes right after a placed payload, as its member, or else to V.
void protect_with_duplicate(const StreamSource& tar, uint64_t primary, ArchiveOutput& out, Placed& placed,
                            Protection& p, Progress* progress) {
  int fd = -1;
  uint64_t start = 0;
  if (placed.payload) {
    fd = out.fd();
    start = placed.front + primary + kTarBlockSize;
  } else {
    p.backup.emplace(out.scratch());
    p.backup_guard.emplace(p.backup->path());
    fd = p.backup->fd();
  }
  Sha512Hasher hasher;
  std::exception_ptr digest_error;
  std::optional<WriteBehind> behind;
  if (placed.payload) behind.emplace(fd, start);
  progress_start(progress, tar.size());
  compress_backup_frames(
      tar.size(), default_worker_count(),
      [&](uint64_t offset, std::span<uint8_t> into) {
        tar.read_at(offset, into.data(), into.size());
        progress_advance(progress, into.size());
      },
      [&](std::span<const uint8_t> bytes) {
        hasher.update(bytes);
        pwrite_all(fd, bytes.data(), bytes.size(), start + p.backup_size);
        p.backup_size += bytes.size();
        if (behind) behind->advance(bytes.size());
      },
      [&] {
        try {
          p.primary_digest = tar.digest_prefix(primary);
          stream_stripe_sums(tar, primary, p.payload_sums);
        } catch (...) {
          digest_error = std::current_exception();
        }
      });
  if (digest_error) std::rethrow_exception(digest_error);
  p.backup_digest = hasher.hex();
  if (placed.payload) {
    std::vector<uint8_t> header;
    {
      VectorSink sink(header);
      append_data_member_header(sink, kBackupMember, p.backup_size, 0600);
      write_padding(sink, p.backup_size);
    }
    // The header, then the padding after the backup's last byte.
    pwrite_all(fd, header.data(), kTarBlockSize, start - kTarBlockSize);
    pwrite_all(fd, header.data() + kTarBlockSize, header.size() - kTarBlockSize, start + p.backup_size);
    placed.backup = true;
    placed.end = start + up512(p.backup_size);
  }
}

// Shards an extended archive keeps: the first `at.size()` shards of the
// digest list, each one's data at its offset in the old archive `fd`.
struct KeptShards {
  int fd = -1;
  std::span<const std::pair<uint64_t, uint64_t>> at;
};

// Appends the shards to the archive as members at the current position of
// `out`, which is left after them: the kept ones from the old archive, the
// others from U. Into a file the copy is shared among `threads`, each
// taking a run of whole members; a pipe takes them in order from one. U's
// space is given back as it is copied.
void append_staged_shards(const ZuManifest& manifest, int staged, int out, bool seekable, size_t threads,
                          Progress* progress, const KeptShards& kept = {}) {
  struct Piece {
    uint64_t group, index, from, size, to;
    int source;
  };
  const off_t here = seekable ? ::lseek(out, 0, SEEK_CUR) : 0;
  if (here < 0) throw CoreError::io_errno(errno);
  std::vector<Piece> pieces;
  uint64_t from = 0;  // in U
  uint64_t to = static_cast<uint64_t>(here);
  uint64_t total = 0;
  for (size_t g = 0; g < manifest.groups->size(); ++g) {
    const GroupMeta& group = (*manifest.groups)[g];
    for (uint64_t i = 0; i < group.shard_count; ++i) {
      const uint64_t n = group.shard_offset + i;
      const uint64_t size = manifest.block_sizes[n];
      if (n < kept.at.size()) {
        pieces.push_back({g, i, kept.at[n].first, size, to, kept.fd});
      } else {
        pieces.push_back({g, i, from, size, to, staged});
        from += size;
      }
      to += kTarBlockSize + up512(size);
      total += size;
    }
  }
  if (progress) progress->start(total);
  const size_t workers = seekable ? std::max<size_t>(1, std::min(threads, pieces.size())) : 1;
  std::mutex mu;
  std::exception_ptr failure;
  auto copy_run = [&](size_t first, size_t last) {
    constexpr uint64_t kGiveBack = 64 << 20;
    try {
      std::optional<uint64_t> released;  // U's space given back up to here, from the run's first staged piece
      for (size_t n = first; n < last; ++n) {
        const Piece& p = pieces[n];
        std::vector<uint8_t> header;
        {
          VectorSink sink(header);
          append_data_member_header(sink, shard_member_name(p.group, p.index), p.size, 0600);
        }
        static const uint8_t zeros[kTarBlockSize] = {};
        const size_t pad = static_cast<size_t>(up512(p.size) - p.size);
        if (seekable) {
          pwrite_all(out, header.data(), header.size(), p.to);
          copy_file_range_at(p.source, p.from, p.size, out, p.to + header.size());
          pwrite_all(out, zeros, pad, p.to + header.size() + p.size);
        } else {
          write_all(out, header.data(), header.size());
          copy_file_range_to(p.source, p.from, p.size, out);
          write_all(out, zeros, pad);
        }
        if (progress) {
          std::lock_guard lock(mu);
          progress->advance(p.size);
        }
        if (p.source != staged) continue;
        // Whole blocks of this run only: the first may still be another's.
        if (!released) released = (p.from + kFrontBlock - 1) / kFrontBlock * kFrontBlock;
        const uint64_t upto = (p.from + p.size) / kFrontBlock * kFrontBlock;
        if (upto > *released && (upto - *released >= kGiveBack || n + 1 == last)) {
          // Only space is at stake: a file system that cannot punch keeps it.
          (void)::fallocate(staged, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(*released),
                            static_cast<off_t>(upto - *released));
          released = upto;
        }
      }
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
    }
  };
  // Runs of about equal bytes.
  std::vector<size_t> bounds{0};
  const uint64_t span = to - static_cast<uint64_t>(here);
  for (size_t w = 1; w < workers; ++w) {
    size_t n = bounds.back();
    while (n < pieces.size() && pieces[n].to - static_cast<uint64_t>(here) < span / workers * w) ++n;
    bounds.push_back(n);
  }
  bounds.push_back(pieces.size());
  {
    std::vector<std::jthread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(copy_run, bounds[w], bounds[w + 1]);
    copy_run(bounds[0], bounds[1]);
  }
  if (failure) std::rethrow_exception(failure);
  if (seekable && ::lseek(out, static_cast<off_t>(to), SEEK_SET) < 0) throw CoreError::io_errno(errno);
}

// Where a stream's entries go as they are written: the planner cuts them
// into groups, and each group it closes goes to the encoder at once.
template <typename Announce>
auto planning(GroupPlanner& planner, GroupEncoder& encoder, const Announce& announce,
              std::vector<GroupRange>& closed) {
  return [&planner, &encoder, &announce, &closed](const InventoryEntry& entry) {
    planner.add(entry, closed);
    if (closed.empty()) return;
    announce(encoder.add(closed));
    closed.clear();
  };
}

// Steps from a protected stream onwards: the signed manifest, then the
// rest of the archive around what is already placed.
PackResult write_archive(const StreamSource& tar, uint64_t primary, Protection& protection, ArchiveOutput& out,
                         const Placed& placed, const PackOptions& options, const Signer& signer,
                         std::vector<std::string> copies, const KeptShards& kept = {}) {
  const uint64_t tar_size = tar.size();
  // The stripe checksums: the payload's (none in a compact archive), then
  // the shards', read from their spools once for the digest and once more
  // into the member.
  SumsSpool* payload_sums = options.compact && protection.parity ? nullptr : &protection.payload_sums;
  std::unique_ptr<SumsSpool> shard_sums = protection.parity ? std::move(protection.parity->stripe_sums) : nullptr;
  auto each_sum_piece = [&](const std::function<void(std::span<const uint8_t>)>& out) {
    if (payload_sums) payload_sums->read_prefix(payload_sums->size(), out);
    if (shard_sums) shard_sums->read_prefix(shard_sums->size(), out);
  };
  const uint64_t sums_size = (payload_sums ? payload_sums->size() : 0) + (shard_sums ? shard_sums->size() : 0);
  Sha512Hasher sums_digest;
  each_sum_piece([&](std::span<const uint8_t> piece) { sums_digest.update(piece); });
  StripeSumsMeta sums_meta{std::string(kStripeSumsAlgorithm), kStripeWidth, sums_size, sums_digest.hex()};
  ZuManifest manifest =
      build_pack_manifest(tar_size, primary, protection.primary_digest, std::move(protection.parity),
                          BackupBlock{protection.backup_digest, protection.backup_size}, options, std::move(copies),
                          std::move(sums_meta), signer);

  const std::vector<uint8_t> manifest_member = [&] {
    const std::string text = stored_manifest_text(manifest_to_json(manifest));
    return member_bytes(kManifestMember, text_bytes(text), 0644);
  }();
  if (placed.any()) {
    // What is placed moves to where the manifest ends; the manifest takes
    // the front.
    const uint64_t front = manifest_member.size();
    shift_file_tail(out.fd(), placed.front, front);
    pwrite_all(out.fd(), manifest_member.data(), manifest_member.size(), 0);
    if (::lseek(out.fd(), static_cast<off_t>(placed.end - placed.front + front), SEEK_SET) < 0) {
      throw CoreError::io_errno(errno);
    }
  } else {
    write_all(out.fd(), manifest_member.data(), manifest_member.size());
    if (!manifest.compact) tar.copy_prefix(primary, out.fd());
  }
  if (manifest.groups && !placed.shards) {
    append_staged_shards(manifest, protection.shards->fd(), out.fd(), out.readable(),
                         options.worker_threads ? options.worker_threads : default_worker_count(), options.progress,
                         kept);
  } else if (!manifest.groups && !placed.backup) {
    {
      FdSink sink(out.fd());
      append_data_member_header(sink, kBackupMember, protection.backup_size, 0600);
    }
    copy_file_range_to(protection.backup->fd(), 0, protection.backup_size, out.fd());
    FdSink sink(out.fd());
    write_padding(sink, protection.backup_size);
  }
  protection.shards.reset();
  protection.backup.reset();
  {
    FdSink sink(out.fd());
    append_data_member_header(sink, kStripeSumsMember, sums_size, 0600);
    each_sum_piece([&](std::span<const uint8_t> piece) { sink.write(piece.data(), piece.size()); });
    write_padding(sink, sums_size);
  }
  payload_sums = nullptr;
  shard_sums.reset();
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
  write_all(out.fd(), manifest_member.data(), manifest_member.size());
  {
    FdSink sink(out.fd());
    write_end_of_archive(sink);
    sink.flush();
  }
  if (out.readable()) {
    // Whatever lay past the end (the stream's own closing blocks, written
    // in place) is cut off.
    const off_t end = ::lseek(out.fd(), 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(out.fd(), end) != 0) throw CoreError::io_errno(errno);
  }
  out.commit();

  return PackResult{std::move(manifest), tar_size};
}

// How much of the stream has been written: the tar writer reports each
// piece it hands to the file, and the group workers wait for the bytes of
// their range.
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
  ProgressSink(int fd, WriteProgress& progress, std::optional<WriteBehind> behind)
      : fd_(fd), progress_(progress), behind_(behind) {}
  void write(const uint8_t* data, size_t size) override {
    write_all(fd_, data, size);
    if (behind_) behind_->advance(size);
    progress_.advance(size);
  }
  void flush() override {}

 private:
  int fd_;
  WriteProgress& progress_;
  std::optional<WriteBehind> behind_;
};

// Writes the stream to a file in order; into the archive itself with
// write-back behind it.
class StreamSink : public ByteSink {
 public:
  StreamSink(int fd, std::optional<WriteBehind> behind) : fd_(fd), behind_(behind) {}
  void write(const uint8_t* data, size_t size) override {
    write_all(fd_, data, size);
    if (behind_) behind_->advance(size);
  }
  void flush() override {}

 private:
  int fd_;
  std::optional<WriteBehind> behind_;
};

// Passes the stream on and compares it, as it goes by, with an earlier
// stream in a file: how long the two are the same from the start. What it
// is given is compared at once and passed on in large writes; the earlier
// stream is read a large window at a time.
class ComparingSink : public ByteSink {
 public:
  // The old stream: `old_size` bytes of `old_fd` from `old_at`.
  ComparingSink(ByteSink& next, int old_fd, uint64_t old_at, uint64_t old_size)
      : next_(next), old_fd_(old_fd), old_at_(old_at), old_size_(old_size) {}
  void write(const uint8_t* data, size_t size) override {
    if (same_) compare(data, size);
    at_ += size;
    if (size >= kPass - pending_.size()) {
      pass_on();
      next_.write(data, size);
    } else {
      pending_.insert(pending_.end(), data, data + size);
    }
  }
  void flush() override {
    pass_on();
    next_.flush();
  }
  uint64_t same_until() const { return same_until_; }

 private:
  static constexpr size_t kPass = size_t{1} << 20;

  void pass_on() {
    if (pending_.empty()) return;
    next_.write(pending_.data(), pending_.size());
    pending_.clear();
  }
  void compare(const uint8_t* data, size_t size) {
    uint64_t at = at_;
    size_t done = 0;
    while (done < size) {
      if (at < window_at_ || at >= window_at_ + window_.size()) {
        window_.resize(static_cast<size_t>(std::min<uint64_t>(kPass, old_size_ - std::min(old_size_, at))));
        window_.resize(pread_full(old_fd_, window_.data(), window_.size(), old_at_ + at));
        window_at_ = at;
        if (window_.empty()) break;  // the earlier stream ends here
      }
      const size_t offset = static_cast<size_t>(at - window_at_);
      const size_t n = std::min(size - done, window_.size() - offset);
      const size_t equal = static_cast<size_t>(
          std::mismatch(data + done, data + done + n, window_.data() + offset).first - (data + done));
      done += equal;
      at += equal;
      if (equal < n) break;
    }
    same_until_ = at;
    same_ = done == size;
  }

  ByteSink& next_;
  int old_fd_;
  uint64_t old_at_;
  uint64_t old_size_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> window_;
  uint64_t window_at_ = 0;
  uint64_t at_ = 0;
  uint64_t same_until_ = 0;
  bool same_ = true;
};

// Decides, entry by entry as the new stream is written, which old groups
// are taken as they are: while the stream repeats the old one, whole old
// groups up to a member boundary. The entries since the last such boundary
// wait, and go to the planner once that run ends; from then on every entry
// goes to it directly.
class GroupReuse {
 public:
  GroupReuse(const ReusableGroups& reuse, const ComparingSink& compared,
             std::function<void(const InventoryEntry&)> plan, std::function<void(size_t)> take)
      : reuse_(reuse), compared_(compared), plan_(std::move(plan)), take_(std::move(take)) {}

  void entry(const InventoryEntry& entry) {
    if (done_) {
      plan_(entry);
      return;
    }
    if (next_ == reuse_.ranges.size()) {
      // Past the old groups: the rest is new.
      finish();
      plan_(entry);
      return;
    }
    const uint64_t end = entry.tar_offset + entry.tar_span;
    waiting_.push_back(entry);
    while (next_ + pending_ < reuse_.ranges.size() && reuse_.ranges[next_ + pending_].end <= end &&
           reuse_.ranges[next_ + pending_].end <= compared_.same_until()) {
      ++pending_;
    }
    if (next_ + pending_ < reuse_.ranges.size() && reuse_.ranges[next_ + pending_].end <= end) {
      // An old group ends within this member, yet the bytes differ.
      finish();
      return;
    }
    if (pending_ > 0 && reuse_.ranges[next_ + pending_ - 1].end == end) {
      for (size_t i = 0; i < pending_; ++i) take_(next_ + i);
      next_ += pending_;
      pending_ = 0;
      waiting_.clear();
    }
  }

  // No more groups are taken; the waiting entries go to the planner.
  void finish() {
    if (done_) return;
    done_ = true;
    for (const InventoryEntry& e : waiting_) plan_(e);
    waiting_.clear();
  }

 private:
  const ReusableGroups& reuse_;
  const ComparingSink& compared_;
  std::function<void(const InventoryEntry&)> plan_;
  std::function<void(size_t)> take_;
  size_t next_ = 0;     // the first old group not taken
  size_t pending_ = 0;  // old groups from next_ on that the stream has repeated so far
  std::vector<InventoryEntry> waiting_;
  bool done_ = false;
};

// Where the tar stream is written: into the archive after the room for the
// manifest, or, where the archive cannot hold it there (a compact archive,
// an output that is no file), to a temporary file T.
struct StreamFile {
  std::optional<TempFile> temp;
  std::optional<TempCleanupGuard> guard;
  UniqueFd reopened;
  int write_fd = -1;
  int read_fd = -1;
  uint64_t base = 0;
};

void open_stream_file(ArchiveOutput& out, const PackOptions& options, Placed& placed, StreamFile& f) {
  if (out.readable() && !options.compact) {
    f.write_fd = f.read_fd = out.fd();
    f.base = placed.front;
    if (::lseek(out.fd(), static_cast<off_t>(f.base), SEEK_SET) < 0) throw CoreError::io_errno(errno);
    placed.payload = true;
    return;
  }
  f.temp.emplace(make_pack_temp());
  f.guard.emplace(f.temp->path());
  // T is read back through a second descriptor opened by its path, which
  // must be the file written to.
  f.reopened.reset(::open(f.temp->path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.reopened.valid()) throw CoreError::io_errno(errno);
  struct stat written {}, reopened {};
  if (::fstat(f.temp->fd(), &written) != 0 || ::fstat(f.reopened.get(), &reopened) != 0) {
    throw CoreError::io_errno(errno);
  }
  if (written.st_dev != reopened.st_dev || written.st_ino != reopened.st_ino) {
    throw CoreError::io("temporary tar file has been replaced: " + f.temp->path().string());
  }
  f.write_fd = f.temp->fd();
  f.read_fd = f.reopened.get();
}

void check_output(const ArchiveOutput& out, const std::filesystem::path& output, const PackOptions& options) {
  if (options.recovery_percent > 0 && !out.readable()) {
    throw CoreError::invalid_data("a recovery record is computed from the archive as written, so --recovery "
                                  "needs a regular output file, not " + output.string());
  }
}

}  // namespace

FileIds regular_file_ids(std::initializer_list<int> fds) {
  FileIds ids;
  for (int fd : fds) {
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ids.emplace_back(st.st_dev, st.st_ino);
  }
  return ids;
}

PackResult write_tar_container_of(const StreamProducer& produce, const std::filesystem::path& output,
                                  const PackOptions& options, const Signer& signer,
                                  const ReusableGroups* reuse) {
  ArchiveOutput out(output);
  check_output(out, output, options);
  Placed placed;
  StreamFile tar;
  open_stream_file(out, options, placed, tar);

  uint64_t tar_size = 0;
  std::vector<std::string> copies;
  auto write_stream = [&](ByteSink& sink, const std::function<void(const InventoryEntry&)>& on_entry,
                          const FileIds& own_files) {
    // In parity mode the groups count as they are encoded, which is what
    // the pack waits for; the stream may run ahead of them.
    ObservedSink observed(sink, options.parity ? nullptr : options.progress);
    ProducedStream stream = produce(observed, on_entry, own_files);
    tar_size = stream.size;
    copies = std::move(stream.copies);
  };
  // The finished stream, whose closing zero blocks read as zeros even once
  // the next member overwrites them in place.
  auto finished = [&] {
    const uint64_t primary = primary_length(FileSource(tar.read_fd, tar_size, tar.base));
    if (placed.payload) placed.end = placed.front + primary;
    return std::make_pair(FileSource(tar.read_fd, tar_size, tar.base, primary), primary);
  };
  std::optional<WriteBehind> behind;
  if (placed.payload) behind.emplace(tar.write_fd, tar.base);
  if (!options.parity) {
    StreamSink sink(tar.write_fd, behind);
    write_stream(sink, {}, regular_file_ids({out.fd(), tar.write_fd}));
    const auto [source, primary] = finished();
    Protection protection;
    protect_with_duplicate(source, primary, out, placed, protection, options.progress);
    if (reuse && reuse->check) reuse->check();
    return write_archive(source, primary, protection, out, placed, options, signer, std::move(copies));
  }

  // Parity mode: groups are encoded while the stream is still being
  // written, each as soon as its members are in the file.
  WriteProgress progress;
  ProgressSink progress_sink(tar.write_fd, progress, behind);
  std::optional<ComparingSink> comparing;
  if (reuse) comparing.emplace(progress_sink, reuse->old_stream_fd, reuse->old_stream_at, reuse->old_stream_size);
  ByteSink& sink = comparing ? static_cast<ByteSink&>(*comparing) : progress_sink;
  FileSource growing(tar.read_fd, UINT64_MAX, tar.base);
  Protection protection;
  GroupEncoder encoder(growing, options, shard_writer(out, options, placed, protection),
                       [&](const GroupRange& r) { progress.wait_for(r.end); });
  GroupPlanner planner(GroupEncoder::group_span(options));
  const FileIds own_files =
      regular_file_ids({out.fd(), tar.write_fd, protection.shards ? protection.shards->fd() : -1});
  run_ordered_stream(encoder.workers(), encoder.work(), [&](const auto& announce) {
    // The entries go straight to the planner; nothing else needs them kept.
    std::vector<GroupRange> closed;
    const auto plan = planning(planner, encoder, announce, closed);
    std::optional<GroupReuse> reusing;
    if (reuse && !reuse->ranges.empty()) {
      reusing.emplace(*reuse, *comparing, plan,
                      [&](size_t i) { announce(encoder.add_reused(reuse->ranges[i], reuse->groups[i])); });
    }
    auto on_entry = [&](const InventoryEntry& entry) {
      if (reusing) {
        reusing->entry(entry);
      } else {
        plan(entry);
      }
    };
    try {
      write_stream(sink, on_entry, own_files);
    } catch (...) {
      progress.finish();
      throw;
    }
    progress.finish();
    if (reusing) reusing->finish();
    planner.finish(closed);
    announce(encoder.add(closed));
  });

  const auto [source, primary] = finished();
  protection.primary_digest = encoder.digest_prefix(primary);
  encoder.stripe_sums_prefix(primary, protection.payload_sums);
  protection.parity = std::move(encoder.output());
  protection.parity->midstate = encoder.midstate(primary);
  if (reuse && reuse->check) reuse->check();
  PackResult result = write_archive(source, primary, protection, out, placed, options, signer, std::move(copies));
  result.reused_groups = encoder.reused_count();
  return result;
}

PackResult write_extended_container(KeptArchive& kept, const StreamProducer& produce_rest,
                                    const std::filesystem::path& output, const PackOptions& options,
                                    const Signer& signer) {
  if (!options.parity || options.compact) throw CoreError::invalid_data("only a parity archive with its payload extends");
  ArchiveOutput out(output);
  check_output(out, output, options);
  if (!out.readable()) throw CoreError::invalid_data("an archive is extended only into a file");
  Placed placed;
  StreamFile tar;
  open_stream_file(out, options, placed, tar);

  // The kept bytes by the kernel's copy, then those carried over.
  copy_file_range_at(kept.payload_fd >= 0 ? kept.payload_fd : kept.fd, kept.payload_at, kept.kept, out.fd(),
                     tar.base);
  // Its write to disk starts now, behind the rest of the work (see WriteBehind).
  (void)::sync_file_range(out.fd(), static_cast<off_t>(tar.base), static_cast<off_t>(kept.kept),
                          SYNC_FILE_RANGE_WRITE);
  pwrite_all(out.fd(), kept.carried.data(), kept.carried.size(), tar.base + kept.kept);
  const uint64_t old_end = kept.kept + kept.carried.size();
  if (::lseek(out.fd(), static_cast<off_t>(tar.base + old_end), SEEK_SET) < 0) throw CoreError::io_errno(errno);

  uint64_t tar_size = 0;
  std::vector<std::string> copies;
  WriteProgress progress;
  progress.advance(old_end);
  ProgressSink sink(tar.write_fd, progress, WriteBehind(tar.write_fd, tar.base + old_end));
  FileSource growing(tar.read_fd, UINT64_MAX, tar.base);
  Protection protection;
  GroupEncoder encoder(growing, options, shard_writer(out, options, placed, protection),
                       [&](const GroupRange& r) { progress.wait_for(r.end); });
  const size_t kept_groups = kept.groups.groups.size();
  encoder.continue_after(std::move(kept.groups), kept.state);
  GroupPlanner planner(GroupEncoder::group_span(options));
  const FileIds own_files =
      regular_file_ids({out.fd(), tar.write_fd, protection.shards ? protection.shards->fd() : -1, kept.fd});
  run_ordered_stream(encoder.workers(), encoder.work(), [&](const auto& announce) {
    std::vector<GroupRange> closed;
    const auto plan = planning(planner, encoder, announce, closed);
    // The carried bytes are encoded again with what follows them.
    InventoryEntry carried;
    carried.tar_offset = kept.kept;
    carried.tar_span = kept.carried.size();
    carried.size = kept.carried.size();
    plan(carried);
    try {
      ObservedSink observed(sink, nullptr);
      ProducedStream stream = produce_rest(observed, plan, own_files);
      tar_size = stream.size;
      copies = std::move(stream.copies);
    } catch (...) {
      progress.finish();
      throw;
    }
    progress.finish();
    planner.finish(closed);
    announce(encoder.add(closed));
  });
  kept.carried = {};

  const uint64_t primary = primary_length(FileSource(tar.read_fd, tar_size, tar.base));
  placed.end = placed.front + primary;
  const FileSource source(tar.read_fd, tar_size, tar.base, primary);
  protection.primary_digest = encoder.digest_prefix(primary);
  protection.payload_sums = std::move(kept.payload_sums);
  stream_stripe_sums(source, primary, protection.payload_sums, kept.kept / kStripeWidth * kStripeWidth);
  protection.parity = std::move(encoder.output());
  protection.parity->midstate = encoder.midstate(primary);
  if (kept.check) kept.check();
  PackResult result = write_archive(source, primary, protection, out, placed, options, signer, std::move(copies),
                                    KeptShards{kept.fd, kept.shards});
  result.reused_groups = kept_groups;
  return result;
}

PackResult write_tar_container(const std::filesystem::path& input,
                               const std::filesystem::path& output, const PackOptions& options,
                               const Signer& signer) {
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
  return write_tar_container_of(
      [&](ByteSink& sink, const std::function<void(const InventoryEntry&)>& on_entry, const FileIds& own_files) {
        stream_options.on_entry = on_entry;
        stream_options.own_files = own_files;
        if (options.progress) options.progress->start(estimate_stream_size(roots, options.exclude));
        TarStreamResult stream = write_tar_stream(roots, sink, stream_options);
        return ProducedStream{stream.total_bytes, std::move(stream.copies)};
      },
      output, options, signer);
}

PackResult write_tar_container_from_stream(std::span<const uint8_t> stream,
                                           const std::optional<std::vector<InventoryEntry>>& inventory,
                                           const std::filesystem::path& output,
                                           const PackOptions& options, const Signer& signer) {
  MemorySource source(stream);
  const uint64_t primary = primary_length(source);
  ArchiveOutput out(output);
  check_output(out, output, options);
  Placed placed;
  Protection protection;
  if (options.parity) {
    protect_with_parity(source, inventory, options, primary, out, placed, protection);
  } else {
    protect_with_duplicate(source, primary, out, placed, protection, options.progress);
  }
  return write_archive(source, primary, protection, out, placed, options, signer, options.copies);
}

}  // namespace zu
