// The inventory of a tar stream: where each member lies and what it is.
// Writers of tar streams record one entry per member they write; the parity
// range planner cuts the stream at these boundaries.
//
// Invariants of an inventory produced by a writer: entries are in stream
// order, the first starts at 0, each further tar_offset equals the previous
// tar_offset + tar_span, every tar_span is a multiple of 512 and at least 512,
// and the closing zero blocks belong to no entry.
#pragma once

#include <cstdint>
#include <string>

namespace zu {

struct InventoryEntry {
  std::string path;            // the member name
  uint64_t size = 0;           // content bytes the member stands for (st_size of a regular file)
  uint32_t mode = 0;           // whole st_mode, file-type bits included
  int64_t modified_unix = 0;   // whole seconds since 1970; 0 when unreadable or earlier
  uint64_t tar_offset = 0;     // first block of the member, extension headers included
  uint64_t tar_span = 0;       // bytes from tar_offset to the end of the padded data

  bool operator==(const InventoryEntry&) const = default;
};

}  // namespace zu
