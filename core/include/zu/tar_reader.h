// Reading tar streams: ustar, GNU and PAX members one after another, with the
// extension records (GNU long names, PAX records, GNU sparse maps) applied to
// the member they describe and never reported as members of their own.
//
// A TarReader works over bytes in memory (a view, nothing is copied) or over
// an open file descriptor read front to back; data the caller does not ask
// for is skipped, not read into memory. Malformed input throws a CoreError of
// kind InvalidData (or Io for a failing descriptor); the reader never
// allocates more than the bytes it has actually read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zu/limits.h"
#include "zu/tar_header.h"
#include "zu/utf8.h"  // utf8_lossy, used on every name read

namespace zu {

class ByteSource;  // tar_stream/byte_source.h
class PieceFeed;   // tar_stream/byte_source.h

// One member as the reader resolves it.
struct TarMember {
  uint64_t start_offset = 0;   // first block of the member, extension records included
  uint64_t header_offset = 0;  // the member's own header block
  TarBlock header{};           // that block, as read

  std::string raw_path;  // the resolved name's bytes (PAX path > GNU long name > header)
  std::string path;      // raw_path as UTF-8 text, invalid sequences replaced by U+FFFD
  std::optional<std::string> raw_link_name;  // absent when no link name is stored
  std::optional<std::string> link_name;      // raw_link_name as UTF-8 text

  char type = '0';  // the header's type flag byte
  // Header fields, PAX records applied; absent when they cannot be read.
  std::optional<uint32_t> mode;
  std::optional<uint64_t> uid;
  std::optional<uint64_t> gid;
  std::optional<int64_t> mtime;  // whole seconds since 1970
  std::optional<uint64_t> dev_major;
  std::optional<uint64_t> dev_minor;

  uint64_t size = 0;         // stored data bytes after the header (header or PAX size)
  uint64_t data_offset = 0;  // first stored data byte
  uint64_t end_offset = 0;   // just past the padded data: where the next member begins

  // "SCHILY.xattr." PAX records: (attribute name, raw value), in record order.
  std::vector<std::pair<std::string, std::string>> xattrs;

  // Sparse members (GNU "S" or the PAX GNU.sparse forms): the data regions
  // in ascending order, without zero-length regions. The stored data is the
  // regions' bytes in order, preceded by `sparse_map_size` bytes holding the
  // map itself in the PAX 1.0 form.
  bool sparse = false;
  std::vector<SparseRegion> sparse_map;
  uint64_t sparse_map_size = 0;
  uint64_t real_size = 0;  // expanded content size; equals `size` for other members

  bool is_directory() const { return type == kTarTypeDirectory; }
};

// Reads one tar stream member by member. Offsets are counted from the start
// of the view, or from the descriptor's position when the reader was made.
class TarReader {
 public:
  explicit TarReader(std::span<const uint8_t> stream);
  // Reads `fd` from its current position: with positional reads when it is
  // a regular file (its own position is left alone), sequentially otherwise,
  // reading ahead of what is asked. The descriptor stays owned by the caller
  // and must outlive the reader.
  explicit TarReader(int fd);
  // Reads `length` bytes of the regular file `fd` from offset `start` as the
  // stream; member offsets count from `start`.
  TarReader(int fd, uint64_t start, uint64_t length);
  // Reads the pieces a feed hands over (tar_stream/byte_source.h). The feed
  // stays owned by the caller and must outlive the reader.
  explicit TarReader(PieceFeed& feed);

  ~TarReader();

  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next member, or nothing at the end of the archive: a zero block, or
  // the stream ending where a header would begin. Unread data of the previous
  // member is skipped.
  std::optional<TarMember> next();

  // Stored data of the current member, read sequentially (raw: the PAX 1.0
  // sparse map included). Returns fewer than `n` bytes only at its end.
  size_t read_data(void* buf, size_t n);
  // The rest of the current member's stored data.
  std::vector<uint8_t> read_data();
  // The whole stored data of the current member as a view into the stream.
  // Only for readers over memory; independent of read_data's position.
  std::span<const uint8_t> data_view() const;

  // The current member's expanded content read sequentially: the stored data
  // for ordinary members; for sparse members the regions at their offsets and
  // zeros in the holes, `real_size` bytes in all. Must not be mixed with
  // read_data on the same member.
  size_t read_expanded(void* buf, size_t n);
  // The rest of the expanded content. Fails with InvalidData when it would
  // exceed `limit` bytes; the buffer only grows as content is produced.
  std::vector<uint8_t> read_content(uint64_t limit = kRestoreCeiling);

  // True for a reader over memory (data_view is available).
  bool in_memory() const;

  // Offset of the next byte the reader will consume.
  uint64_t position() const;

 private:
  void finish_member();

  std::unique_ptr<ByteSource> source_;
  bool done_ = false;

  // PAX global records, applied to every later member.
  std::vector<std::pair<std::string, std::string>> globals_;

  // The current member.
  bool have_member_ = false;
  TarMember cur_;
  uint64_t data_read_ = 0;           // stored bytes consumed, map bytes included
  std::vector<uint8_t> map_prefix_;  // PAX 1.0 map bytes already taken from a descriptor
  uint64_t content_pos_ = 0;         // expanded bytes delivered
  size_t region_index_ = 0;
};

}  // namespace zu
