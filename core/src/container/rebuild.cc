// The rebuild of `append` and `update`. This is the one place where the tar
// stream layer calls up into the container engine: its readers restore the
// old stream and its writer stores the merged one.
//
// Nothing is held whole: the old archive's stream and the incoming one are
// spooled to temporary files, the member list keeps a small row and the
// name of each member, and the merged stream is written from those files
// straight into the new archive.

#include "zu/rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <map>
#include <cstring>
#include <utility>
#include <vector>

#include "container/container_writer.h"
#include "container/member_scan.h"
#include "container/temp_cleanup.h"
#include "zu/container.h"
#include "zu/byte_sink.h"
#include "zu/extract.h"
#include "zu/file_util.h"
#include "tar_stream/member_list.h"
#include "zu/tar_writer.h"

namespace zu {
namespace {

// A stream spooled to the temporary directory for the rebuild's lifetime.
struct Spool {
  TempFile file{temp_directory(), "zu-rebuild-", ErrorKind::Io};
  TempCleanupGuard guard{file.path()};
};

// Reads the incoming members into `members`, as stream file 1: the input
// tree written as a tar stream into `spool`.
void read_incoming(const RebuildRequest& request, const Spool& old_stream, const Spool& spool,
                   MemberList& members) {
  TarStreamOptions options;
  options.exclude = request.options.exclude;
  options.dedupe = true;
  options.collect_inventory = false;
  options.verbose = false;
  options.xattrs = false;
  // Neither spool is archived should the temporary directory lie inside
  // the input.
  options.own_files = regular_file_ids({old_stream.file.fd(), spool.file.fd()});
  const std::vector<TarRoot> roots{TarRoot{request.input, root_member_name(request.input)}};
  if (request.options.progress) request.options.progress->start(estimate_stream_size(RootList(roots), options.exclude));
  FdSink file(spool.file.fd());
  ObservedSink sink(file, request.options.progress);
  TarStreamResult written = write_tar_stream(roots, sink, options);
  members.read(spool.file.fd(), 1);
  members.mark_copies(1, written.copies);
}

}  // namespace

RebuildResult rebuild_archive(const RebuildRequest& request) {
  // The old archive's verified manifest and tar stream.
  Spool old_stream;
  TarSink old_sink = TarSink::spool(old_stream.file.fd());
  old_sink.progress = request.options.progress;
  const ZuManifest old_manifest =
      restore_archive(request.archive, old_sink, request.trust, PlainTarInput::Refused).manifest;
  MemberList members;
  members.read(old_stream.file.fd(), 0);
  members.mark_copies(0, old_manifest.copies);
  Spool new_stream;
  read_incoming(request, old_stream, new_stream, members);
  const std::array<int, 2> sources = {old_stream.file.fd(), new_stream.file.fd()};
  members.merge(1, request.update, sources);

  // The archive keeps its protection mode: parity when it has groups,
  // the duplicate backup otherwise.
  PackOptions options = request.options;
  options.parity = old_manifest.groups.has_value();
  options.compact = old_manifest.compact && options.parity;
  // So is the geometry of its groups.
  if (old_manifest.groups && !old_manifest.groups->empty()) {
    const GroupMeta& first = old_manifest.groups->front();
    if (first.data_shards >= 1 && first.parity_shards >= 1 && first.data_shards + first.parity_shards <= 256) {
      options.data_shards = first.data_shards;
      options.parity_shards = first.parity_shards;
    }
  }
  // A recovery record is kept, at the same amount.
  if (old_manifest.recovery && old_manifest.recovery->percent >= 1 && old_manifest.recovery->percent <= 100) {
    options.recovery_percent = static_cast<unsigned>(old_manifest.recovery->percent);
  }
  options.roots.reset();
  options.deleted.clear();

  // The old groups whose shards may be taken again, when the new stream
  // repeats their bytes: from the first on, each with all its shards
  // stored as plain runs in the file and the geometry the rebuild keeps.
  // Every shard is checked against the verified digest list when taken.
  UniqueFd archive_fd;
  ReusableGroups reuse;
  reuse.old_stream_fd = old_stream.file.fd();
  if (options.parity && old_manifest.groups) {
    archive_fd.reset(::open(request.archive.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (archive_fd.valid() && ::fstat(archive_fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      CollectedMembers found;
      try {
        found = collect_members(archive_fd.get(), static_cast<uint64_t>(st.st_size));
      } catch (const CoreError&) {
        // Nothing to take again: every group is encoded afresh.
      }
      std::map<std::pair<uint64_t, uint64_t>, ShardLocation> at;
      for (const GroupedMember& g : found.grouped) {
        if (!g.bytes) at.emplace(std::make_pair(g.at.group, g.at.shard), g.at);
      }
      const std::vector<GroupMeta>& groups = *old_manifest.groups;
      uint64_t next = 0;
      for (size_t i = 0; i < groups.size(); ++i) {
        const GroupMeta& g = groups[i];
        // An empty group is no encoding of anything to take over.
        if (g.offset != next || g.uncompressed_len == 0 || g.uncompressed_len > UINT64_MAX - g.offset ||
            g.data_shards != options.data_shards || g.parity_shards != options.parity_shards ||
            g.shard_count != g.data_shards + g.parity_shards || g.shard_offset > old_manifest.hashes.size() ||
            g.shard_count > old_manifest.hashes.size() - g.shard_offset) {
          break;
        }
        ReusedGroup r;
        r.fd = archive_fd.get();
        r.compressed_len = g.compressed_len;
        r.shard_size = g.shard_size;
        r.digests = std::span<const std::string>(old_manifest.hashes).subspan(g.shard_offset, g.shard_count);
        for (uint64_t s = 0; s < g.shard_count; ++s) {
          auto it = at.find({i, s});
          if (it == at.end()) break;
          r.shards.emplace_back(it->second.offset, it->second.size);
        }
        if (r.shards.size() != g.shard_count) break;
        next = g.offset + g.uncompressed_len;
        reuse.ranges.push_back({g.offset, next});
        reuse.groups.push_back(std::move(r));
      }
      // A last group short of a full run of small members is encoded again
      // with what follows it, so that small members added one append at a
      // time still share groups.
      if (reuse.ranges.size() == groups.size() &&
          reuse.ranges.back().end - reuse.ranges.back().start < kSmallRangeBudget) {
        reuse.ranges.pop_back();
        reuse.groups.pop_back();
      }
    }
  }
  PackResult packed = write_tar_container_of(
      [&](ByteSink& sink, const std::function<void(const InventoryEntry&)>& on_entry, const FileIds&) {
        // At most the two streams merged.
        if (options.progress) {
          options.progress->start(file_size_of(old_stream.file.fd()) + file_size_of(new_stream.file.fd()));
        }
        MemberList::Written written = members.write(sources, sink, on_entry);
        sink.flush();
        return ProducedStream{written.size, std::move(written.copies)};
      },
      request.archive, options, request.signer, &reuse);
  return RebuildResult{std::move(packed.manifest), packed.tar_bytes, packed.reused_groups};
}

}  // namespace zu
