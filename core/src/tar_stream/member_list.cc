// Member lists for the rebuilds: read, merge by name, write back.

#include "tar_stream/member_list.h"
#include "tar_stream/read_window.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <limits>
#include <utility>

#include "zu/byte_sink.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/limits.h"
#include "zu/tar_reader.h"

namespace zu {

// The stream files, read through a large window each: a list is mostly
// written in the order it was read, so one read serves many members.
class StreamWindows {
 public:
  explicit StreamWindows(std::span<const int> fds) : fds_(fds), windows_(fds.size(), ReadWindow(size_t{1} << 20)) {}

  // Copies `size` bytes at `at` of stream file `source` into `out`.
  void read(uint8_t source, uint64_t at, uint8_t* out, size_t size) {
    if (source >= fds_.size()) throw CoreError::invalid_data("member content without its stream");
    if (!windows_[source].read(fds_[source], at, out, size)) {
      throw CoreError::invalid_data("member vanished from its stream");
    }
  }
  // The same for reads scattered over the streams (headers met by name),
  // which leave the windows where they are.
  void read_apart(uint8_t source, uint64_t at, uint8_t* out, size_t size) {
    if (source >= fds_.size()) throw CoreError::invalid_data("member content without its stream");
    if (!windows_[source].read_apart(fds_[source], at, out, size)) {
      throw CoreError::invalid_data("member vanished from its stream");
    }
  }

 private:
  std::span<const int> fds_;
  std::vector<ReadWindow> windows_;
};

MemberList::MemberList() : text_(std::make_unique<TextSpool>()) {}

MemberList::~MemberList() = default;

uint64_t MemberList::hash(std::string_view text) const { return hash_(text); }

std::string MemberList::name(size_t i) const {
  const Row& row = rows_[i];
  return text_->read(row.text_at, row.name_len);
}

std::string MemberList::name_apart(size_t i) const {
  const Row& row = rows_[i];
  return text_->read_apart(row.text_at, row.name_len);
}

std::string MemberList::link(const Row& row) const {
  return row.link_len == kNone ? std::string() : text_->read(row.text_at + row.name_len, row.link_len);
}

template <typename RowOf>
void MemberList::sort_by_name(std::vector<uint32_t>& items, RowOf row_of, std::vector<bool>& same_as_before) const {
  std::sort(items.begin(), items.end(), [&](uint32_t a, uint32_t b) {
    const uint64_t ha = rows_[row_of(a)].name_hash;
    const uint64_t hb = rows_[row_of(b)].name_hash;
    return ha < hb || (ha == hb && a < b);
  });
  same_as_before.assign(items.size(), false);
  // Runs of one hash: the members of one name, unless names collide.
  for (size_t k = 0; k < items.size();) {
    size_t end = k + 1;
    const uint64_t h = rows_[row_of(items[k])].name_hash;
    while (end < items.size() && rows_[row_of(items[end])].name_hash == h) ++end;
    if (end - k > 1) {
      // Almost always one name repeated: then the run is in place already.
      // Names whose keyed hashes collide by chance are sorted by name. Two
      // names are held at a time either way.
      bool one_name = true;
      const auto mark = [&] {
        std::string before = name_apart(row_of(items[k]));
        for (size_t i = k + 1; i < end; ++i) {
          std::string current = name_apart(row_of(items[i]));
          same_as_before[i] = current == before;
          one_name = one_name && same_as_before[i];
          before = std::move(current);
        }
      };
      mark();
      if (!one_name) {
        std::sort(items.begin() + static_cast<ptrdiff_t>(k), items.begin() + static_cast<ptrdiff_t>(end),
                  [&](uint32_t a, uint32_t b) {
                    const int c = name_apart(row_of(a)).compare(name_apart(row_of(b)));
                    return c < 0 || (c == 0 && a < b);
                  });
        mark();
      }
    }
    k = end;
  }
}

template <typename RowOf>
std::pair<std::vector<uint32_t>::const_iterator, std::vector<uint32_t>::const_iterator> MemberList::hash_run(
    const std::vector<uint32_t>& items, RowOf row_of, const std::string& target) const {
  const uint64_t h = hash(target);
  auto lo = std::lower_bound(items.begin(), items.end(), h,
                             [&](uint32_t a, uint64_t key) { return rows_[row_of(a)].name_hash < key; });
  auto hi = std::upper_bound(lo, items.end(), h,
                             [&](uint64_t key, uint32_t a) { return key < rows_[row_of(a)].name_hash; });
  return {lo, hi};
}

template <typename RowOf>
uint32_t MemberList::last_named_before(const std::vector<uint32_t>& items, RowOf row_of, const std::string& target,
                                       uint32_t before) const {
  const auto [lo, hi] = hash_run(items, row_of, target);
  // Within the run: by name, then by item.
  auto it = std::lower_bound(lo, hi, before, [&](uint32_t a, uint32_t) {
    const int c = name_apart(row_of(a)).compare(target);
    return c < 0 || (c == 0 && a < before);
  });
  if (it == lo) return kNone;
  const uint32_t found = *(it - 1);
  return name_apart(row_of(found)) == target ? found : kNone;
}

std::optional<uint64_t> MemberList::stored_mtime(const std::string& name, std::span<const int> sources) {
  const auto row_itself = [](uint32_t id) { return id; };
  if (by_name_.size() != rows_.size()) {
    by_name_.resize(rows_.size());
    for (uint32_t i = 0; i < by_name_.size(); ++i) by_name_[i] = i;
    std::vector<bool> same_name;
    sort_by_name(by_name_, row_itself, same_name);
  }
  const uint32_t first = first_named(by_name_, row_itself, name);
  if (first == kNone) return std::nullopt;
  const Row& row = rows_[first];
  if (row.source >= sources.size()) throw CoreError::invalid_data("member header without its stream");
  TarBlock h{};
  if (pread_full(sources[row.source], h.data(), h.size(), row.header_at) != h.size()) {
    throw CoreError::invalid_data("member vanished from its stream");
  }
  return get_numeric(h, kTarMtime).value_or(0);
}

template <typename RowOf>
uint32_t MemberList::first_named(const std::vector<uint32_t>& items, RowOf row_of, const std::string& target) const {
  const auto [lo, hi] = hash_run(items, row_of, target);
  // Within the run: by name, then by item.
  auto it = std::lower_bound(lo, hi, target, [&](uint32_t a, const std::string& key) {
    return name_apart(row_of(a)).compare(key) < 0;
  });
  return it != hi && name_apart(row_of(*it)) == target ? *it : kNone;
}

void MemberList::read(int fd, uint8_t source) {
  if (::lseek(fd, 0, SEEK_SET) < 0) throw CoreError::io_errno(errno);
  TarReader reader(fd);
  read_members(reader, source, 0);
}

uint64_t MemberList::read(int fd, uint8_t source, uint64_t start, uint64_t length) {
  TarReader reader(fd, start, length);
  return read_members(reader, source, start);
}

uint64_t MemberList::read_members(TarReader& reader, uint8_t source, uint64_t base) {
  uint64_t end = 0;
  while (std::optional<TarMember> member = reader.next()) {
    end = member->end_offset;
    if (member->real_size > kRestoreCeiling - std::min(total_, kRestoreCeiling)) {
      throw CoreError::invalid_data("member content exceeds size limit");
    }
    total_ += member->real_size;
    // Hard-link targets are member names and follow the names' text form;
    // symbolic-link targets are kept byte for byte.
    const std::string* target = nullptr;
    if (member->type == kTarTypeHardLink && member->link_name) {
      target = &*member->link_name;
    } else if (member->type == kTarTypeSymlink && member->raw_link_name) {
      target = &*member->raw_link_name;
    }
    const bool has_link = target != nullptr;
    const std::string_view link_text = has_link ? std::string_view(*target) : std::string_view();
    // Where the content lies is kept as this pass found it: a member read
    // again on its own would miss the global records before it.
    const uint64_t data = member->data_offset + member->sparse_map_size;
    if (member->path.size() >= kNone || link_text.size() >= kNone || data < member->header_offset ||
        data - member->header_offset >= kNone || rows_.size() >= kNone - 1 ||
        (member->sparse && sparse_maps_.size() >= kNone - 1) ||
        member->sparse_map.size() > UINT64_MAX / sizeof(SparseRegion)) {
      throw CoreError::invalid_data("tar stream too large to rebuild");
    }
    Row row;
    row.header_at = base + member->header_offset;
    row.size = member->real_size;
    row.text_at = text_->append(member->path, link_text);
    row.name_hash = hash(member->path);
    row.name_len = static_cast<uint32_t>(member->path.size());
    row.link_len = has_link ? static_cast<uint32_t>(link_text.size()) : kNone;
    row.data_after_header = static_cast<uint32_t>(data - member->header_offset);
    if (member->sparse) {
      // The map joins the names on disk: a stream of many sparse members
      // holds maps as large as itself.
      row.sparse = static_cast<uint32_t>(sparse_maps_.size());
      std::string map(member->sparse_map.size() * sizeof(SparseRegion), '\0');
      if (!map.empty()) std::memcpy(map.data(), member->sparse_map.data(), map.size());
      sparse_maps_.push_back({text_->append(map, {}), member->sparse_map.size()});
    }
    row.source = source;
    row.type = member->type;
    order_.push_back(static_cast<uint32_t>(rows_.size()));
    rows_.push_back(row);
  }
  return end;
}

void MemberList::mark_copies(uint8_t source, const std::vector<std::string>& copies) {
  if (copies.empty()) return;
  if (copies.size() > UINT32_MAX) throw CoreError::invalid_data("copy list too long");
  // The list sorted by place: four bytes a name beside the list itself.
  std::vector<uint32_t> sorted(copies.size());
  for (uint32_t k = 0; k < sorted.size(); ++k) sorted[k] = k;
  std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) { return copies[a] < copies[b]; });
  auto listed = [&](const std::string& n) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), n,
                               [&](uint32_t k, const std::string& key) { return copies[k] < key; });
    return it != sorted.end() && copies[*it] == n;
  };
  for (size_t i = 0; i < rows_.size(); ++i) {
    Row& row = rows_[i];
    if (row.source == source) row.copy = row.type == kTarTypeHardLink && listed(name(i));
  }
}

std::vector<std::string> MemberList::copy_names(uint8_t source) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].source == source && rows_[i].copy) out.push_back(name(i));
  }
  return out;
}

TarBlock MemberList::header(const Row& row, StreamWindows& streams) const {
  TarBlock h{};
  streams.read(row.source, row.header_at, h.data(), h.size());
  return h;
}

void MemberList::merge(uint8_t incoming, bool update, std::span<const int> sources) {
  const uint32_t count = static_cast<uint32_t>(rows_.size());
  // Rows are read list after list: the base members first, then the incoming.
  uint32_t base_count = 0;
  while (base_count < count && rows_[base_count].source != incoming) ++base_count;
  for (uint32_t i = base_count; i < count; ++i) {
    if (rows_[i].source != incoming) throw CoreError::invalid_data("incoming members are not the list's last");
  }
  std::vector<uint32_t>().swap(order_);  // every row in turn, until the merged order replaces it
  std::vector<uint32_t>().swap(by_name_);

  // Every row, by name and then by place: the members of one name together,
  // each list's in its order.
  const auto row_itself = [](uint32_t id) { return id; };
  std::vector<uint32_t> by_name(count);
  for (uint32_t i = 0; i < count; ++i) by_name[i] = i;
  std::vector<bool> same_name;
  sort_by_name(by_name, row_itself, same_name);

  // For every row, the row whose content it extracts to within its own
  // list: itself for a file, the file a hard link reaches (through further
  // links) for a link, nothing for other types and for links whose target
  // is missing or is no file.
  std::vector<uint32_t> content(count, kNone);
  for (uint32_t i = 0; i < count; ++i) {
    const Row& row = rows_[i];
    if (row.type == kTarTypeHardLink) {
      if (row.link_len != kNone) {
        const uint32_t target = last_named_before(by_name, row_itself, link(row), i);
        if (target != kNone && target >= (i < base_count ? 0 : base_count)) content[i] = content[target];
      }
    } else if (type_holds_file_content(row.type)) {
      content[i] = i;
    }
  }

  // The merged order. A name's place is that of its first member; the
  // incoming members of the name take it in turn.
  StreamWindows streams(sources);
  auto stored_mtime = [&](uint32_t id) {
    TarBlock h{};
    streams.read_apart(rows_[id].source, rows_[id].header_at, h.data(), h.size());
    return get_numeric(h, kTarMtime).value_or(0);
  };
  std::vector<uint32_t> holder(count, kNone);  // for the first row of each name
  for (size_t g = 0; g < by_name.size();) {
    const uint32_t first = by_name[g];
    uint32_t held = first;
    size_t e = g + 1;
    for (; e < by_name.size() && same_name[e]; ++e) {
      const uint32_t id = by_name[e];
      if (id < base_count) continue;  // a base name repeated keeps its own place
      if (!update || stored_mtime(id) > stored_mtime(held)) held = id;
    }
    holder[first] = held;
    g = e;
  }
  std::vector<uint32_t> order;
  order.reserve(count);
  for (uint32_t i = 0; i < base_count; ++i) order.push_back(holder[i] != kNone ? holder[i] : i);
  for (uint32_t j = base_count; j < count; ++j) {
    if (holder[j] != kNone) order.push_back(holder[j]);
  }
  std::vector<uint32_t>().swap(holder);

  // A hard link extracts against whatever the merged stream has put under
  // its target name by then; where that is not the content it stood for, it
  // carries that content itself. Every decision is taken on the contents
  // as read, before any link is changed.
  const uint32_t merged = static_cast<uint32_t>(order.size());
  std::vector<uint32_t>& by_place = by_name;  // now places in the merged order
  by_place.resize(merged);
  for (uint32_t p = 0; p < merged; ++p) by_place[p] = p;
  const auto row_at = [&](uint32_t p) { return order[p]; };
  sort_by_name(by_place, row_at, same_name);
  std::vector<std::pair<uint32_t, uint32_t>> carry;  // (link row, content row)
  for (uint32_t p = 0; p < merged; ++p) {
    const uint32_t id = order[p];
    const Row& row = rows_[id];
    if (row.type != kTarTypeHardLink || content[id] == kNone || row.link_len == kNone) continue;
    const uint32_t before = last_named_before(by_place, row_at, link(row), p);
    if (before == kNone || content[order[before]] != content[id]) carry.emplace_back(id, content[id]);
  }
  base_count_ = base_count;
  base_kept_ = order.size() >= base_count;
  for (uint32_t i = 0; i < base_count && base_kept_; ++i) base_kept_ = order[i] == i;
  for (auto [link_row, content_row] : carry) {
    if (link_row < base_count) base_kept_ = false;
    Row& row = rows_[link_row];
    row.content = content_row;
    row.type = kTarTypeRegular;
    row.link_len = kNone;
  }
  order_ = std::move(order);
}

void MemberList::copy_content(const Row& row, StreamWindows& streams, ByteSink& sink) const {
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(row.size, 1 << 20)));
  uint64_t stored = row.header_at + row.data_after_header;  // the next stored byte
  uint64_t done = 0;                                        // content bytes written
  auto copy = [&](uint64_t length) {
    while (length > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length, piece.size()));
      streams.read(row.source, stored, piece.data(), n);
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
  if (row.sparse == kNone) {
    copy(row.size);
    return;
  }
  const SparseMap& where = sparse_maps_[row.sparse];
  const std::string map = text_->read(where.at, static_cast<size_t>(where.count * sizeof(SparseRegion)));
  std::vector<SparseRegion> regions(static_cast<size_t>(where.count));
  if (!map.empty()) std::memcpy(regions.data(), map.data(), map.size());
  for (const SparseRegion& r : regions) {
    if (r.offset < done || r.end() > row.size) throw CoreError::invalid_data("member content changed size");
    zeros(r.offset - done);
    copy(r.length);
  }
  zeros(row.size - done);
}

MemberList::Written MemberList::write(std::span<const int> sources, ByteSink& sink,
                                      const std::function<void(const InventoryEntry&)>& on_entry, size_t first,
                                      uint64_t at) const {
  Written out;
  out.size = at;
  StreamWindows streams(sources);
  for (size_t place = first; place < order_.size(); ++place) {
    const uint32_t id = order_[place];
    const Row& row = rows_[id];
    const std::string member_name = name(id);
    const uint64_t offset = out.size;
    TarBlock h = header(row, streams);
    const Row& holds = row.content == kNone ? row : rows_[row.content];
    if (row.content != kNone) {
      // A hard link that carries its content now.
      set_raw_text(h, kTarLinkname, "");
      set_type(h, kTarTypeRegular);
    }
    if (get_type(h) == kTarTypeGnuSparse) set_type(h, kTarTypeRegular);
    if (row.link_len != kNone && (get_type(h) == kTarTypeHardLink || get_type(h) == kTarTypeSymlink)) {
      out.size += put_member_link_name(sink, h, link(row));
    }
    out.size += write_named_member_header(sink, h, member_name, holds.size);
    copy_content(holds, streams, sink);
    write_padding(sink, holds.size);
    out.size += up512(holds.size);
    if (row.copy && get_type(h) == kTarTypeHardLink) out.copies.emplace_back(member_name);

    InventoryEntry entry;
    entry.path = member_name;
    entry.size = holds.size;
    const std::optional<uint64_t> mode = get_numeric(h, kTarMode);
    entry.mode = mode && *mode <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(*mode) : 0644;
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

}  // namespace zu
