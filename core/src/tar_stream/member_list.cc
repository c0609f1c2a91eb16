// Member lists for the rebuilds: read, merge by name, write back.

#include "tar_stream/member_list.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_map>
#include <utility>

#include "zu/byte_sink.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/limits.h"
#include "zu/tar_reader.h"

// The reader keeps its own name for the ceiling until it is converted.

namespace zu {
namespace {

bool is_hard_link(const MemberItem& item) { return get_type(item.header) == kTarTypeHardLink; }

uint64_t stored_mtime(const MemberItem& item) { return get_numeric(item.header, kTarMtime).value_or(0); }

// For every member of one list (in that list's own order), the index of the
// member whose content it extracts to: itself for a file, the file a hard
// link reaches (through further links) for a link, nothing for other types
// and for links whose target is missing or is no file.
std::vector<std::optional<size_t>> content_sources(const std::vector<MemberItem>& items) {
  std::vector<std::optional<size_t>> source(items.size());
  std::unordered_map<std::string, size_t> latest;  // name -> last member so named
  for (size_t i = 0; i < items.size(); ++i) {
    const MemberItem& item = items[i];
    if (is_hard_link(item)) {
      if (item.link_name) {
        auto it = latest.find(*item.link_name);
        if (it != latest.end()) source[i] = source[it->second];
      }
    } else if (type_holds_file_content(get_type(item.header))) {
      source[i] = i;
    }
    latest[item.name] = i;
  }
  return source;
}

// An item for `member`, its content not yet attached.
MemberItem item_of(const TarMember& member) {
  MemberItem item;
  item.name = member.path;
  item.header = member.header;
  // Hard-link targets are member names and follow the names' text form;
  // symbolic-link targets are kept byte for byte.
  if (member.type == kTarTypeHardLink) {
    item.link_name = member.link_name;
  } else if (member.type == kTarTypeSymlink) {
    item.link_name = member.raw_link_name;
  }
  return item;
}

}  // namespace

std::vector<MemberItem> read_member_items(std::span<const uint8_t> stream) {
  std::vector<MemberItem> items;
  TarReader reader(stream);
  uint64_t total = 0;
  while (std::optional<TarMember> member = reader.next()) {
    MemberItem item = item_of(*member);
    item.data = reader.read_content(kRestoreCeiling - std::min(total, kRestoreCeiling));
    total += item.data.size();
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<MemberItem> read_member_refs(int fd, size_t source) {
  std::vector<MemberItem> items;
  if (::lseek(fd, 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);
  TarReader reader(fd);
  uint64_t total = 0;
  while (std::optional<TarMember> member = reader.next()) {
    MemberItem item = item_of(*member);
    if (member->real_size > kRestoreCeiling - std::min(total, kRestoreCeiling)) {
      throw CoreError::invalid_data("member content exceeds size limit");
    }
    total += member->real_size;
    // Where the content lies is kept as this pass found it: a member read
    // again on its own would miss the global records before it.
    ContentRef ref;
    ref.source = source;
    ref.size = member->real_size;
    ref.data = member->data_offset + member->sparse_map_size;
    ref.sparse = member->sparse;
    if (member->sparse) ref.regions = member->sparse_map;
    item.ref = std::move(ref);
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<MemberItem> merge_member_items(std::vector<MemberItem> base,
                                           std::vector<MemberItem> incoming, bool update) {
  // Members are referred to by id: base members 0..B-1, incoming B.. .
  const size_t base_count = base.size();
  auto item = [&](size_t id) -> MemberItem& {
    return id < base_count ? base[id] : incoming[id - base_count];
  };
  std::vector<std::optional<size_t>> source = content_sources(base);
  for (std::optional<size_t> s : content_sources(incoming)) {
    source.push_back(s ? std::optional<size_t>(*s + base_count) : std::nullopt);
  }

  // The merged order. A name is looked up at its first place in the list.
  std::vector<size_t> order(base_count);
  std::unordered_map<std::string, size_t> place;
  for (size_t i = 0; i < base_count; ++i) {
    order[i] = i;
    place.emplace(base[i].name, i);
  }
  for (size_t j = 0; j < incoming.size(); ++j) {
    const size_t id = base_count + j;
    auto [it, added] = place.emplace(incoming[j].name, order.size());
    if (added) {
      order.push_back(id);
    } else if (!update || stored_mtime(incoming[j]) > stored_mtime(item(order[it->second]))) {
      order[it->second] = id;
    }
  }

  // A hard link extracts against whatever the merged stream has put under
  // its target name by then; where that is not the content it stood for, it
  // carries that content itself. Copies are made before anything is moved.
  std::unordered_map<std::string, std::optional<size_t>> content_at;  // name -> source id
  std::vector<std::pair<size_t, size_t>> materialise;                 // (link id, source id)
  for (size_t id : order) {
    const MemberItem& m = item(id);
    if (is_hard_link(m) && source[id] && m.link_name) {
      auto it = content_at.find(*m.link_name);
      if (it == content_at.end() || it->second != source[id]) materialise.emplace_back(id, *source[id]);
    }
    content_at[m.name] = source[id];
  }
  for (auto [link_id, source_id] : materialise) {
    MemberItem& link = item(link_id);
    link.data = item(source_id).data;
    link.ref = item(source_id).ref;
    link.link_name.reset();
    set_raw_text(link.header, kTarLinkname, "");
    set_type(link.header, kTarTypeRegular);
  }

  std::vector<MemberItem> merged;
  merged.reserve(order.size());
  for (size_t id : order) merged.push_back(std::move(item(id)));
  return merged;
}

namespace {

// Streams the expanded content `ref` names into `sink`.
void copy_content(const ContentRef& ref, std::span<const int> sources, ByteSink& sink) {
  if (ref.source >= sources.size()) throw CoreError::invalid_data("member content without its stream");
  const int fd = sources[ref.source];
  std::vector<uint8_t> piece(1 << 20);
  uint64_t stored = ref.data;  // the next stored byte
  uint64_t done = 0;           // content bytes written
  auto copy = [&](uint64_t length) {
    while (length > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length, piece.size()));
      if (pread_full(fd, piece.data(), n, stored) != n) throw CoreError::invalid_data("member vanished from its stream");
      sink.write(piece.data(), n);
      stored += n;
      done += n;
      length -= n;
    }
  };
  auto zeros = [&](uint64_t length) {
    std::fill(piece.begin(), piece.end(), 0);
    while (length > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length, piece.size()));
      sink.write(piece.data(), n);
      done += n;
      length -= n;
    }
  };
  if (!ref.sparse) {
    copy(ref.size);
    return;
  }
  for (const SparseRegion& r : ref.regions) {
    if (r.offset < done || r.end() > ref.size) throw CoreError::invalid_data("member content changed size");
    zeros(r.offset - done);
    copy(r.length);
  }
  zeros(ref.size - done);
}

}  // namespace

StreamedMembers write_member_items(const std::vector<MemberItem>& items, std::span<const int> sources,
                                   ByteSink& sink, const std::function<void(const InventoryEntry&)>& on_entry) {
  StreamedMembers out;
  for (const MemberItem& item : items) {
    const uint64_t offset = out.size;
    TarBlock h = item.header;
    if (get_type(h) == kTarTypeGnuSparse) set_type(h, kTarTypeRegular);
    if (item.link_name &&
        (get_type(h) == kTarTypeHardLink || get_type(h) == kTarTypeSymlink)) {
      out.size += put_member_link_name(sink, h, *item.link_name);
    }
    const uint64_t size = item.ref ? item.ref->size : item.data.size();
    if (item.ref) {
      out.size += write_named_member_header(sink, h, item.name, size);
      copy_content(*item.ref, sources, sink);
      write_padding(sink, size);
      out.size += up512(size);
    } else {
      out.size += write_named_member(sink, h, item.name, item.data);
    }
    if (item.copy && get_type(h) == kTarTypeHardLink) out.copies.push_back(item.name);

    InventoryEntry entry;
    entry.path = item.name;
    entry.size = size;
    const std::optional<uint64_t> mode = get_numeric(h, kTarMode);
    entry.mode = mode && *mode <= std::numeric_limits<uint32_t>::max()
                     ? static_cast<uint32_t>(*mode)
                     : 0644;
    // Times past the signed range come only from damaged or unusual headers;
    // they are recorded as unknown rather than failing the rebuild.
    const std::optional<uint64_t> mtime = get_numeric(h, kTarMtime);
    entry.modified_unix = mtime && *mtime <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                              ? static_cast<int64_t>(*mtime)
                              : 0;
    entry.tar_offset = offset;
    entry.tar_span = out.size - offset;
    if (on_entry) on_entry(entry);
  }
  write_end_of_archive(sink);
  out.size += 2 * kTarBlockSize;
  return out;
}

WrittenMembers write_member_items(const std::vector<MemberItem>& items) {
  WrittenMembers out;
  VectorSink sink(out.stream);
  out.inventory.reserve(items.size());
  StreamedMembers written =
      write_member_items(items, {}, sink, [&](const InventoryEntry& e) { out.inventory.push_back(e); });
  out.copies = std::move(written.copies);
  return out;
}

}  // namespace zu
