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

#include "container/blocks.h"
#include "container/group_encoder.h"
#include "zu/byte_sink.h"
#include "zu/container.h"
#include "zu/inventory.h"

namespace zu {

struct ProducedStream {
  uint64_t size = 0;                // every byte written, closing zero blocks included
  std::vector<std::string> copies;  // hard-link members that stand for copies
};

// Passes a stream on and tells an observer (when there is one) how much
// went by.
class ObservedSink : public ByteSink {
 public:
  ObservedSink(ByteSink& next, Progress* progress) : next_(next), progress_(progress) {}
  void write(const uint8_t* data, size_t size) override {
    next_.write(data, size);
    progress_advance(progress_, size);
  }
  void flush() override { next_.flush(); }

 private:
  ByteSink& next_;
  Progress* progress_;
};

// Device and inode of each regular file among the descriptors `fds`
// (negative ones and other objects are left out).
using FileIds = std::vector<std::pair<uint64_t, uint64_t>>;
FileIds regular_file_ids(std::initializer_list<int> fds);

// Writes a whole tar stream into the sink, telling `on_entry` (when set) of
// each member as it is written, in stream order; flushes the sink. A walk
// leaves out `own_files`, the writer's temporary files (they may lie in the
// tree it walks). The producer starts the options' progress pass with the
// size it expects; the bytes are counted as they reach the sink.
using StreamProducer = std::function<ProducedStream(
    ByteSink& sink, const std::function<void(const InventoryEntry&)>& on_entry, const FileIds& own_files)>;

// What a rebuild may take from the archive it replaces: the old tar stream
// (a file, to compare the new one with as it is written) and the old
// groups, in order, with their shards. A run of old groups whose bytes the
// new stream repeats at the same offsets, from the start and up to a member
// boundary, keeps its shards; the rest of the stream is encoded afresh.
struct ReusableGroups {
  int old_stream_fd = -1;
  uint64_t old_stream_at = 0;             // where the old stream starts in that file
  uint64_t old_stream_size = UINT64_MAX;  // and how long it is
  std::vector<GroupRange> ranges;
  std::vector<ReusedGroup> groups;  // parallel to `ranges`
  // Called once the new stream is written, before anything
  // is signed or the output takes the archive's place; throws to give the
  // rebuild up.
  std::function<void()> check;
};

// write_tar_container for the stream `produce` writes; options.roots,
// exclude, xattrs, verbose and copies play no part. `reuse`, in parity
// mode, offers the groups of an archive being rebuilt.
PackResult write_tar_container_of(const StreamProducer& produce, const std::filesystem::path& output,
                                  const PackOptions& options, const Signer& signer,
                                  const ReusableGroups* reuse = nullptr);

// What an archive being extended keeps as it is: the first `kept` bytes of
// its inline payload and the parity groups over exactly those bytes, with
// their shard members, taken into the new archive by the kernel's copy and
// recorded with the digests the old manifest gives them; the stream's
// digest state after those bytes; and `carried`, the bytes from there to
// the end of the old payload, rebuilt from their shards and checked.
struct KeptArchive {
  int fd = -1;              // the archive being extended
  int payload_fd = -1;      // a copy of its payload at the same offsets, read instead when set
  uint64_t payload_at = 0;  // where its inline payload starts in the file
  uint64_t kept = 0;
  ParityOutput groups;  // records, digests, sizes and shard stripe checksums of the kept groups
  std::vector<std::pair<uint64_t, uint64_t>> shards;  // each kept shard's data in the file, digest-list order
  Sha512State state;
  SumsSpool payload_sums;  // the stripe checksums of the kept bytes' whole stripes
  std::vector<uint8_t> carried;
  // Called once the new stream is written, before anything is signed or
  // the output takes the archive's place; throws to give the extension up.
  std::function<void()> check;
};

// A parity archive (not compact) written to `output`, a regular file, as
// `kept` followed by the stream `produce_rest` writes: the members that
// come after the old payload, their entries' offsets counted from its
// start, and the closing zero blocks. Only what follows the kept groups is
// compressed and encoded, and the stream's digest goes on from the kept
// state. `kept.check`, when set, decides whether the result may stand.
PackResult write_extended_container(KeptArchive& kept, const StreamProducer& produce_rest,
                                    const std::filesystem::path& output, const PackOptions& options,
                                    const Signer& signer);

}  // namespace zu
