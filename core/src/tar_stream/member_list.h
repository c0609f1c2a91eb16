// Tar streams as lists of members, for the rebuilds of `append` and
// `update`: reading spooled streams into one list, merging the incoming
// members into the base members by name, and writing the merged list back
// out as a stream with its inventory.
//
// The list is compact, so that archives of millions of members rebuild in
// little memory whatever their names: a member is a small fixed row. Names
// and link targets go to an unnamed temporary file, and the rows are
// matched by a keyed hash of the name, the names themselves read back only
// where hashes meet. Headers and contents stay in the stream files; a
// member's own header block is read again when it is written.
// Extension records that preceded a member (extended attributes, long
// names) are not carried: names and link targets are stored again in full.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/byte_sink.h"
#include "zu/inventory.h"
#include "zu/name_set.h"
#include "zu/tar_header.h"
#include "tar_stream/text_spool.h"

namespace zu {

class StreamWindows;
class TarReader;

class MemberList {
 public:
  // Appends the members of the stream in the regular file `fd` (read from
  // its offset 0), in stream order, as stream file number `source`. The
  // expanded contents of the whole list stay within the restore ceiling
  // (kRestoreCeiling). Throws the reader's CoreError on a malformed stream.
  void read(int fd, uint8_t source);
  // The same for the `length` bytes of the regular file `fd` from offset
  // `start`, a stream without its end blocks (an archive's inline payload);
  // returns where the last member read ends, from `start`.
  uint64_t read(int fd, uint8_t source, uint64_t start, uint64_t length);

  MemberList();
  ~MemberList();
  MemberList(const MemberList&) = delete;
  MemberList& operator=(const MemberList&) = delete;

  size_t size() const { return rows_.size(); }
  // The name as the tar reader reports it: long names applied, bytes that
  // are not UTF-8 replaced by U+FFFD.
  std::string name(size_t i) const;

  // The stored modification time (0 where unreadable) of the first member
  // read so far named `name`, from its header in `sources` (the stream
  // files by number); nothing when no member has that name. The first call
  // indexes the names, four bytes a member, until the merge.
  std::optional<uint64_t> stored_mtime(const std::string& name, std::span<const int> sources);

  // Marks the hard links of stream file `source` whose names `copies` lists
  // as links that stand for a copy of identical content, not for the same
  // file (the archive's manifest lists them).
  void mark_copies(uint8_t source, const std::vector<std::string>& copies);
  // The names of stream file `source`'s members so marked, in order.
  std::vector<std::string> copy_names(uint8_t source) const;

  // Merges the members of stream file `incoming` into the members read
  // before them, by exact name: an incoming member whose name is not among
  // those is added at the end; one whose name is replaces the first member
  // so named in place, with `update` only when its stored modification time
  // is strictly greater (an unreadable time counts as 0), otherwise it is
  // dropped. The list's members are those of the merged order afterwards.
  //
  // Hard links are kept only where they still reach the content they stood
  // for: a link whose target, at the link's place in the merged order, is
  // missing or holds other content (its member was replaced, dropped or now
  // comes later) becomes a regular member carrying that content.
  //
  // `sources` are the descriptors of the stream files, by number; stored
  // times are read from them.
  void merge(uint8_t incoming, bool update, std::span<const int> sources);
  // After merge: whether the base members stay as they were, each at its
  // place and none carrying content anew, so that the merged stream starts
  // with the base stream's members unchanged; the incoming members kept
  // come after them, from place base_count().
  bool base_kept() const { return base_kept_; }
  size_t base_count() const { return base_count_; }

  // Writes the members in order as one tar stream into `sink`: every header
  // re-encoded through the header module (GNU sparse becomes regular, size =
  // content length, names and link targets that do not fit preceded by GNU
  // long-name records), followed by the two zero end blocks. `on_entry` sees
  // each inventory entry as its member is written; its mode is the header's
  // (octal 644 when unreadable) and its modification time the header's (0
  // when unreadable or beyond the signed 64-bit range). Returns the
  // stream's length, end blocks included, and the names of the copies.
  struct Written {
    uint64_t size = 0;
    std::vector<std::string> copies;
  };
  // With `first` and `at`: only the members from place `first` on, as the
  // continuation of a stream whose first `at` bytes are written already
  // (the entries' offsets and the returned size count them).
  Written write(std::span<const int> sources, ByteSink& sink,
                const std::function<void(const InventoryEntry&)>& on_entry, size_t first = 0,
                uint64_t at = 0) const;

 private:
  // name(i) for names met by hash, here and there in the texts: the read
  // window stays where the stream order has it.
  std::string name_apart(size_t i) const;
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Row {
    uint64_t header_at = 0;  // the member's own header block in its stream
    uint64_t size = 0;       // expanded content size
    uint64_t text_at = 0;    // name, then link target, in the text file
    uint64_t name_hash = 0;
    uint32_t name_len = 0;
    uint32_t link_len = kNone;  // no link target stored
    // Where the content's stored bytes start, past the header (the content
    // a materialised hard link carries is its `content` row's).
    uint32_t data_after_header = 0;
    uint32_t sparse = kNone;   // index into sparse_maps_
    uint32_t content = kNone;  // the row whose content a materialised link carries
    uint8_t source = 0;
    char type = '0';
    bool copy = false;
  };

  uint64_t read_members(TarReader& reader, uint8_t source, uint64_t base);
  uint64_t hash(std::string_view text) const;
  std::string link(const Row& row) const;
  // Sorts `items` by the name of row_of(item), then by item: by hash, and
  // by the names themselves where hashes are equal. `same_as_before[k]`
  // tells afterwards whether items[k] has the name of items[k - 1].
  template <typename RowOf>
  void sort_by_name(std::vector<uint32_t>& items, RowOf row_of, std::vector<bool>& same_as_before) const;
  // The run of the `items` sorted by sort_by_name whose names hash as
  // `target` does.
  template <typename RowOf>
  std::pair<std::vector<uint32_t>::const_iterator, std::vector<uint32_t>::const_iterator> hash_run(
      const std::vector<uint32_t>& items, RowOf row_of, const std::string& target) const;
  // The last of the `items` sorted by sort_by_name named `target` and less
  // than `before`, or kNone.
  template <typename RowOf>
  uint32_t last_named_before(const std::vector<uint32_t>& items, RowOf row_of, const std::string& target,
                             uint32_t before) const;
  // The first of the `items` sorted by sort_by_name named `target`, or kNone.
  template <typename RowOf>
  uint32_t first_named(const std::vector<uint32_t>& items, RowOf row_of, const std::string& target) const;
  TarBlock header(const Row& row, StreamWindows& streams) const;
  void copy_content(const Row& row, StreamWindows& streams, ByteSink& sink) const;

  std::deque<Row> rows_;
  std::vector<uint32_t> order_;  // the rows, in the order they are written
  std::vector<uint32_t> by_name_;  // for stored_mtime: the rows sorted by sort_by_name
  std::unique_ptr<TextSpool> text_;
  struct SparseMap {
    uint64_t at = 0;     // its regions in the text file
    uint64_t count = 0;
  };
  std::vector<SparseMap> sparse_maps_;
  NameHasher hash_;  // keyed afresh for each list
  uint64_t total_ = 0;  // expanded contents read so far
  size_t base_count_ = 0;
  bool base_kept_ = false;
};

}  // namespace zu
