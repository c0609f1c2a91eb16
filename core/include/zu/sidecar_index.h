// The sidecar index of a tar file: for every member, where its header and
// data lie in the file, how many bytes it spans, and its size, mode,
// modification time, type and link target, so that another program can seek
// straight to a member. It describes any uncompressed tar file, not only
// archives of this system.
//
// File form (JSON, the shared indented layout):
//   { "version": 1, "entries": [ { "path", "header_offset", "data_offset",
//     "span", "size", "mode", "mtime", "entry_type", "link_name"? }, ... ] }
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zu {

enum class IndexEntryType { File, Directory, Symlink, Hardlink, Other };

// "File", "Directory", "Symlink", "Hardlink" or "Other".
const char* index_entry_type_name(IndexEntryType type);

// The type of a tar type flag: "0", NUL and "7" are files; devices, FIFOs,
// GNU sparse members and unknown flags are Other.
IndexEntryType index_entry_type(char tar_type);

struct IndexEntry {
  std::string path;            // as the tar reader resolves it, valid UTF-8
  uint64_t header_offset = 0;  // the member's own header, after any extension records
  uint64_t data_offset = 0;    // header_offset + 512
  uint64_t span = 0;           // header block plus the data padded to 512 bytes
  uint64_t size = 0;           // the header's size field; 0 when unreadable
  uint32_t mode = 0;           // the header's mode field; 0 when unreadable
  uint64_t mtime = 0;          // the header's mtime field; 0 when unreadable or negative
  IndexEntryType entry_type = IndexEntryType::Other;
  std::optional<std::string> link_name;  // only for hard and symbolic links that have one

  bool operator==(const IndexEntry&) const = default;
};

struct SidecarIndex {
  uint64_t version = 1;
  std::vector<IndexEntry> entries;  // tar order

  bool operator==(const SidecarIndex&) const = default;
};

// Reads the plain tar stream on `fd` from its current position to the end
// of the archive and indexes every member. Offsets count from that position.
// Throws the tar reader's CoreError for malformed or truncated input.
SidecarIndex build_sidecar_index(int fd);

// The index as JSON text, no final line feed.
std::string sidecar_index_json(const SidecarIndex& index);

// Where `zu index` puts the index of `tar` when no output is given: the tar
// path with ".idx" after its extension, or as its extension when it has
// none (a.tar -> a.tar.idx, a -> a.idx).
std::filesystem::path default_index_path(const std::filesystem::path& tar);

}  // namespace zu
