// Extraction of a tar stream's members into a destination directory, in
// stream order.
//
// Every member is placed below the destination by member_place and written
// with the calls of extract_writes, through the descriptors of a
// BeneathWalker. Directories get their owner and permissions only in a
// final pass, children before parents, so that a read-only directory still
// receives its contents; each is reached again for that pass and must still
// be the directory (device and inode) this extraction made or accepted.
#pragma once

#include <filesystem>

#include "zu/extract.h"
#include "zu/tar_reader.h"

namespace zu::extraction {

// Extracts every member `reader` yields into `destination`, which exists.
void extract_members(TarReader& reader, const std::filesystem::path& destination,
                     const UnpackOptions& options);

}  // namespace zu::extraction
