// The erasure code that protects each group of compressed bytes: a
// systematic Reed-Solomon code over GF(2^8) (polynomial 0x11D, generator 2)
// whose parity bytes are stored in archives and so are fixed exactly.
//
// With V the (K+M) x K matrix V[r][c] = r^c and T its top K x K square, the
// encoding matrix is E = V x inverse(T): its first K rows are the identity,
// row K+p holds the coefficients of parity shard p.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zu {

// A failure of the coder itself, carrying the coder's own message (for
// example "The number of provided shards is smaller than the one in codec").
// The group operations below wrap it into CoreError with their context.
class ParityCoderError : public std::exception {
 public:
  explicit ParityCoderError(const char* message) : message_(message) {}
  const char* what() const noexcept override { return message_; }

 private:
  const char* message_;
};

// One optional byte string per shard index; absent means lost or rejected.
using ShardSlots = std::vector<std::optional<std::vector<uint8_t>>>;

// The code for one (K, M). Holds the encoding tables and a cache of decoding
// tables per pattern of present shards.
class ErasureCode {
 public:
  // Throws ParityCoderError when K = 0, M = 0 or K + M > 256.
  ErasureCode(uint64_t data_shards, uint64_t parity_shards);

  size_t data_shards() const { return k_; }
  size_t parity_shards() const { return m_; }
  // E[row][col], row < K + M, col < K.
  uint8_t coefficient(size_t row, size_t col) const { return matrix_[row * k_ + col]; }

  // Computes the M parity shards from the K data shards, `len` bytes each.
  void encode(const uint8_t* const* data, uint8_t* const* parity, size_t len) const;

  // Adds data shard `index`'s part to the M parity shards, for callers that
  // see the data shards one at a time: parity shards that start zeroed hold
  // encode()'s result once each data shard was added exactly once.
  void encode_update(size_t index, const uint8_t* data, uint8_t* const* parity, size_t len) const;

  // Rebuilds the missing slots from the first K present ones (in index
  // order): the data slots always, the parity slots too unless `data_only`.
  // Checks, in this order: slot count equals K + M; walking the slots, each
  // present one is non-empty and as long as those before it; nothing to do
  // when all are present; at least K present. Throws ParityCoderError.
  void reconstruct(ShardSlots& slots, bool data_only);

  // The same checks; then writes the K data shards one after another into
  // `out` (resized to K times the shard length): present ones copied,
  // missing ones computed in place.
  void decode_data(const ShardSlots& slots, std::vector<uint8_t>& out);

  // Corrects damage inside shards, for a group whose digests leave fewer
  // than K shards trusted. `slots` holds every shard as read (the damaged
  // ones too, all of one length; absent ones are erased and filled in),
  // `trusted[i]` whether shard i matched its digest. Each stripe of
  // `stripe` bytes at the same offset in all shards is kept when its
  // columns are a codeword; otherwise rebuilt assuming exactly one
  // untrusted shard is wrong there, when exactly one such shard makes the
  // others agree (and at least one shard beyond K checks it); otherwise
  // rebuilt from the trusted shards, when there are at least K. Any other
  // stripe fails the whole. True only when every stripe was settled and
  // then `digest_ok(i, shard)` holds for every shard, so a miscorrection
  // is never accepted. Trusted slots are never changed; the others may be
  // left half corrected when it returns false.
  //
  // `bad`, when not empty, tells per shard and stripe whether the stripe
  // checksums found that stripe damaged (an empty list: not known). Where
  // it is known for every untrusted shard, a stripe the whole set cannot
  // settle is first rebuilt from the shards that pass, when they are at
  // least K; with known places up to M bad shards per stripe are settled.
  bool correct_stripes(ShardSlots& slots, const std::vector<bool>& trusted, size_t stripe,
                       const std::function<bool(size_t, std::span<const uint8_t>)>& digest_ok,
                       const std::vector<std::vector<bool>>& bad = {});

 private:
  // The checks of reconstruct; returns the common length and fills `present`.
  size_t check_slots(const ShardSlots& slots, std::vector<bool>& present) const;
  struct DecodePlan {
    std::vector<size_t> inputs;   // the first K present slots
    std::vector<size_t> outputs;  // the slots it rebuilds
    std::vector<uint8_t> tables;  // ec_init_tables of the output rows
  };
  const DecodePlan& plan_for(const std::vector<bool>& present, bool data_only);

  size_t k_;
  size_t m_;
  std::vector<uint8_t> matrix_;         // E, (K + M) x K, row-major
  std::vector<uint8_t> encode_tables_;  // ec_init_tables of E's parity rows
  std::map<std::pair<std::vector<bool>, bool>, DecodePlan> plans_;
  // Rebuilding every one of the K + M shards from the first K marked in
  // `from`: empty inputs when fewer than K are marked.
  struct ColumnPlan {
    std::vector<bool> from;
    std::vector<size_t> inputs;
    std::vector<uint8_t> tables;  // ec_init_tables of all K + M rows
  };
  ColumnPlan column_plan(std::vector<bool> from) const;
};

// The stripe width of ErasureCode::correct_stripes in the restore and the
// repair: a disk sector of 4 KiB damages at most two stripes of a shard.
constexpr size_t kCorrectionStripe = 4096;

// Erasure codes by (K, M), kept for the groups of one restore.
class ErasureCodeCache {
 public:
  // Throws ParityCoderError as the ErasureCode constructor.
  ErasureCode& get(uint64_t data_shards, uint64_t parity_shards);

 private:
  std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<ErasureCode>> codes_;
};

// Cuts compressed group bytes into K data shards of `shard_size` bytes
// (zero-filled past the data) and appends M parity shards. Throws
// CoreError(InvalidData): "data_shards must be > 0", "parity setup: {coder
// message}", "parity encode: {coder message}", or "shard size too small for
// group data" when K x shard_size cannot hold the bytes.
std::vector<std::vector<uint8_t>> encode_group_shards(std::span<const uint8_t> compressed,
                                                      uint64_t data_shards,
                                                      uint64_t parity_shards,
                                                      uint64_t shard_size);

// The same, writing into `shards` and reusing the buffers it already holds,
// for callers that encode group after group.
void encode_group_shards_into(std::span<const uint8_t> compressed, uint64_t data_shards,
                              uint64_t parity_shards, uint64_t shard_size,
                              std::vector<std::vector<uint8_t>>& shards);

// Returns the first `compressed_len` bytes of the group's data shards,
// rebuilding lost ones from parity. Present slots shorter than `shard_size`
// are zero-filled to it first. Throws CoreError(InvalidData): "parity init:
// {}" or "parity reconstruct: {}" with the coder's message. `cache`, when
// given, supplies the code and keeps its tables.
std::vector<uint8_t> reconstruct_group(ShardSlots slots, uint64_t data_shards,
                                       uint64_t parity_shards, uint64_t shard_size,
                                       uint64_t compressed_len, ErasureCodeCache* cache = nullptr);

// The same, padding `slots` in place and writing into `out`, whose buffer is
// reused from group to group.
void reconstruct_group_into(ShardSlots& slots, uint64_t data_shards, uint64_t parity_shards,
                            uint64_t shard_size, uint64_t compressed_len, ErasureCodeCache& cache,
                            std::vector<uint8_t>& out);

}  // namespace zu
