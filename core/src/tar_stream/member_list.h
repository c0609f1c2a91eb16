// Tar streams as lists of members, for the rebuilds of `append` and
// `update`: reading a stream into a list, merging an incoming list into a
// base list by name, and writing a list back out as a stream with its
// inventory. The contents stay in the stream files the lists were read
// from (or, for lists made in memory, in the items).
//
// An item keeps its own header block but none of the extension records that
// preceded it (extended attributes, long names): names and link targets are
// carried as texts and stored again in full when the list is written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu/byte_sink.h"
#include "zu/inventory.h"
#include "zu/tar_header.h"

namespace zu {

// Where a member's content lies when the item does not hold it, as the
// stream was read (global records included): in stream file number
// `source`, `size` bytes once expanded, its stored bytes from `data` on
// (past a map stored with them); a sparse member's are the bytes of
// `regions`, the rest zeros.
struct ContentRef {
  size_t source = 0;
  uint64_t size = 0;
  uint64_t data = 0;
  bool sparse = false;
  std::vector<SparseRegion> regions;
};

struct MemberItem {
  // The name as the tar reader reports it: long names applied, bytes that
  // are not UTF-8 replaced by U+FFFD.
  std::string name;
  TarBlock header{};  // the member's own header block, as read
  // Target of a hard or symbolic link, in full; absent for other members.
  std::optional<std::string> link_name;
  // The whole content; a sparse member's expanded content, holes as zeros.
  // Empty when `ref` tells where the content is.
  std::vector<uint8_t> data;
  std::optional<ContentRef> ref;
  // A hard link that stands for a copy of identical content, not for the
  // same file (the archive's manifest lists it).
  bool copy = false;
};

// The members of `stream`, in stream order. The expanded contents together
// stay within the restore ceiling (kRestoreCeiling). Throws the reader's
// CoreError on a malformed stream.
std::vector<MemberItem> read_member_items(std::span<const uint8_t> stream);

// The members of the stream in the regular file `fd` (from its offset 0),
// in stream order, their contents left there: each item refers to it as
// stream file `source`. The expanded contents together stay within the
// restore ceiling. Throws the reader's CoreError on a malformed stream.
std::vector<MemberItem> read_member_refs(int fd, size_t source);

// Merges `incoming` into `base` by exact name: an incoming member whose name
// is not in `base` is added at the end; one whose name is replaces the base
// member in place, with `update` only when its stored modification time is
// strictly greater (an unreadable time counts as 0), otherwise it is dropped.
//
// Hard links are kept only where they still reach the content they stood
// for: a link whose target, at the link's place in the merged order, is
// missing or holds other content (its member was replaced, dropped or now
// comes later) becomes a regular member carrying that content.
std::vector<MemberItem> merge_member_items(std::vector<MemberItem> base,
                                           std::vector<MemberItem> incoming, bool update);

struct WrittenMembers {
  std::vector<uint8_t> stream;               // the whole stream, end blocks included
  std::vector<InventoryEntry> inventory;     // one entry per item, in order
  std::vector<std::string> copies;           // names of the hard links marked `copy`
};

// Writes `items` as one tar stream: every header re-encoded through the
// header module (GNU sparse becomes regular, size = content length, names and
// link targets that do not fit preceded by GNU long-name records), followed
// by the two zero end blocks. The inventory's mode is the header's (octal 644
// when unreadable) and its modification time the header's (0 when unreadable
// or beyond the signed 64-bit range).
WrittenMembers write_member_items(const std::vector<MemberItem>& items);

// The same into `sink`, the contents of items with a `ref` read from
// `sources` (descriptors of regular files, by stream file number);
// `on_entry` sees each inventory entry as its member is written. Returns
// the stream's length, end blocks included, and the names of the copies.
struct StreamedMembers {
  uint64_t size = 0;
  std::vector<std::string> copies;
};
StreamedMembers write_member_items(const std::vector<MemberItem>& items, std::span<const int> sources,
                                   ByteSink& sink, const std::function<void(const InventoryEntry&)>& on_entry);

}  // namespace zu
