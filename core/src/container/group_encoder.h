// Parity encoding of the tar stream, group by group, on several threads.
//
// Each group range of T is compressed as one block, cut into k data shards
// of equal size and extended by m parity shards; every shard gets its
// SHA-512 digest. Groups are computed in parallel but committed strictly in
// order, so the shards as written, their digests, sizes and group records,
// and the first error raised, are those of a single thread encoding one
// group after the other: the archive does not depend on the number of
// workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "container/blocks.h"
#include "zu/container.h"
#include "zu/manifest.h"
#include "hashing/hashing.h"
#include "container/ordered_work.h"
#include "container/stream_source.h"
#include "container/stripe_sums.h"

namespace zu {

// What the encoder hands to the manifest: one GroupMeta per group, and a
// digest and size per shard in archive order.
struct ParityOutput {
  std::vector<GroupMeta> groups;
  std::vector<std::string> hashes;
  std::vector<uint64_t> block_sizes;
  uint64_t compressed_bytes = 0;
  // The stripe checksums of the shards, in digest-list order.
  std::unique_ptr<SumsSpool> stripe_sums = std::make_unique<SumsSpool>();
  // Where the stream's digest stood at the start of the last group.
  std::optional<StreamMidstate> midstate;
};

// What one worker holds for the group it has just encoded. The buffers are
// kept from group to group: fresh multi-megabyte allocations for every group
// cost more in page faults than the parity computation.
struct EncodedGroup {
  GroupRange range;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> compressed;  // its first compressed_len bytes
  BlockCompressor compressor;
  std::vector<std::vector<uint8_t>> shards;
  std::vector<std::string> digests;
  std::vector<uint8_t> stripe_sums;
  uint64_t compressed_len = 0;
  uint64_t shard_size = 0;
};

// The stripe checksums of the first `length` bytes of `source`, read in
// pieces.
// With `from` (a whole number of stripes): those of bytes [from, length).
void stream_stripe_sums(const StreamSource& source, uint64_t length, SumsSpool& out, uint64_t from = 0);

// An earlier archive's encoding of a range whose bytes are unchanged: its
// shards where that archive's file holds them, with the digests and sizes
// its verified manifest lists. Taken instead of encoding the range again
// when every shard still has its digest; encoded afresh otherwise.
struct ReusedGroup {
  int fd = -1;
  std::vector<std::pair<uint64_t, uint64_t>> shards;  // offset and size of each shard's data
  std::span<const std::string> digests;               // a view of the earlier manifest's list
  uint64_t compressed_len = 0;
  uint64_t shard_size = 0;
};

// Where committed shards go, in archive order: group number, shard number
// within the group, bytes.
using ShardWriter = std::function<void(uint64_t group, uint64_t index, std::span<const uint8_t> shard)>;

// Compresses and encodes group ranges of T, handing the shards to a writer.
// Groups are encoded on several threads and committed in order, so the
// shards, digests and errors are those of one group after the other. The
// ranges may still be arriving while the encoder runs; `wait_ready` blocks
// until a range's bytes can be read. As the groups are committed, the
// stream's digest is taken over them while they follow each other from the
// start of the stream. The options' progress observer is told of each
// group's range as it is committed (the encoding is what a pack waits for).
class GroupEncoder {
 public:
  // Fails with invalid_data when the options ask for no data shards.
  GroupEncoder(const StreamSource& tar, const PackOptions& options, ShardWriter write_shard,
               std::function<void(const GroupRange&)> wait_ready);

  // The span a group of these options covers at least, where the tar
  // stream's members allow.
  static uint64_t group_span(const PackOptions& options);

  // Makes ranges known; returns how many are known now.
  size_t add(const std::vector<GroupRange>& ranges);
  // The same for a range an earlier archive encoded already.
  size_t add_reused(const GroupRange& range, ReusedGroup reused);
  // How many groups were taken from an earlier archive.
  size_t reused_count() const { return reused_taken_; }

  size_t workers() const { return workers_; }
  const OrderedWork& work() const { return work_; }
  ParityOutput& output() { return out_; }

  // The digest of the first `length` bytes of the stream, from the groups
  // when they covered exactly that much, else read again from T.
  std::string digest_prefix(uint64_t length);
  // The stripe checksums of the first `length` bytes of the stream, taken
  // as the groups were committed where they could be.
  void stripe_sums_prefix(uint64_t length, SumsSpool& out);
  // Where the digest stood at the start of the last group, when the groups
  // were digested in order and cover exactly the first `length` bytes.
  std::optional<StreamMidstate> midstate(uint64_t length) const;

  // Goes on after groups an earlier archive holds, before any range is
  // added: `kept` has their records, digests, sizes and the stripe
  // checksums of their shards, and `state` is the stream's digest after
  // their bytes, where the first range added starts. The stream's stripe
  // checksums are then not taken on the way (stripe_sums_prefix reads T).
  void continue_after(ParityOutput kept, const Sha512State& state);

 private:
  // Encodes group `i` into a worker's slot (any thread).
  void compute(size_t i, EncodedGroup& g);
  // Takes group `i` from the earlier archive when its shards still hold.
  bool take_reused(const ReusedGroup& reused, EncodedGroup& g);
  // Appends a computed group's shards and metadata (in group order).
  void commit(EncodedGroup& g);

  const StreamSource& tar_;
  const uint64_t k_;
  const uint64_t m_;
  const ShardWriter write_shard_;
  std::function<void(const GroupRange&)> wait_ready_;
  Progress* const progress_;  // told of each range as its group is committed
  size_t workers_ = 1;
  std::vector<EncodedGroup> slots_;
  OrderedWork work_;

  std::mutex mu_;
  std::vector<GroupRange> ranges_;  // guarded by mu_
  std::map<size_t, ReusedGroup> reused_;  // by range index; guarded by mu_
  std::atomic<size_t> reused_taken_{0};

  // Touched only by commits, which run one at a time.
  ParityOutput out_;
  uint64_t shard_total_ = 0;
  std::optional<Sha512Hasher> digest_{std::in_place};
  uint64_t digested_ = 0;
  std::optional<Sha512State> last_start_;  // the digest before the last group's bytes
  StripeSummer stream_sums_;
  bool sums_from_start_ = true;
  bool contiguous_ = true;
};


}  // namespace zu
