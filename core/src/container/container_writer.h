// The container writer over any producer of a tar stream: the walk of a
// tree for pack, the merged member lists for append and update.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "zu/byte_sink.h"
#include "zu/container.h"
#include "zu/inventory.h"

namespace zu {

struct ProducedStream {
  uint64_t size = 0;                // every byte written, closing zero blocks included
  std::vector<std::string> copies;  // hard-link members that stand for copies
};

// Device and inode of each regular file among the descriptors `fds`
// (negative ones and other objects are left out).
using FileIds = std::vector<std::pair<uint64_t, uint64_t>>;
FileIds regular_file_ids(std::initializer_list<int> fds);

// Writes a whole tar stream into the sink, telling `on_entry` (when set) of
// each member as it is written, in stream order; flushes the sink. A walk
// leaves out `own_files`, the writer's temporary files (they may lie in the
// tree it walks).
using StreamProducer = std::function<ProducedStream(
    ByteSink& sink, const std::function<void(const InventoryEntry&)>& on_entry, const FileIds& own_files)>;

// write_tar_container for the stream `produce` writes; options.roots,
// exclude, xattrs, verbose and copies play no part.
PackResult write_tar_container_of(const StreamProducer& produce, const std::filesystem::path& output,
                                  const PackOptions& options, const Signer& signer);

}  // namespace zu
