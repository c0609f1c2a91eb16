#include "container/restore.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <type_traits>

#include "base/saturating.h"
#include "base/zstd_decoder.h"
#include "container/backup_frames.h"
#include "container/blocks.h"
#include "container/container_names.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "hashing/hashing.h"
#include "container/ordered_work.h"
#include "container/parity.h"

namespace zu {
namespace {

// More slots than the code can ever have fail the same way however many
// more there are, so no more than this are ever made.
constexpr uint64_t kSlotCap = 257;

// Digest entry base + i of the manifest, when the list has one.
const std::string* hash_entry(const ZuManifest& m, uint64_t base, uint64_t i) {
  if (base > m.hashes.size() || i >= m.hashes.size() - base) return nullptr;
  return &m.hashes[base + i];
}

}  // namespace

void check_group_layout(const ZuManifest& manifest) {
  if (!manifest.groups) return;
  // The root signatures bind the digest list and nothing else, so the
  // layout must follow from it: groups one after the other from offset 0,
  // each taking the next shard_count digests, every digest taken once.
  uint64_t at = 0;
  uint64_t next_shard = 0;
  for (const GroupMeta& g : *manifest.groups) {
    if (g.offset != at || g.uncompressed_len > kRestoreCeiling - at) {
      throw CoreError::invalid_data("group layout does not tile the tar stream");
    }
    at += g.uncompressed_len;
    if (g.data_shards == 0 || g.data_shards > kSlotCap || g.parity_shards > kSlotCap ||
        g.shard_count != g.data_shards + g.parity_shards || g.shard_offset != next_shard ||
        g.shard_count > manifest.hashes.size() - next_shard) {
      throw CoreError::invalid_data("group layout does not match the hash list");
    }
    next_shard += g.shard_count;
  }
  if (next_shard != manifest.hashes.size()) {
    throw CoreError::invalid_data("group layout does not match the hash list");
  }
  if (manifest.primary_size ? at != *manifest.primary_size
                            : !manifest.uncompressed_sizes.empty() && at > manifest.uncompressed_sizes[0]) {
    throw CoreError::invalid_data("group layout does not tile the tar stream");
  }
}

namespace {

// Reconstructs one group, after checking that its shard size is backed by
// the shards present: padding a present shard to shard_size may at most
// double it, so a manifest cannot make a few stored bytes cost gigabytes.
void rebuild(ShardSlots& slots, uint64_t k, uint64_t m, uint64_t shard_size,
             uint64_t compressed_len, ErasureCodeCache& codes, std::vector<uint8_t>& out) {
  const ErasureCode* code = nullptr;
  try {
    code = &codes.get(k, m);
  } catch (const ParityCoderError& e) {
    throw CoreError::invalid_data(std::string("parity init: ") + e.what());
  }
  // With a wrong slot count the coder fails before padding anything.
  if (slots.size() == code->data_shards() + code->parity_shards()) {
    uint64_t longest = 0;
    bool any = false;
    for (const auto& s : slots) {
      if (s) {
        any = true;
        longest = std::max<uint64_t>(longest, s->size());
      }
    }
    if (any && shard_size > longest && shard_size - longest > longest) {
      throw CoreError::invalid_data("shard size exceeds stored shards");
    }
  }
  reconstruct_group_into(slots, k, m, shard_size, compressed_len, codes, out);
}

// A group whose intact shards are fewer than its data shards, though the
// damaged copies are at hand: corrected stripe by stripe inside the shards
// (ErasureCode::correct_stripes) and taken only when every shard then
// matches its digest. On success every slot of `slots` holds its shard,
// padded to shard_size; otherwise `slots` is left as it was and the
// rebuild reports the usual error. Costs nothing for any other group.
void correct_damaged_group(const ZuManifest& manifest, const GroupMeta& g, ShardSlots& slots,
                           ShardSlots& damaged, ErasureCodeCache& codes, const StripeSums* sums) {
  const size_t n = slots.size();
  size_t intact = 0;
  size_t held = 0;
  uint64_t longest = 0;
  for (size_t i = 0; i < n; ++i) {
    if (slots[i]) ++intact;
    const auto& have = slots[i] ? slots[i] : damaged[i];
    if (have) {
      ++held;
      longest = std::max<uint64_t>(longest, have->size());
    }
  }
  if (intact >= g.data_shards || held <= g.data_shards || n != g.data_shards + g.parity_shards ||
      g.shard_size == 0 || longest > g.shard_size || g.shard_size - longest > longest) {
    return;
  }
  ErasureCode* code = nullptr;
  try {
    code = &codes.get(g.data_shards, g.parity_shards);
  } catch (const ParityCoderError&) {
    return;  // the rebuild reports it
  }
  // Each shard's stored length, the part its digest covers: what was read,
  // else what the manifest gives. The padding past it must stay zeros.
  std::vector<uint64_t> stored(n, g.shard_size);
  ShardSlots work(n);
  std::vector<bool> trusted(n, false);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t entry = g.shard_offset + i;
    if (entry < manifest.block_sizes.size()) stored[i] = std::min(manifest.block_sizes[entry], g.shard_size);
    trusted[i] = slots[i].has_value();
    const auto& have = trusted[i] ? slots[i] : damaged[i];
    if (!have) continue;
    stored[i] = have->size();
    work[i].emplace(static_cast<size_t>(g.shard_size), 0);
    std::copy(have->begin(), have->end(), work[i]->begin());
  }
  const std::vector<std::vector<bool>> bad =
      sums ? sums->bad_stripes(g.shard_offset, work, stored) : std::vector<std::vector<bool>>{};
  const bool corrected = code->correct_stripes(
      work, trusted, kCorrectionStripe,
      [&](size_t i, std::span<const uint8_t> shard) {
        const std::string* want = hash_entry(manifest, g.shard_offset, i);
        const auto head = shard.first(static_cast<size_t>(stored[i]));
        return want != nullptr && std::all_of(shard.begin() + head.size(), shard.end(),
                                              [](uint8_t b) { return b == 0; }) &&
               sha512_hex(head) == *want;
      },
      bad);
  if (!corrected) return;
  for (size_t i = 0; i < n; ++i) slots[i] = std::move(work[i]);
}

std::vector<uint8_t> decompress_stream_blob(BlockDecompressor& d, std::span<const uint8_t> blob,
                                            const ZuManifest& m) {
  const uint64_t limit = m.uncompressed_sizes.empty() ? 0 : m.uncompressed_sizes[0];
  return d.decompress(blob, limit);
}

void pread_exact(int fd, uint8_t* out, size_t size, uint64_t offset) {
  if (pread_full(fd, out, size, offset) != size) throw CoreError::invalid_data("primary size exceeds archive");
}

// A large buffer about to be filled once: huge pages spare most of the page
// faults of its first touch. Only advice; a refusal changes nothing.
void advise_huge_pages(const uint8_t* data, size_t size) {
  constexpr uintptr_t kHugePage = 2 * 1024 * 1024;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t start = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (begin + size) & ~(kHugePage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// The rebuilt stream, filled group by group. Bytes no group writes are
// zeros; their total may not exceed the bytes the groups delivered, so the
// declared size and offsets cannot commit memory the archive does not hold.
class StreamBuilder {
 public:
  // `expected` is a guess from bytes actually held (the shards), used only
  // to reserve address space up front; the stream grows past it if needed.
  StreamBuilder(uint64_t declared, uint64_t expected) : declared_(declared) {
    try {
      stream_.reserve(std::min(declared, expected));
      advise_huge_pages(stream_.data(), stream_.capacity());
    } catch (const std::bad_alloc&) {
      // Grow as data arrives instead.
    }
  }

  void write(uint64_t offset, std::span<const uint8_t> data) {
    if (data.size() > declared_ || offset > declared_ - data.size()) {
      throw CoreError::invalid_data("group write exceeds tar size");
    }
    delivered_ += data.size();
    const uint64_t end = offset + data.size();
    if (end > stream_.size()) {
      if (offset > stream_.size()) add_zeros(offset - stream_.size());
      stream_.resize(end);
    }
    std::copy(data.begin(), data.end(), stream_.begin() + offset);
  }

  std::vector<uint8_t> finish() {
    add_zeros(declared_ - stream_.size());
    stream_.resize(declared_);
    return std::move(stream_);
  }

 private:
  void add_zeros(uint64_t n) {
    zeros_ += n;
    if (zeros_ > delivered_) throw CoreError::invalid_data("group data does not cover declared tar size");
  }

  uint64_t declared_;
  uint64_t delivered_ = 0;
  uint64_t zeros_ = 0;
  std::vector<uint8_t> stream_;
};

// What one worker keeps from group to group: fresh multi-megabyte buffers
// for every group cost more in page faults than the work itself.
struct GroupWorker {
  std::vector<std::vector<uint8_t>> spare;  // shard buffers
  std::vector<uint8_t> compressed;
  std::vector<uint8_t> data;  // the group's bytes are its first `length`
  size_t length = 0;
  ErasureCodeCache codes;
  BlockDecompressor decompressor;
  // The shards of the last group that were missing (location null) or
  // failed their digest, and whether its bytes came from a fallback.
  std::vector<std::pair<uint64_t, const ShardLocation*>> lost;
  std::exception_ptr fallback_for;  // the error the fallback stood in for

  std::span<const uint8_t> group_bytes() const { return std::span(data).first(length); }
};

// Rebuilds and decompresses group `g` into `worker` from the shard members
// offered for it, in the order met (a later intact copy of a shard replaces
// an earlier one). `fill(shard, buffer)` puts a member's bytes into a
// buffer. Members with a wrong digest, a number past the group's shard
// count or no digest entry count as lost.
template <typename Shard, typename Fill>
void restore_group(const ZuManifest& manifest, const GroupMeta& g,
                   const std::vector<const Shard*>* offered, Fill fill, GroupWorker& worker,
                   const StripeSums* sums = nullptr, Seals* seal_into = nullptr,
                   const Seals* sealed = nullptr) {
  // What a group holds follows from its shards: data compressed to exactly
  // compressed_len bytes, split into data_shards shards of shard_size with
  // only the last padded, decompressing to exactly uncompressed_len bytes
  // (checked below). An empty group could stand for shards it never uses.
  if (g.uncompressed_len == 0 || g.compressed_len == 0 || g.data_shards == 0 ||
      g.shard_size != (g.compressed_len + g.data_shards - 1) / g.data_shards) {
    throw CoreError::invalid_data("group sizes do not match its shards");
  }
  const uint64_t slot_count = std::min(g.shard_count, kSlotCap);
  ShardSlots slots(slot_count);
  std::vector<std::pair<size_t, Seals::Tag>> seal_tags;
  // The last copy of each shard that failed its digest, kept for
  // correct_damaged_group.
  ShardSlots damaged(slot_count);
  worker.lost.clear();
  auto give_back = [&](std::optional<std::vector<uint8_t>>& slot) {
    if (slot) worker.spare.push_back(std::move(*slot));
    slot.reset();
  };
  try {
    static const std::vector<const Shard*> kNone;
    // Data shards in their slots by their seals, at full size: the first
    // pass rebuilt the group from its shards with each of these in place.
    std::vector<bool> by_seal(slot_count, false);
    uint64_t data_sealed = 0;
    for (const Shard* s : offered ? *offered : kNone) {
      if (s->shard >= slot_count) continue;
      const std::string* want = hash_entry(manifest, g.shard_offset, s->shard);
      if (want == nullptr) continue;
      // With every data shard as the first pass rebuilt the group from,
      // the group follows from them alone, as it did there.
      if (data_sealed == g.data_shards && s->shard >= g.data_shards) continue;
      std::vector<uint8_t> bytes;
      if (!worker.spare.empty()) {
        bytes = std::move(worker.spare.back());
        worker.spare.pop_back();
      }
      fill(*s, bytes);
      const size_t index = static_cast<size_t>(g.shard_offset + s->shard);
      const bool held_by_seal = sealed && sealed->holds(index, bytes);
      // Counted for leaving the parity out only at their full size, so that
      // the rebuild sees the lengths it saw there.
      const bool counted = held_by_seal && bytes.size() == g.shard_size;
      if (!held_by_seal && sha512_hex(bytes) != *want) {
        give_back(damaged[s->shard]);
        damaged[s->shard] = std::move(bytes);
        if constexpr (std::is_same_v<Shard, ShardLocation>) {
          if (!slots[s->shard]) worker.lost.emplace_back(s->shard, s);
        }
        continue;
      }
      if (s->shard < g.data_shards && counted != by_seal[s->shard]) {
        data_sealed = counted ? data_sealed + 1 : data_sealed - 1;
      }
      by_seal[s->shard] = counted;
      give_back(slots[s->shard]);
      slots[s->shard] = std::move(bytes);
    }
    // The seals of the shards found intact, as read, put in the table only
    // once the group is rebuilt from them.
    if (seal_into) {
      seal_tags.clear();
      for (uint64_t i = 0; i < slot_count; ++i) {
        const size_t index = static_cast<size_t>(g.shard_offset + i);
        if (slots[i]) seal_tags.emplace_back(index, seal_into->tag(index, *slots[i]));
      }
    }
    for (uint64_t i = 0; i < slot_count; ++i) {
      if (slots[i]) {
        std::erase_if(worker.lost, [i](const auto& l) { return l.first == i; });
      } else if (std::none_of(worker.lost.begin(), worker.lost.end(),
                              [i](const auto& l) { return l.first == i; })) {
        worker.lost.emplace_back(i, nullptr);
      }
    }
    std::sort(worker.lost.begin(), worker.lost.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    correct_damaged_group(manifest, g, slots, damaged, worker.codes, sums);
    rebuild(slots, g.data_shards, g.parity_shards, g.shard_size, g.compressed_len, worker.codes,
            worker.compressed);
  } catch (...) {
    for (auto& slot : slots) give_back(slot);
    for (auto& slot : damaged) give_back(slot);
    throw;
  }
  for (auto& slot : slots) give_back(slot);
  for (auto& slot : damaged) give_back(slot);
  worker.length = worker.decompressor.decompress_into(worker.compressed, g.uncompressed_len, worker.data);
  if (worker.length != g.uncompressed_len) {
    throw CoreError::invalid_data("group data does not cover declared tar size");
  }
  if (seal_into) {
    for (const auto& [index, tag] : seal_tags) seal_into->put(index, tag);
  }
}

}  // namespace

Seals::Seals(size_t count) : tags_(count), sealed_(count, 0) {
  if (sodium_init() < 0) throw CoreError::plain("libsodium initialisation failed");
  crypto_kdf_keygen(key_.data());
}

Seals::Tag Seals::tag(size_t index, std::span<const uint8_t> bytes) const {
  static_assert(crypto_kdf_KEYBYTES == 32 && crypto_onetimeauth_KEYBYTES == 32 && crypto_onetimeauth_BYTES == 16);
  std::array<uint8_t, crypto_onetimeauth_KEYBYTES> key{};
  crypto_kdf_derive_from_key(key.data(), key.size(), index, "zuseals_", key_.data());
  Tag out{};
  crypto_onetimeauth(out.data(), bytes.data(), bytes.size(), key.data());
  sodium_memzero(key.data(), key.size());
  return out;
}

void Seals::put(size_t index, const Tag& tag) {
  if (index >= tags_.size()) return;
  tags_[index] = tag;
  sealed_[index] = 1;
}

bool Seals::holds(size_t index, std::span<const uint8_t> bytes) const {
  if (index >= tags_.size() || !sealed_[index]) return false;
  const Tag t = tag(index, bytes);
  return sodium_memcmp(t.data(), tags_[index].data(), t.size()) == 0;
}

std::vector<uint8_t> restore_tar_from_groups(const ZuManifest& manifest,
                                             std::span<const CollectedShard> shards) {
  check_group_layout(manifest);
  static const std::vector<GroupMeta> kNoGroups;
  const auto& groups = manifest.groups ? *manifest.groups : kNoGroups;

  uint64_t declared = 0;
  if (manifest.primary_size && *manifest.primary_size != 0) {
    declared = *manifest.primary_size;
  } else {
    for (const auto& g : groups) declared = std::max(declared, sat_add(g.offset, g.uncompressed_len));
  }
  if (declared > kRestoreCeiling) throw CoreError::invalid_data("declared tar size exceeds limit");

  // Members by group number, each list in the order met.
  std::map<uint64_t, std::vector<const CollectedShard*>> by_group;
  for (const auto& s : shards) by_group[s.group].push_back(&s);

  // Tar data seldom compresses beyond this ratio; a better one only means
  // the stream is moved once or twice while it grows.
  constexpr uint64_t kExpectedRatio = 8;
  uint64_t held = 0;
  for (const auto& s : shards) held = sat_add(held, s.bytes.size());
  StreamBuilder stream(declared, held > UINT64_MAX / kExpectedRatio ? UINT64_MAX : held * kExpectedRatio);

  // Groups are checked, rebuilt and decompressed on several threads and
  // placed in the stream in order, so the result and the first error are
  // those of one group after the other.
  std::vector<GroupWorker> workers(std::max<size_t>(1, std::min(default_worker_count(), groups.size())));
  OrderedWork work;
  work.compute = [&](size_t gi, size_t w) {
    auto it = by_group.find(gi);
    restore_group(manifest, groups[gi], it == by_group.end() ? nullptr : &it->second,
                  [](const CollectedShard& s, std::vector<uint8_t>& out) { out = s.bytes; },
                  workers[w]);
  };
  work.commit = [&](size_t gi, size_t w) {
    stream.write(groups[gi].offset, workers[w].group_bytes());
  };
  run_ordered(groups.size(), workers.size(), work);
  return stream.finish();
}

namespace {

void pread_shard(int fd, uint8_t* out, size_t size, uint64_t offset) {
  if (pread_full(fd, out, size, offset) != size) throw CoreError::invalid_data("archive truncated");
}

}  // namespace

void stream_tar_from_groups(const ZuManifest& manifest, int fd,
                            std::span<const ShardLocation> shards,
                            const std::function<void(std::span<const uint8_t>)>& emit,
                            const GroupHooks& hooks) {
  check_group_layout(manifest);
  static const std::vector<GroupMeta> kNoGroups;
  const std::vector<GroupMeta>& groups = manifest.groups ? *manifest.groups : kNoGroups;

  std::map<uint64_t, std::vector<const ShardLocation*>> by_group;
  for (const auto& s : shards) by_group[s.group].push_back(&s);

  std::vector<GroupWorker> workers(std::max<size_t>(1, std::min(default_worker_count(), groups.size())));
  OrderedWork work;
  work.compute = [&](size_t gi, size_t w) {
    const GroupMeta& g = groups[gi];
    GroupWorker& worker = workers[w];
    worker.fallback_for = nullptr;
    auto it = by_group.find(gi);
    try {
      restore_group(manifest, g, it == by_group.end() ? nullptr : &it->second,
                    [fd](const ShardLocation& s, std::vector<uint8_t>& out) {
                      out.resize(static_cast<size_t>(s.size));
                      pread_shard(fd, out.data(), out.size(), s.offset);
                    },
                    worker, hooks.stripe_sums, hooks.seal_shards_into, hooks.shard_seals);
    } catch (const CoreError&) {
      std::exception_ptr why = std::current_exception();
      if (!hooks.fallback || !hooks.fallback(gi, g, worker.data)) throw;
      worker.length = static_cast<size_t>(g.uncompressed_len);
      worker.fallback_for = why;
    }
    if (hooks.seal_groups_into) hooks.seal_groups_into->seal(gi, worker.group_bytes());
    if (hooks.group_seals && !hooks.group_seals->holds(gi, worker.group_bytes())) {
      throw CoreError::invalid_data("parity group " + std::to_string(gi) +
                                    " is not what was checked: the archive changed while it was read");
    }
    if (!worker.fallback_for && hooks.on_rebuilt) hooks.on_rebuilt(gi, worker.group_bytes());
  };
  work.commit = [&](size_t gi, size_t w) {
    GroupWorker& worker = workers[w];
    if (hooks.on_lost_shard) {
      for (const auto& [shard, where] : worker.lost) hooks.on_lost_shard(gi, shard, where);
    }
    if (hooks.on_group) hooks.on_group(gi, worker.group_bytes(), worker.fallback_for);
    emit(worker.group_bytes());
  };
  run_ordered(groups.size(), workers.size(), work);
}

std::vector<uint8_t> restore_one_group(const ZuManifest& manifest, size_t index, int fd,
                                       std::span<const ShardLocation> shards, const StripeSums* sums) {
  if (!manifest.groups || index >= manifest.groups->size()) throw CoreError::invalid_data("no such parity group");
  std::vector<const ShardLocation*> offered;
  for (const ShardLocation& s : shards) {
    if (s.group == index) offered.push_back(&s);
  }
  GroupWorker worker;
  restore_group(manifest, (*manifest.groups)[index], &offered,
                [fd](const ShardLocation& s, std::vector<uint8_t>& out) {
                  out.resize(static_cast<size_t>(s.size));
                  pread_shard(fd, out.data(), out.size(), s.offset);
                },
                worker, sums);
  worker.data.resize(worker.length);
  return std::move(worker.data);
}

std::vector<uint8_t> restore_tar_from_flat_shards(const ZuManifest& manifest,
                                                  std::span<const FlatShard> shards) {
  const uint64_t k = manifest.num_data;
  const uint64_t m = manifest.num_parity;
  if (k > UINT64_MAX - m || shards.size() != k + m) throw CoreError::invalid_data("missing shards");
  // Each shard is taken by its digest; the count comes from the signed list.
  if (manifest.hashes.size() != k + m) {
    throw CoreError::invalid_data("shard count does not match the hash list");
  }

  std::vector<const FlatShard*> sorted;
  for (const auto& s : shards) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const FlatShard* a, const FlatShard* b) { return a->shard < b->shard; });
  // The member count equals K + M, so the slots are backed by real members.
  ShardSlots slots(sorted.size());
  for (size_t p = 0; p < sorted.size(); ++p) {
    if (p < manifest.hashes.size() && sha512_hex(sorted[p]->bytes) == manifest.hashes[p]) {
      slots[p] = sorted[p]->bytes;
    }
  }
  ErasureCodeCache codes;
  std::vector<uint8_t> compressed;
  rebuild(slots, k, m, manifest.block_size, manifest.compressed_bytes, codes, compressed);
  BlockDecompressor decompressor;
  return decompress_stream_blob(decompressor, compressed, manifest);
}

namespace {

// Differences between the two copies closer than this are one region: a
// damaged sector or a run of garbage seldom differs in every byte, and
// fewer regions mean fewer candidates.
constexpr uint64_t kRegionGap = 4096;
// At most 2^kMaxRegions candidates are hashed, and fewer for a long
// stream: each candidate hashes the whole of it, so the regions are capped
// where the candidates would hash more than kCombineHashBudget bytes.
constexpr size_t kMaxRegions = 12;
constexpr uint64_t kCombineHashBudget = uint64_t{4} << 30;

// How many differing regions combine_copies tries for a stream of `size`
// bytes: at least one.
size_t region_cap(uint64_t size) {
  size_t cap = 1;
  while (cap < kMaxRegions && size <= (kCombineHashBudget >> (cap + 1))) ++cap;
  return cap;
}
// The granule at which the copies are compared.
constexpr uint64_t kCompareStep = 512;

struct Range {
  uint64_t begin = 0;
  uint64_t end = 0;
};

// The ranges where `a` and `b` differ within their first `n` bytes, in
// steps of kCompareStep, merged when closer than kRegionGap. Nothing when
// there are more than `cap`.
std::optional<std::vector<Range>> differing_regions(const uint8_t* a, const uint8_t* b, uint64_t n,
                                                    size_t cap) {
  std::vector<Range> regions;
  for (uint64_t at = 0; at < n; at += kCompareStep) {
    const uint64_t len = std::min(kCompareStep, n - at);
    if (std::memcmp(a + at, b + at, static_cast<size_t>(len)) == 0) continue;
    if (!regions.empty() && at - regions.back().end < kRegionGap) {
      regions.back().end = at + len;
      continue;
    }
    if (regions.size() == cap) return std::nullopt;
    regions.push_back({at, at + len});
  }
  return regions;
}

// How many of the payload's `size` bytes the file holds: fewer when it ends
// early.
uint64_t payload_present(uint64_t archive_size, uint64_t manifest_text_len, uint64_t size) {
  const uint64_t offset = payload_offset(manifest_text_len);
  return archive_size > offset ? std::min(size, archive_size - offset) : 0;
}

// Combines two damaged copies of the payload, `decoded` (the backup decoded
// as far as it goes) and `inline_copy` (the payload bytes present), each at
// most `size` bytes: where they agree the bytes stand, where only one has
// bytes they are taken from it, and for every region where they disagree
// one copy or the other is chosen. The first combination whose digest is
// `want` is returned, built in place in the longer copy; nothing when none
// is.
std::optional<std::vector<uint8_t>> combine_copies(std::vector<uint8_t>& decoded,
                                                   std::vector<uint8_t>& inline_copy, uint64_t size,
                                                   const std::string& want) {
  if (decoded.empty()) return std::nullopt;  // the inline copy alone was already tested
  std::vector<uint8_t>& base = decoded.size() >= inline_copy.size() ? decoded : inline_copy;
  std::vector<uint8_t>& other = &base == &decoded ? inline_copy : decoded;
  if (base.size() < size) return std::nullopt;  // neither copy reaches the end
  const uint64_t shared = other.size();
  const auto regions = differing_regions(base.data(), other.data(), shared, region_cap(size));
  if (!regions) return std::nullopt;

  // Bit r of `mask` set: region r is taken from `other`. Everything outside
  // the regions is the same in both copies or present in `base` only.
  const auto piece = [](const std::vector<uint8_t>& v, uint64_t begin, uint64_t end) {
    return std::span<const uint8_t>(v.data() + begin, static_cast<size_t>(end - begin));
  };
  const uint64_t candidates = uint64_t{1} << regions->size();
  for (uint64_t mask = 0; mask < candidates; ++mask) {
    // The inline copy on its own was tested before.
    if (mask == 0 && &base == &inline_copy && inline_copy.size() == size) continue;
    if (mask == candidates - 1 && &other == &inline_copy && inline_copy.size() == size) continue;
    Sha512Hasher hasher;
    uint64_t at = 0;
    for (size_t r = 0; r < regions->size(); ++r) {
      const Range& g = (*regions)[r];
      hasher.update(piece(base, at, g.begin));
      hasher.update(piece((mask >> r) & 1 ? other : base, g.begin, g.end));
      at = g.end;
    }
    hasher.update(piece(base, at, size));
    if (hasher.hex() != want) continue;
    for (size_t r = 0; r < regions->size(); ++r) {
      const Range& g = (*regions)[r];
      if ((mask >> r) & 1) {
        std::copy(other.begin() + static_cast<ptrdiff_t>(g.begin),
                  other.begin() + static_cast<ptrdiff_t>(g.end),
                  base.begin() + static_cast<ptrdiff_t>(g.begin));
      }
    }
    base.resize(static_cast<size_t>(size));
    return std::move(base);
  }
  return std::nullopt;
}

// The payload path of a duplicate archive whose backup is damaged, missing
// or out of place: the inline payload when it is whole and verifies, else
// the payload and whatever the backup still decodes to, combined
// (combine_copies). Whatever is returned matches primary_hash.
std::vector<uint8_t> restore_from_payload(const ZuManifest& manifest,
                                          const std::optional<std::vector<uint8_t>>& backup,
                                          uint64_t manifest_text_len, int archive_fd,
                                          uint64_t archive_size, const PayloadUse& payload,
                                          const StripeSums* sums) {
  if (payload.refused) throw CoreError::invalid_data(*payload.refused);
  if (!manifest.primary_size) {
    throw CoreError::invalid_data("backup unavailable and no primary size");
  }
  if (!manifest.primary_hash) {
    throw CoreError::invalid_data("backup unavailable and no primary hash");
  }
  const uint64_t size = *manifest.primary_size;
  const uint64_t present = payload_present(archive_size, manifest_text_len, size);
  const bool whole = present == size;
  if (size > kRestoreCeiling) {
    throw CoreError::invalid_data(whole ? "declared tar size exceeds limit" : "archive truncated");
  }
  std::vector<uint8_t> inline_copy(static_cast<size_t>(present));
  inline_copy.resize(pread_full(archive_fd, inline_copy.data(), inline_copy.size(),
                                payload_offset(manifest_text_len)));
  if (whole && inline_copy.size() == size && sha512_hex(inline_copy) == *manifest.primary_hash) {
    if (payload.on_use) payload.on_use();
    return inline_copy;
  }

  // A backup of frames: every intact frame stands in for its piece of the
  // payload, and the payload's own bytes fill the rest. (A payload cut short
  // has lost the backup that follows it too.)
  if (backup && inline_copy.size() == size) {
    std::vector<uint8_t> stream = inline_copy;
    const size_t taken = for_each_intact_backup_piece(
        *backup, size, [&](uint64_t offset, std::span<const uint8_t> bytes) {
          std::copy(bytes.begin(), bytes.end(), stream.begin() + static_cast<ptrdiff_t>(offset));
        });
    if (taken > 0 && sha512_hex(stream) == *manifest.primary_hash) {
      if (payload.on_use) payload.on_use();
      return stream;
    }
  }

  std::vector<uint8_t> decoded;
  if (backup) {
    // A backup of frames: each decoded as far as it goes, at its place; the
    // payload's bytes stand where no frame reaches, so that only real
    // disagreements are left to choose between. An old single-frame backup
    // decodes as far as it goes from its start.
    if (inline_copy.size() == size) decoded = inline_copy;
    const size_t frames = for_each_backup_piece_as_decoded(
        *backup, decoded.size(), [&](uint64_t offset, std::span<const uint8_t> bytes) {
          std::copy(bytes.begin(), bytes.end(), decoded.begin() + static_cast<ptrdiff_t>(offset));
        });
    if (frames == 0) {
      ZstdDecoder decoder(ErrorKind::Compression);
      decoded.clear();
      decoded.resize(decoder.decode_prefix(*backup, size, decoded));
    }
  }
  // Where the stripe checksums tell which payload stripes are bad, each is
  // taken from the decoded backup when that passes the stripe's checksum.
  if (auto stripes = sums ? sums->payload_sums() : std::nullopt;
      stripes && inline_copy.size() == size && decoded.size() == size &&
      stripes->size() == stripe_count(size, kStripeWidth)) {
    std::vector<uint8_t> stream = inline_copy;
    bool settled = true;
    for (uint64_t s = 0; s < stripes->size() && settled; ++s) {
      const uint64_t at = s * kStripeWidth;
      const size_t width = static_cast<size_t>(std::min(kStripeWidth, size - at));
      const auto mine = std::span<const uint8_t>(inline_copy).subspan(at, width);
      if (crc32c(mine) == (*stripes)[s]) continue;
      const auto theirs = std::span<const uint8_t>(decoded).subspan(at, width);
      settled = crc32c(theirs) == (*stripes)[s];
      if (settled) std::copy(theirs.begin(), theirs.end(), stream.begin() + static_cast<ptrdiff_t>(at));
    }
    if (settled && sha512_hex(stream) == *manifest.primary_hash) {
      if (payload.on_use) payload.on_use();
      return stream;
    }
  }
  if (auto combined = combine_copies(decoded, inline_copy, size, *manifest.primary_hash)) {
    if (payload.on_use) payload.on_use();
    return std::move(*combined);
  }
  throw CoreError::invalid_data(whole ? "primary hash mismatch" : "archive truncated");
}

}  // namespace

std::vector<uint8_t> restore_tar_from_backup(const ZuManifest& manifest,
                                             const std::optional<std::vector<uint8_t>>& backup,
                                             uint64_t manifest_text_len, int archive_fd,
                                             uint64_t archive_size, const PayloadUse& payload,
                                             const StripeSums* sums) {
  // The backup is the one stored block: its digest is the single entry of
  // the signed list, whatever backup_hash (which no signature covers) says.
  if (manifest.hashes.size() != 1) {
    throw CoreError::invalid_data("backup mode needs exactly one block digest");
  }
  // A file too short for the payload, the backup and the end blocks was cut
  // short: what it holds is only trusted through primary_hash.
  const uint64_t primary = manifest.primary_size.value_or(0);
  const uint64_t needed =
      backup ? sat_add(sat_add(primary, payload_offset(manifest_text_len)), kTarBlockSize + up512(backup->size()) + 2 * kTarBlockSize)
             : 0;
  if (backup && archive_size >= needed && sha512_hex(*backup) == manifest.hashes[0]) {
    try {
      BlockDecompressor decompressor;
      return decompress_stream_blob(decompressor, *backup, manifest);
    } catch (const CoreError&) {
      // A backup that does not decompress leaves the primary payload.
    }
  }
  return restore_from_payload(manifest, backup, manifest_text_len, archive_fd, archive_size, payload, sums);
}

std::vector<uint8_t> read_primary_payload(int archive_fd, uint64_t archive_size,
                                          uint64_t manifest_text_len, const ZuManifest& manifest) {
  if (!manifest.primary_size) {
    throw CoreError::invalid_data("backup unavailable and no primary size");
  }
  if (!manifest.primary_hash) {
    throw CoreError::invalid_data("backup unavailable and no primary hash");
  }
  const uint64_t size = *manifest.primary_size;
  const uint64_t offset = payload_offset(manifest_text_len);
  if (archive_size < offset || archive_size - offset < size) {
    throw CoreError::invalid_data("primary size exceeds archive");
  }
  if (size > kRestoreCeiling) throw CoreError::invalid_data("declared tar size exceeds limit");
  std::vector<uint8_t> payload(size);
  pread_exact(archive_fd, payload.data(), payload.size(), offset);
  if (sha512_hex(payload) != *manifest.primary_hash) {
    throw CoreError::invalid_data("primary hash mismatch");
  }
  return payload;
}

}  // namespace zu
