// The rebuild of `append` and `update`. This is the one place where the tar
// stream layer calls up into the container engine: its readers restore the
// old stream and its writer stores the merged one.

#include "zu/rebuild.h"

#include <fcntl.h>

#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zu/container.h"
#include "zu/byte_sink.h"
#include "zu/extract.h"
#include "zu/file_util.h"
#include "tar_stream/member_list.h"
#include "zu/tar_writer.h"

namespace zu {
namespace {

// The old archive's verified manifest and tar stream.
RestoreResult restore_old_archive(const RebuildRequest& request, std::vector<uint8_t>& stream) {
  return restore_archive(request.archive, TarSink::capture(stream), request.trust,
                         PlainTarInput::Refused);
}

// Marks the hard links among `items` that the list names as copies.
void mark_copies(std::vector<MemberItem>& items, const std::vector<std::string>& copies) {
  if (copies.empty()) return;
  const std::unordered_set<std::string> names(copies.begin(), copies.end());
  for (MemberItem& item : items)
    item.copy = get_type(item.header) == kTarTypeHardLink && names.count(item.name) != 0;
}

std::vector<MemberItem> incoming_members(const RebuildRequest& request) {
  TarStreamOptions options;
  options.exclude = request.options.exclude;
  options.dedupe = true;
  options.collect_inventory = false;
  options.verbose = false;
  options.xattrs = false;
  std::vector<uint8_t> stream;
  VectorSink sink(stream);
  TarStreamResult written =
      write_tar_stream({TarRoot{request.input, root_member_name(request.input)}}, sink, options);
  std::vector<MemberItem> items = read_member_items(stream);
  mark_copies(items, written.copies);
  return items;
}

}  // namespace

RebuildResult rebuild_archive(const RebuildRequest& request) {
  std::vector<MemberItem> base;
  ZuManifest old_manifest;
  {
    std::vector<uint8_t> stream;
    old_manifest = restore_old_archive(request, stream).manifest;
    base = read_member_items(stream);
    mark_copies(base, old_manifest.copies);
  }
  std::vector<MemberItem> merged =
      merge_member_items(std::move(base), incoming_members(request), request.update);
  WrittenMembers written = write_member_items(merged);
  merged.clear();
  merged.shrink_to_fit();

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
  options.copies = std::move(written.copies);
  PackResult packed = write_tar_container_from_stream(written.stream, written.inventory,
                                                      request.archive, options, request.signer);
  return RebuildResult{std::move(packed.manifest), packed.tar_bytes};
}

}  // namespace zu
