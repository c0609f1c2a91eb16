#include "zu/sidecar_index.h"

#include <limits>
#include <span>

#include "zu/json.h"
#include "zu/tar_header.h"
#include "zu/tar_reader.h"

namespace zu {
namespace {

constexpr uint64_t kBlock = kTarBlockSize;

uint64_t header_number(const TarMember& m, TarField field) {
  return get_numeric(m.header, field).value_or(0);
}

IndexEntry entry_of(const TarMember& m) {
  IndexEntry e;
  e.path = m.path;
  e.header_offset = m.header_offset;
  e.data_offset = m.header_offset + kBlock;
  // The reader has checked that the padded data fits in 64 bits. The span
  // follows the stored size the reader resolved (a PAX size record wins over
  // the header), so that it always covers the member's data.
  e.span = (m.size + kBlock - 1) / kBlock * kBlock + kBlock;
  e.size = header_number(m, kTarSize);
  uint64_t mode = header_number(m, kTarMode);
  e.mode = mode <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(mode) : 0;
  e.mtime = header_number(m, kTarMtime);  // negative base-256 values read as 0
  e.entry_type = index_entry_type(m.type);
  if (e.entry_type == IndexEntryType::Symlink || e.entry_type == IndexEntryType::Hardlink)
    e.link_name = m.link_name;
  return e;
}

}  // namespace

const char* index_entry_type_name(IndexEntryType type) {
  switch (type) {
    case IndexEntryType::File: return "File";
    case IndexEntryType::Directory: return "Directory";
    case IndexEntryType::Symlink: return "Symlink";
    case IndexEntryType::Hardlink: return "Hardlink";
    case IndexEntryType::Other: break;
  }
  return "Other";
}

IndexEntryType index_entry_type(char tar_type) {
  switch (tar_type) {
    case kTarTypeRegular:
    case kTarTypeRegularOld:
    case kTarTypeContiguous: return IndexEntryType::File;
    case kTarTypeDirectory: return IndexEntryType::Directory;
    case kTarTypeSymlink: return IndexEntryType::Symlink;
    case kTarTypeHardLink: return IndexEntryType::Hardlink;
    default: return IndexEntryType::Other;
  }
}

SidecarIndex build_sidecar_index(int fd) {
  SidecarIndex index;
  TarReader reader(fd);
  // The reader skips each member's data itself (by seeking when it can) and
  // reports a member whose data is cut short.
  while (auto member = reader.next()) index.entries.push_back(entry_of(*member));
  return index;
}

std::string sidecar_index_json(const SidecarIndex& index) {
  JsonWriter w;
  w.begin_object();
  w.key("version");
  w.write_uint(index.version);
  w.key("entries");
  w.begin_array();
  for (const IndexEntry& e : index.entries) {
    w.begin_object();
    w.key("path");
    w.write_string(e.path);
    w.key("header_offset");
    w.write_uint(e.header_offset);
    w.key("data_offset");
    w.write_uint(e.data_offset);
    w.key("span");
    w.write_uint(e.span);
    w.key("size");
    w.write_uint(e.size);
    w.key("mode");
    w.write_uint(e.mode);
    w.key("mtime");
    w.write_uint(e.mtime);
    w.key("entry_type");
    w.write_string(index_entry_type_name(e.entry_type));
    if (e.link_name) {
      w.key("link_name");
      w.write_string(*e.link_name);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::filesystem::path default_index_path(const std::filesystem::path& tar) {
  // Appending ".idx" to the file name turns a.tar into a.tar.idx and a into
  // a.idx alike. Trailing slashes do not belong to the file name.
  std::string text = tar.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text + ".idx");
}

}  // namespace zu
