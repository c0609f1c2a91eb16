// select_members: the part of a stream that unpack's filters keep, written
// again as a tar stream of its own. Unpack itself selects as the stream goes
// by (select_stream); this form is for callers that want the stream.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "tar_stream/select_stream.h"
#include "zu/byte_sink.h"
#include "zu/error.h"
#include "zu/extract.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"
#include "zu/tar_writer.h"

namespace zu {
namespace {

using extraction::passes_paths;

// The expanded content of the member whose first block is at `offset`.
std::vector<uint8_t> content_at(std::span<const uint8_t> stream, uint64_t offset, uint64_t limit) {
  TarReader reader(stream.subspan(static_cast<size_t>(offset)));
  if (!reader.next()) throw CoreError::invalid_data("hard link source vanished from the stream");
  return reader.read_content(limit);
}

}  // namespace

SelectedMembers select_members(std::span<const uint8_t> stream, const UnpackOptions& options) {
  SelectedMembers out;
  VectorSink sink(out.stream);
  const std::unordered_set<std::string> copies(options.copies.begin(), options.copies.end());
  // By stored name: where the content that name extracts to is stored (a
  // file member, or the file a chain of hard links leads to), and the new
  // name of members that were selected.
  std::unordered_map<std::string, uint64_t> content_of;
  std::unordered_map<std::string, std::string> selected_as;
  TarReader reader(stream);
  while (auto m = reader.next()) {
    const std::string& stored = m->raw_path;
    std::optional<uint64_t> content;
    if (m->type == kTarTypeHardLink) {
      if (m->raw_link_name) {
        auto it = content_of.find(*m->raw_link_name);
        if (it != content_of.end()) content = it->second;
      }
    } else if (type_holds_file_content(m->type)) {
      content = m->start_offset;
    }
    if (content) content_of.insert_or_assign(stored, *content);
    else content_of.erase(stored);
    selected_as.erase(stored);

    if (!passes_paths(stored, options.paths, options.paths_found.get())) continue;
    if (is_excluded(m->path, options.exclude)) continue;
    auto name = strip_leading_components(stored, options.strip_components);
    if (!name) continue;

    TarBlock h = m->header;
    if (get_type(h) == kTarTypeGnuSparse) set_type(h, kTarTypeRegular);
    std::optional<std::string> link = m->raw_link_name;
    // The selected stream as a whole stays within the restore ceiling, and
    // sparse content is only expanded as far as that allows.
    const uint64_t room = kRestoreCeiling - std::min<uint64_t>(out.stream.size(), kRestoreCeiling);
    std::vector<uint8_t> data;
    if (m->type == kTarTypeHardLink && link) {
      auto target = selected_as.find(*link);
      if (target != selected_as.end()) {
        link = target->second;
      } else if (content) {
        // The link's source was left out: the member carries the content.
        data = content_at(stream, *content, room);
        link.reset();
        set_raw_text(h, kTarLinkname, "");
        set_type(h, kTarTypeRegular);
      } else if (options.strip_components > 0) {
        link = strip_leading_components(*link, options.strip_components);
        if (!link) continue;
      }
    } else {
      data = reader.read_content(room);
    }
    // Link names are stored again in full: the long-link records of the
    // input are not copied.
    if (link && (get_type(h) == kTarTypeHardLink || get_type(h) == kTarTypeSymlink))
      put_member_link_name(sink, h, *link);
    write_named_member(sink, h, *name, data);
    if (get_type(h) == kTarTypeHardLink && copies.count(m->path) != 0) out.copies.push_back(*name);
    selected_as.insert_or_assign(stored, *name);
  }
  write_end_of_archive(sink);
  return out;
}

}  // namespace zu
