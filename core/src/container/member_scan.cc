#include "container/member_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>

#include "container/container_names.h"
#include "container/stripe_sums.h"
#include "tar_stream/compressed_input.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/tar_header.h"
#include "zu/limits.h"
#include "zu/tar_reader.h"

namespace zu {
namespace {

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Takes `member` (its offsets counted from `base`) into `found` when it is
// one of the container's own; `reader` stands at its data. A member cut
// short by the end of the file (`size` bytes) is noted, and only a backup
// is kept in part.
void take_member(CollectedMembers& found, TarReader& reader, const TarMember& member,
                 uint64_t base, uint64_t size) {
  const std::string& name = member.path;
  if (!is_own_member_name(name)) return;
  found.any_own_member = true;
  const uint64_t header = base + member.header_offset;
  const uint64_t data_offset = base + reader.position();
  const bool complete = data_offset <= size && member.size <= size - data_offset;
  auto cut_short = [&] {
    found.damage.push_back({header, size - std::min(size, header), name, std::nullopt,
                            std::nullopt, "cut short by the end of the file"});
  };
  if (name == kManifestMember) {
    if (!complete) return cut_short();
    found.manifests.push_back({header, base + member.end_offset, as_text(reader.read_data())});
  } else if (name == kBackupMember) {
    // Only its place is noted (the last one met counts), unless its data is
    // stored sparse: it is read when a restore needs it whole.
    found.backup_offset = data_offset;
    found.backup_size = complete ? member.size : size - std::min(size, data_offset);
    found.backup_seen = true;
    found.backup.reset();
    if (complete && member.sparse) found.backup = reader.read_data();
    if (!complete) cut_short();
  } else if (name == kStripeSumsMember) {
    if (!complete) return cut_short();
    found.stripe_sums.emplace(data_offset, member.size);
  } else if (auto grouped = parse_grouped_shard_name(name)) {
    if (!complete) return cut_short();
    GroupedMember g{{grouped->group, grouped->index, data_offset, member.size}, {}};
    if (member.sparse) g.bytes = reader.read_data();
    found.grouped.push_back(std::move(g));
  } else if (auto flat = parse_flat_shard_name(name)) {
    if (!complete) return cut_short();
    found.flat.push_back({*flat, reader.read_data()});
  }
}

// The reading pass: the archive as the tar stream it should be. Throws the
// reader's error at the first damage.
CollectedMembers collect_in_order(int fd, uint64_t size) {
  CollectedMembers found;
  TarReader reader(fd);
  while (std::optional<TarMember> member = reader.next()) {
    const uint64_t data_offset = reader.position();
    if (data_offset > size || member->size > size - data_offset) {
      throw CoreError::invalid_data("archive truncated");
    }
    take_member(found, reader, *member, 0, size);
  }
  return found;
}

// What may follow the last member: the end blocks, and padding to a tar
// record of 20 blocks.
constexpr uint64_t kEndSlack = 20 * kTarBlockSize;

bool is_zero(const TarBlock& block) {
  return std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; });
}

// A header read in its own block: no extension records or sparse map
// blocks run on from it.
bool stands_alone(const TarBlock& block) {
  switch (get_type(block)) {
    case kTarTypePax:
    case kTarTypePaxSolaris:
    case kTarTypePaxGlobal:
    case kTarTypeGnuLongName:
    case kTarTypeGnuLongLink:
    case kTarTypeGnuSparse:
      return false;
    default:
      return true;
  }
}

// The resynchronising pass from `pos`. Zero blocks are passed over like
// damage but not noted: they are the end blocks, or padding after them.
CollectedMembers collect_resynchronising(int fd, uint64_t size, uint64_t pos = 0) {
  CollectedMembers found;
  found.resynchronised = true;
  std::optional<uint64_t> bad_from;
  auto close_bad = [&](uint64_t end) {
    if (!bad_from) return;
    found.damage.push_back({*bad_from, end - *bad_from, "", std::nullopt, std::nullopt,
                            "unreadable tar header"});
    bad_from.reset();
  };
  // A probe that does not move the scan past what it read (a header that
  // only looked valid) may still have read far: extension records and
  // sparse map blocks run on from block to block, and a file made of them
  // would be read again from each of its blocks. What such probes read is
  // bounded by the file's size altogether; past that, only headers that
  // stand alone are probed.
  uint64_t probe_budget = size;
  TarBlock block{};
  while (pos < size && size - pos >= kTarBlockSize) {
    if (pread_full(fd, block.data(), block.size(), pos) != block.size()) break;
    if (is_zero(block)) {
      close_bad(pos);
      pos += kTarBlockSize;
      continue;
    }
    uint64_t next = 0;
    if (checksum_valid(block) && (probe_budget > 0 || stands_alone(block))) {
      std::optional<TarReader> reader;
      try {
        if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) throw CoreError::io_errno(errno);
        reader.emplace(fd);
        if (std::optional<TarMember> member = reader->next()) {
          take_member(found, *reader, *member, pos, size);
          // A size that runs past the end of the file is not trusted to
          // skip by: the scan goes on inside it.
          if (member->end_offset <= size - pos) next = pos + member->end_offset;
        }
      } catch (const CoreError&) {
        next = 0;  // a header that only looked valid
      }
      if (next <= pos && reader) probe_budget -= std::min(probe_budget, reader->position());
    }
    if (next > pos) {
      close_bad(pos);
      pos = next;
    } else {
      if (!bad_from) bad_from = pos;
      pos += kTarBlockSize;
    }
  }
  close_bad(std::min(pos, size));
  // Of the manifests found, only the writer's two places count: the first
  // member, and the last one before the end blocks (a tar record's worth of
  // padding allowed). One met elsewhere lies in a member whose header was
  // lost (an archive stored in the tree, say), and is not this one's.
  std::erase_if(found.manifests, [&](const ManifestCopy& copy) {
    return copy.header_offset != 0 && copy.end_offset + kEndSlack < size;
  });
  if (found.manifests.size() > 2) {
    found.manifests.erase(found.manifests.begin() + 1, found.manifests.end() - 1);
  }
  if (pos < size) {
    found.damage.push_back({pos, size - pos, "", std::nullopt, std::nullopt,
                            "partial block at the end of the file"});
  }
  return found;
}

bool starts_with_tar_header(int fd) {
  TarBlock block{};
  return pread_full(fd, block.data(), block.size(), 0) == block.size() && checksum_valid(block);
}

bool starts_compressed(int fd) {
  uint8_t head[8] = {};
  const size_t n = pread_full(fd, head, sizeof head, 0);
  return has_compression_magic(std::span<const uint8_t>(head, n));
}

}  // namespace

bool is_compressed_input(int fd) { return !starts_with_tar_header(fd) && starts_compressed(fd); }

CollectedMembers collect_members(int fd, uint64_t size) {
  std::exception_ptr in_order_error;
  try {
    return collect_in_order(fd, size);
  } catch (const CoreError& e) {
    if (e.kind() != ErrorKind::InvalidData && e.kind() != ErrorKind::Io) throw;
    if (is_compressed_input(fd)) {
      throw CoreError::unsupported("not a zu tar");
    }
    in_order_error = std::current_exception();
  }
  CollectedMembers found = collect_resynchronising(fd, size);
  // Readers after this one may read the descriptor in order.
  if (::lseek(fd, 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);
  if (found.manifests.empty()) {
    // Nothing to restore from: a file that is no tar at all is not an
    // archive of this system; a damaged tar reports its damage.
    if (!starts_with_tar_header(fd)) throw CoreError::unsupported("not a zu tar");
    std::rethrow_exception(in_order_error);
  }
  return found;
}

void add_members_after(CollectedMembers& found, int fd, uint64_t size, uint64_t from) {
  if (from >= size) return;
  CollectedMembers after = collect_resynchronising(fd, size, from);
  if (::lseek(fd, 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);
  for (GroupedMember& g : after.grouped) {
    const bool known = std::any_of(found.grouped.begin(), found.grouped.end(),
                                   [&](const GroupedMember& f) { return f.at.offset == g.at.offset; });
    if (!known) found.grouped.push_back(std::move(g));
  }
  if (!found.backup_seen && after.backup_seen) {
    found.backup = std::move(after.backup);
    found.backup_offset = after.backup_offset;
    found.backup_size = after.backup_size;
    found.backup_seen = true;
  }
  if (!found.stripe_sums) found.stripe_sums = after.stripe_sums;
}

void load_backup(CollectedMembers& found, int fd) {
  if (found.backup || !found.backup_seen) return;
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min(found.backup_size, kRestoreCeiling)));
  bytes.resize(pread_full(fd, bytes.data(), bytes.size(), found.backup_offset));
  found.backup = std::move(bytes);
}

void drop_members_inside(CollectedMembers& found, uint64_t start, uint64_t end) {
  auto inside = [&](uint64_t offset) { return offset >= start && offset < end; };
  std::erase_if(found.grouped, [&](const GroupedMember& g) { return inside(g.at.offset); });
  if (found.backup_seen && inside(found.backup_offset)) {
    found.backup.reset();
    found.backup_seen = false;
  }
  if (found.stripe_sums && inside(found.stripe_sums->first)) found.stripe_sums.reset();
}

}  // namespace zu
