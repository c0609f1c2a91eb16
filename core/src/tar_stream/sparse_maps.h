// The maps of sparse members in the three encodings tar writers use:
//
//   GNU 'S' members: slots of (offset, length) in the header, continued in
//     extension blocks of 21 slots after it while each says it is extended.
//   PAX 0.0 and 0.1 (regular members): GNU.sparse.offset / .numbytes record
//     pairs in order, or one GNU.sparse.map record "offset,length,...".
//   PAX 1.0 (GNU.sparse.major 1, minor 0): the map leads the member's data,
//     decimal numbers one per line (the region count, then offset and length
//     of each region), padded to whole blocks.
//
// A map as read is raw: check_sparse_map orders, bounds and totals it.
// Malformed maps throw CoreError::invalid_data.
#pragma once

#include <cstdint>
#include <vector>

#include "tar_stream/byte_source.h"
#include "tar_stream/tar_records.h"
#include "zu/tar_reader.h"

namespace zu {

// A GNU 'S' member: reads the extension blocks that follow its header, sets
// m.sparse and m.real_size (the header's, or the end of the last region when
// the field cannot be read) and returns the raw map.
std::vector<SparseRegion> read_gnu_sparse_map(ByteSource& source, TarMember& m);

// The PAX sparse records of a regular member, if any: sets m.sparse,
// m.real_size and (GNU.sparse.name) m.raw_path. Returns the raw map of the
// 0.0 and 0.1 forms in `raw_map`, and true for the 1.0 form, whose map is
// still to be read from the data.
bool resolve_pax_sparse(TarMember& m, const PaxRecords& local, const PaxRecords& globals,
                        std::vector<SparseRegion>& raw_map);

// The 1.0 map at the start of the data of a member with `stored_size` bytes;
// the source stands at the data. Returns the map's blocks as read, and its
// regions in `raw_map`.
std::vector<uint8_t> read_leading_sparse_map(ByteSource& source, uint64_t stored_size,
                                             std::vector<SparseRegion>& raw_map);

// The map checked against the expanded size and the stored data: regions in
// ascending order, none past `real_size`, lengths adding up to
// `stored_bytes`; zero-length regions are dropped.
std::vector<SparseRegion> check_sparse_map(const std::vector<SparseRegion>& raw, uint64_t real_size,
                                           uint64_t stored_bytes);

}  // namespace zu
