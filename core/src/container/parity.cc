/*
 * Implements the fixed Reed-Solomon code with ISA-L's table-driven GF(2^8) routines. The
 * constructor builds the encoding matrix E and the tables of its parity rows, which encode and
 * encode_update apply. reconstruct and decode_data validate the slots through check_slots, then
 * fetch a DecodePlan from plans_, cached per pattern of present shards, so these methods mutate
 * the object. correct_stripes builds ColumnPlans that regenerate every column of a stripe from K
 * inputs and tries them in turn on each stripe. The group functions cut or reassemble compressed
 * bytes and rethrow coder errors as CoreError with their context.
 */
#include "container/parity.h"

#include <isa-l.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "zu/error.h"

namespace zu {
namespace {

// The coder's messages, by cause.
constexpr const char* kTooFewShards = "The number of provided shards is smaller than the one in codec";
constexpr const char* kTooManyShards = "The number of provided shards is greater than the one in codec";
constexpr const char* kTooFewDataShards =
    "The number of provided data shards is smaller than the one in codec";
constexpr const char* kTooFewParityShards =
    "The number of provided parity shards is smaller than the one in codec";
constexpr const char* kIncorrectShardSize =
    "At least one of the provided shards is not of the correct size";
constexpr const char* kTooFewShardsPresent =
    "The number of shards present is smaller than number of parity shards, cannot reconstruct "
    "missing shards";
constexpr const char* kEmptyShard = "The first shard provided is of zero length";

// A byte can name at most 256 distinct rows r = 0..255 of the Vandermonde matrix, which bounds K +
// M.
constexpr size_t kMaxShards = 256;
// ec_encode_data takes an int length; longer shards go through in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;
// Patterns of lost shards seen in one restore are few; a hostile archive
// cycling through many only makes the cache start over.
constexpr size_t kMaxCachedPlans = 64;

// Repeated multiplication; with a = 0 and n >= 1 the result is 0, so row 0 of V is 1, 0, ..., 0.
uint8_t gf_pow(uint8_t a, size_t n) {
  uint8_t r = 1;  // a^0 = 1, also for a = 0
  for (size_t i = 0; i < n; ++i) r = gf_mul(r, a);
  return r;
}

// out = a (rows x n) times b (n x cols).
std::vector<uint8_t> gf_matmul(const uint8_t* a, size_t rows, size_t n, const uint8_t* b,
                               size_t cols) {
  std::vector<uint8_t> out(rows * cols, 0);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      uint8_t acc = 0;
      // Addition in GF(2^8) is XOR, so each product is XORed into the running sum.
      for (size_t i = 0; i < n; ++i) acc ^= gf_mul(a[r * n + i], b[i * cols + c]);
      out[r * cols + c] = acc;
    }
  }
  return out;
}

// Runs ISA-L's table-driven dot products over `len` bytes, in pieces that fit
// its int length.
void apply_tables(const std::vector<uint8_t>& tables, size_t k, size_t rows,
                  const uint8_t* const* in, uint8_t* const* out, size_t len) {
  // Allocated once and re-pointed at each piece's offset.
  std::vector<uint8_t*> src(k);
  std::vector<uint8_t*> dst(rows);
  for (size_t done = 0; done < len;) {
    const size_t piece = std::min(len - done, kMaxPiece);
    // ISA-L's interface takes non-const source pointers; the sources are only read.
    for (size_t i = 0; i < k; ++i) src[i] = const_cast<uint8_t*>(in[i]) + done;
    for (size_t i = 0; i < rows; ++i) dst[i] = out[i] + done;
    // For example, 2.5 GiB goes through as pieces of 1 GiB, 1 GiB and 0.5 GiB.
    ec_encode_data(static_cast<int>(piece), static_cast<int>(k), static_cast<int>(rows),
                   const_cast<uint8_t*>(tables.data()), src.data(), dst.data());
    done += piece;
  }
}

}  // namespace

ErasureCode::ErasureCode(uint64_t data_shards, uint64_t parity_shards) {
  // K is checked before M, and both before the sum, which selects the message: K = 200, M = 100
  // passes each bound alone but fails the sum with kTooManyShards.
  if (data_shards == 0) throw ParityCoderError(kTooFewDataShards);
  if (parity_shards == 0) throw ParityCoderError(kTooFewParityShards);
  if (data_shards > kMaxShards || parity_shards > kMaxShards ||
      data_shards + parity_shards > kMaxShards) {
    throw ParityCoderError(kTooManyShards);
  }
  k_ = data_shards;
  m_ = parity_shards;
  const size_t n = k_ + m_;

  std::vector<uint8_t> v(n * k_);
  for (size_t r = 0; r < n; ++r) {
    // Each r fits in a byte because n is at most 256, so all rows are distinct.
    for (size_t c = 0; c < k_; ++c) v[r * k_ + c] = gf_pow(static_cast<uint8_t>(r), c);
  }
  // The top square of a Vandermonde matrix with distinct rows is invertible.
  std::vector<uint8_t> top(v.begin(), v.begin() + k_ * k_);
  std::vector<uint8_t> top_inv(k_ * k_);
  if (gf_invert_matrix(top.data(), top_inv.data(), static_cast<int>(k_)) != 0) {
    throw std::logic_error("Vandermonde square not invertible");
  }
  // Multiplying by the inverse of the top square turns the first K rows into the identity, which
  // makes the code systematic.
  matrix_ = gf_matmul(v.data(), n, k_, top_inv.data(), k_);
  encode_tables_.resize(32 * k_ * m_);
  // Only the M parity rows, starting at offset K x K, are expanded; ISA-L needs 32 table bytes per
  // coefficient.
  ec_init_tables(static_cast<int>(k_), static_cast<int>(m_), matrix_.data() + k_ * k_,
                 encode_tables_.data());
}

void ErasureCode::encode(const uint8_t* const* data, uint8_t* const* parity, size_t len) const {
  apply_tables(encode_tables_, k_, m_, data, parity, len);
}

void ErasureCode::encode_update(size_t index, const uint8_t* data, uint8_t* const* parity,
                                size_t len) const {
  if (index >= k_) throw std::logic_error("encode_update: no such data shard");
  for (size_t done = 0; done < len;) {
    const size_t piece = std::min(len - done, kMaxPiece);
    // A fixed array is enough because M is at most 255.
    std::array<uint8_t*, kMaxShards> dst{};
    for (size_t i = 0; i < m_; ++i) dst[i] = parity[i] + done;
    // Each call XORs this data shard's contribution into all M parity shards, so adding a shard
    // twice cancels it out.
    ec_encode_data_update(static_cast<int>(piece), static_cast<int>(k_), static_cast<int>(m_),
                          static_cast<int>(index), const_cast<uint8_t*>(encode_tables_.data()),
                          const_cast<uint8_t*>(data) + done, dst.data());
    done += piece;
  }
}

const ErasureCode::DecodePlan& ErasureCode::plan_for(const std::vector<bool>& present,
                                                     bool data_only) {
  // data_only is part of the key because it changes which outputs the plan holds.
  auto key = std::make_pair(present, data_only);
  if (auto it = plans_.find(key); it != plans_.end()) return it->second;
  // Clearing destroys every plan returned before, so a reference from plan_for must not be held
  // across another call.
  if (plans_.size() >= kMaxCachedPlans) plans_.clear();

  DecodePlan plan;
  // Only the first K present slots in index order are inputs: with K = 3 and present F,T,T,F,T,T
  // the inputs are 1, 2 and 4. check_slots has already ensured at least K are present.
  for (size_t i = 0; i < present.size() && plan.inputs.size() < k_; ++i) {
    if (present[i]) plan.inputs.push_back(i);
  }
  // Rows of E for the chosen inputs; their inverse maps inputs to data.
  std::vector<uint8_t> sub(k_ * k_);
  for (size_t r = 0; r < k_; ++r) {
    std::memcpy(&sub[r * k_], &matrix_[plan.inputs[r] * k_], k_);
  }
  std::vector<uint8_t> inv(k_ * k_);
  if (gf_invert_matrix(sub.data(), inv.data(), static_cast<int>(k_)) != 0) {
    throw std::logic_error("erasure code rows not invertible");
  }
  // A missing shard i is row i of E times the data, so E[i] x inv applied
  // to the inputs; for a data shard that is simply row i of inv.
  std::vector<uint8_t> rows;
  const size_t limit = data_only ? k_ : k_ + m_;
  for (size_t i = 0; i < limit; ++i) {
    if (present[i]) continue;
    plan.outputs.push_back(i);
    // A 1 x K row times inv gives the coefficients that compute shard i from the chosen inputs.
    auto row = gf_matmul(&matrix_[i * k_], 1, k_, inv.data(), k_);
    rows.insert(rows.end(), row.begin(), row.end());
  }
  // The table stays non-empty even without outputs, as when data_only is set and only parity slots
  // are missing; callers return early then.
  plan.tables.resize(32 * k_ * std::max<size_t>(plan.outputs.size(), 1));
  if (!plan.outputs.empty()) {
    ec_init_tables(static_cast<int>(k_), static_cast<int>(plan.outputs.size()), rows.data(),
                   plan.tables.data());
  }
  // Map nodes do not move on insertion, so the returned reference stays valid until the cache is
  // cleared.
  return plans_.emplace(std::move(key), std::move(plan)).first->second;
}

size_t ErasureCode::check_slots(const ShardSlots& slots, std::vector<bool>& present) const {
  const size_t n = k_ + m_;
  if (slots.size() < n) throw ParityCoderError(kTooFewShards);
  if (slots.size() > n) throw ParityCoderError(kTooManyShards);
  present.assign(n, false);
  size_t count = 0;
  std::optional<size_t> len;
  for (size_t i = 0; i < n; ++i) {
    if (!slots[i]) continue;
    // Emptiness is tested before length, so an empty shard reports kEmptyShard even after a longer
    // one.
    if (slots[i]->empty()) throw ParityCoderError(kEmptyShard);
    // Each present slot is compared with the last one seen, so by induction all share one length.
    if (len && slots[i]->size() != *len) throw ParityCoderError(kIncorrectShardSize);
    len = slots[i]->size();
    present[i] = true;
    ++count;
  }
  // With K = 4 and M = 2, three present slots throw, while all six pass.
  if (count < n && count < k_) throw ParityCoderError(kTooFewShardsPresent);
  return len.value_or(0);
}

void ErasureCode::reconstruct(ShardSlots& slots, bool data_only) {
  std::vector<bool> present;
  const size_t len = check_slots(slots, present);
  // Nothing is missing, so no plan is built or cached.
  if (std::find(present.begin(), present.end(), false) == present.end()) return;
  const DecodePlan& plan = plan_for(present, data_only);
  if (plan.outputs.empty()) return;
  std::vector<const uint8_t*> in;
  for (size_t i : plan.inputs) in.push_back(slots[i]->data());
  std::vector<uint8_t*> out;
  for (size_t i : plan.outputs) {
    // The missing slot becomes a zeroed buffer of the common length, which the tables then
    // overwrite.
    slots[i].emplace(len);
    out.push_back(slots[i]->data());
  }
  apply_tables(plan.tables, k_, plan.outputs.size(), in.data(), out.data(), len);
}

void ErasureCode::decode_data(const ShardSlots& slots, std::vector<uint8_t>& out) {
  std::vector<bool> present;
  const size_t len = check_slots(slots, present);
  // Data shard j occupies bytes j x len onward: with K = 4 and len = 1000, out holds 4000 bytes
  // and shard 2 starts at 2000.
  out.resize(k_ * len);
  for (size_t j = 0; j < k_; ++j) {
    if (present[j]) std::memcpy(out.data() + j * len, slots[j]->data(), len);
  }
  // Missing parity shards alone do not matter here, since only the data shards are needed.
  if (std::find(present.begin(), present.begin() + k_, false) == present.begin() + k_) return;
  const DecodePlan& plan = plan_for(present, /*data_only=*/true);
  if (plan.outputs.empty()) return;
  std::vector<const uint8_t*> in;
  for (size_t i : plan.inputs) in.push_back(slots[i]->data());
  std::vector<uint8_t*> dst;
  for (size_t j : plan.outputs) dst.push_back(out.data() + j * len);
  // Missing data shards are computed straight into their place in `out`, so no temporary slot
  // buffers are needed.
  apply_tables(plan.tables, k_, plan.outputs.size(), in.data(), dst.data(), len);
}

ErasureCode::ColumnPlan ErasureCode::column_plan(std::vector<bool> from) const {
  ColumnPlan plan;
  plan.from = std::move(from);
  for (size_t i = 0; i < plan.from.size() && plan.inputs.size() < k_; ++i) {
    if (plan.from[i]) plan.inputs.push_back(i);
  }
  // Empty inputs mark the plan as unusable, and consistent() treats such a plan as failing.
  if (plan.inputs.size() < k_) {
    plan.inputs.clear();
    return plan;
  }
  std::vector<uint8_t> sub(k_ * k_);
  for (size_t r = 0; r < k_; ++r) std::memcpy(&sub[r * k_], &matrix_[plan.inputs[r] * k_], k_);
  std::vector<uint8_t> inv(k_ * k_);
  if (gf_invert_matrix(sub.data(), inv.data(), static_cast<int>(k_)) != 0) {
    plan.inputs.clear();  // these rows cannot rebuild the rest: a way not taken
    return plan;
  }
  const size_t n = k_ + m_;
  // All K + M rows are expanded, so the plan regenerates every column, including its own inputs,
  // and every marked shard can be compared.
  const std::vector<uint8_t> rows = gf_matmul(matrix_.data(), n, k_, inv.data(), k_);
  plan.tables.resize(32 * k_ * n);
  ec_init_tables(static_cast<int>(k_), static_cast<int>(n), const_cast<uint8_t*>(rows.data()),
                 plan.tables.data());
  return plan;
}

bool ErasureCode::correct_stripes(
    ShardSlots& slots, const std::vector<bool>& trusted, size_t stripe,
    const std::function<bool(size_t, std::span<const uint8_t>)>& digest_ok,
    const std::vector<std::vector<bool>>& bad) {
  const size_t n = k_ + m_;
  // Shape problems give false instead of throwing; the stripe bound keeps each ec_encode_data
  // length within int.
  if (slots.size() != n || trusted.size() != n || stripe == 0 || stripe > kMaxPiece) return false;
  std::optional<size_t> len;
  std::vector<bool> present(n, false);
  for (size_t i = 0; i < n; ++i) {
    if (!slots[i]) {
      // A trusted shard that is absent makes the request unsatisfiable.
      if (trusted[i]) return false;
      continue;
    }
    if (slots[i]->empty() || (len && slots[i]->size() != *len)) return false;
    len = slots[i]->size();
    present[i] = true;
  }
  // No shard at all is present, so no length is known.
  if (!len) return false;
  for (auto& slot : slots) {
    if (!slot) slot.emplace(*len, 0);
  }

  // The ways a stripe may be settled, tried in this order: every present
  // shard agrees; all but shard i agree (one plan per untrusted present i);
  // the trusted shards rebuild the rest. A way that leaves no shard beyond
  // the K inputs to check it cannot tell right from wrong, so only the
  // last may do without one.
  const auto count = [](const std::vector<bool>& v) {
    return static_cast<size_t>(std::count(v.begin(), v.end(), true));
  };
  std::vector<ColumnPlan> single;  // one unknown bad shard
  // With exactly K present shards nothing would check the inputs, so the all-false list yields an
  // unusable plan: K = 4, M = 2 needs at least 5 present shards.
  const ColumnPlan whole = column_plan(count(present) > k_ ? present : std::vector<bool>(n, false));
  for (size_t i = 0; i < n; ++i) {
    if (!present[i] || trusted[i]) continue;
    std::vector<bool> from = present;
    from[i] = false;
    // Dropping shard i must still leave more than K shards, so at least one can check the result.
    if (count(from) <= k_) continue;
    single.push_back(column_plan(std::move(from)));
  }
  // With fewer than K trusted shards this plan is unusable, and any stripe that reaches it fails.
  const ColumnPlan known = column_plan(trusted);
  // Plans for the shards the stripe checksums leave, one per pattern met.
  std::map<std::vector<bool>, ColumnPlan> located;

  // One column per shard: with n = 6 and stripe 4096 the scratch holds 24576 bytes, shard i at i x
  // 4096.
  std::vector<uint8_t> scratch(n * stripe);
  std::vector<uint8_t*> src(k_);
  std::vector<uint8_t*> dst(n);
  for (size_t i = 0; i < n; ++i) dst[i] = scratch.data() + i * stripe;
  // Rebuilds all K + M columns of the stripe at `at` into `scratch` through
  // `plan`, and tells whether every shard it was built from agrees.
  const auto consistent = [&](const ColumnPlan& plan, size_t at, size_t width) {
    if (plan.inputs.empty()) return false;
    for (size_t r = 0; r < k_; ++r) src[r] = slots[plan.inputs[r]]->data() + at;
    ec_encode_data(static_cast<int>(width), static_cast<int>(k_), static_cast<int>(n),
                   const_cast<uint8_t*>(plan.tables.data()), src.data(), dst.data());
    for (size_t j = 0; j < n; ++j) {
      if (plan.from[j] && std::memcmp(dst[j], slots[j]->data() + at, width) != 0) return false;
    }
    return true;
  };
  // Only unmarked shards are overwritten, so the shards a plan was built from, including every
  // trusted one, keep their bytes.
  const auto take = [&](const ColumnPlan& plan, size_t at, size_t width) {
    for (size_t j = 0; j < n; ++j) {
      if (!plan.from[j]) std::memcpy(slots[j]->data() + at, dst[j], width);
    }
  };

  for (size_t at = 0; at < *len; at += stripe) {
    // The last stripe may be shorter: len 10000 with stripe 4096 gives widths 4096, 4096 and 1808.
    const size_t width = std::min(stripe, *len - at);
    if (consistent(whole, at, width)) {
      take(whole, at, width);
      continue;
    }
    // Where the stripe checksums of every untrusted shard are known, the
    // shards they pass rebuild the others (up to M of them).
    if (!bad.empty()) {
      std::vector<bool> from = present;
      bool known_here = true;
      const size_t index = at / stripe;
      for (size_t i = 0; i < n && known_here; ++i) {
        if (!present[i] || trusted[i]) continue;
        // If any untrusted present shard has no entry for this stripe, the checksum route is
        // skipped for it.
        if (i >= bad.size() || index >= bad[i].size()) {
          known_here = false;
        } else if (bad[i][index]) {
          from[i] = false;
        }
      }
      // With exactly K passing shards the comparison cannot fail, so the stripe checksums alone
      // decide that route.
      if (known_here && count(from) >= k_) {
        auto it = located.find(from);
        // Plans are built lazily and kept per pattern of passing shards for later stripes.
        if (it == located.end()) it = located.emplace(from, column_plan(from)).first;
        if (consistent(it->second, at, width)) {
          take(it->second, at, width);
          continue;
        }
      }
    }
    const ColumnPlan* found = nullptr;
    bool ambiguous = false;
    for (const ColumnPlan& plan : single) {
      if (!consistent(plan, at, width)) continue;
      // A second consistent plan means two different single-shard repairs fit, so neither is used
      // and the stripe falls through to the trusted shards.
      if (found) {
        ambiguous = true;
        break;
      }
      found = &plan;
    }
    if (found && !ambiguous) {
      consistent(*found, at, width);  // scratch holds the last plan tried
      take(*found, at, width);
      continue;
    }
    // Returning false here leaves stripes that were already settled in their rewritten state.
    if (!consistent(known, at, width)) return false;
    take(known, at, width);
  }
  for (size_t i = 0; i < n; ++i) {
    // Each corrected shard must match its digest in full; trusted shards are skipped because they
    // were never changed.
    if (!trusted[i] && !digest_ok(i, *slots[i])) return false;
  }
  return true;
}

// The code is built on first request; unique_ptr keeps returned references valid as the map grows,
// and a constructor that throws leaves nothing cached.
ErasureCode& ErasureCodeCache::get(uint64_t data_shards, uint64_t parity_shards) {
  auto key = std::make_pair(data_shards, parity_shards);
  auto it = codes_.find(key);
  if (it == codes_.end()) {
    auto code = std::make_unique<ErasureCode>(data_shards, parity_shards);
    it = codes_.emplace(key, std::move(code)).first;
  }
  return *it->second;
}

std::vector<std::vector<uint8_t>> encode_group_shards(std::span<const uint8_t> compressed,
                                                      uint64_t data_shards,
                                                      uint64_t parity_shards,
                                                      uint64_t shard_size) {
  std::vector<std::vector<uint8_t>> shards;
  encode_group_shards_into(compressed, data_shards, parity_shards, shard_size, shards);
  return shards;
}

void encode_group_shards_into(std::span<const uint8_t> compressed, uint64_t data_shards,
                              uint64_t parity_shards, uint64_t shard_size,
                              std::vector<std::vector<uint8_t>>& shards) {
  // Checked here so a zero K gets this message rather than the coder's.
  if (data_shards == 0) throw CoreError::invalid_data("data_shards must be > 0");
  std::optional<ErasureCode> code;
  try {
    // The optional lets the try block cover only construction, so only setup errors get the
    // "parity setup" prefix.
    code.emplace(data_shards, parity_shards);
  } catch (const ParityCoderError& e) {
    throw CoreError::invalid_data(std::string("parity setup: ") + e.what());
  }
  const size_t k = code->data_shards();
  // Bytes past K shards would be silently dropped; refuse instead.
  if (!compressed.empty() && (shard_size == 0 || (compressed.size() - 1) / k >= shard_size)) {
    throw CoreError::invalid_data("shard size too small for group data");
  }
  // Reached only with empty data and shard_size 0.
  if (shard_size == 0) throw CoreError::invalid_data(std::string("parity encode: ") + kEmptyShard);

  shards.resize(k + code->parity_shards());
  std::vector<const uint8_t*> data(k);
  std::vector<uint8_t*> parity(code->parity_shards());
  for (size_t j = 0; j < shards.size(); ++j) {
    shards[j].resize(shard_size);
    if (j < k) {
      // Offsets are clamped to the data: 10 bytes, K = 3, shard 4 give shard 0 bytes 0-3, shard 1
      // bytes 4-7, shard 2 bytes 8-9 and then two zeros.
      const size_t from = std::min<uint64_t>(compressed.size(), j * shard_size);
      const size_t to = std::min<uint64_t>(compressed.size(), (j + 1) * shard_size);
      std::copy(compressed.begin() + from, compressed.begin() + to, shards[j].begin());
      std::fill(shards[j].begin() + (to - from), shards[j].end(), 0);
      data[j] = shards[j].data();
    } else {
      parity[j - k] = shards[j].data();
    }
  }
  code->encode(data.data(), parity.data(), shard_size);
}

std::vector<uint8_t> reconstruct_group(ShardSlots slots, uint64_t data_shards,
                                       uint64_t parity_shards, uint64_t shard_size,
                                       uint64_t compressed_len, ErasureCodeCache* cache) {
  // Used when no cache is given; its tables are dropped on return.
  ErasureCodeCache own;
  std::vector<uint8_t> out;
  // `slots` is this function's own copy, so the padding below does not reach the caller's slots.
  reconstruct_group_into(slots, data_shards, parity_shards, shard_size, compressed_len,
                         cache ? *cache : own, out);
  return out;
}

void reconstruct_group_into(ShardSlots& slots, uint64_t data_shards, uint64_t parity_shards,
                            uint64_t shard_size, uint64_t compressed_len, ErasureCodeCache& cache,
                            std::vector<uint8_t>& out) {
  ErasureCode* code = nullptr;
  try {
    code = &cache.get(data_shards, parity_shards);
  } catch (const ParityCoderError& e) {
    throw CoreError::invalid_data(std::string("parity init: ") + e.what());
  }
  // Padding cannot change the outcome of the slot-count check, which comes
  // first, so a wrong count skips it.
  if (slots.size() == code->data_shards() + code->parity_shards()) {
    for (auto& slot : slots) {
      // Slots longer than shard_size are left as they are.
      if (slot && slot->size() < shard_size) slot->resize(shard_size, 0);
    }
  }
  try {
    code->decode_data(slots, out);
  } catch (const ParityCoderError& e) {
    throw CoreError::invalid_data(std::string("parity reconstruct: ") + e.what());
  }
  // Drops the zero padding of the last data shard: K = 3, shard 4 and compressed_len 10 trim 12
  // bytes to 10. A larger compressed_len leaves `out` as it is.
  if (out.size() > compressed_len) out.resize(compressed_len);
}

}  // namespace zu
