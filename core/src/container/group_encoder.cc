#include "container/group_encoder.h"

#include <algorithm>
#include <cstring>

#include "zu/error.h"
#include "zu/file_util.h"
#include "container/parity.h"

namespace zu {
namespace {

// The least span a group is planned for, whatever the shard size.
constexpr uint64_t kMinGroupSpan = 1048576;

}  // namespace

void stream_stripe_sums(const StreamSource& source, uint64_t length, SumsSpool& out, uint64_t from) {
  constexpr uint64_t kPiece = 256 * kStripeWidth;
  std::vector<uint8_t> sums;
  std::vector<uint8_t> piece;
  for (uint64_t at = from; at < length; at += kPiece) {
    piece.resize(static_cast<size_t>(std::min(kPiece, length - at)));
    source.read_at(at, piece.data(), piece.size());
    sums.clear();
    append_stripe_sums(piece, kStripeWidth, sums);
    out.append(sums);
  }
}

GroupEncoder::GroupEncoder(const StreamSource& tar, const PackOptions& options, ShardWriter write_shard,
                           std::function<void(const GroupRange&)> wait_ready)
    : tar_(tar), k_(options.data_shards), m_(options.parity_shards), write_shard_(std::move(write_shard)),
      wait_ready_(std::move(wait_ready)), progress_(options.progress) {
  if (k_ == 0) throw CoreError::invalid_data("data_shards must be > 0");
  workers_ = options.worker_threads ? options.worker_threads : default_worker_count();
  slots_ = std::vector<EncodedGroup>(workers_);
  work_.compute = [this](size_t i, size_t w) { compute(i, slots_[w]); };
  work_.commit = [this](size_t, size_t w) { commit(slots_[w]); };
}

uint64_t GroupEncoder::group_span(const PackOptions& options) {
  return std::max(options.chunk_size * options.data_shards, kMinGroupSpan);
}

size_t GroupEncoder::add(const std::vector<GroupRange>& ranges) {
  std::lock_guard lock(mu_);
  ranges_.insert(ranges_.end(), ranges.begin(), ranges.end());
  return ranges_.size();
}

size_t GroupEncoder::add_reused(const GroupRange& range, ReusedGroup reused) {
  std::lock_guard lock(mu_);
  reused_.emplace(ranges_.size(), std::move(reused));
  ranges_.push_back(range);
  return ranges_.size();
}

bool GroupEncoder::take_reused(const ReusedGroup& reused, EncodedGroup& g) {
  if (reused.shards.size() != k_ + m_ || reused.digests.size() != reused.shards.size() ||
      reused.compressed_len == 0 ||
      reused.shard_size != reused.compressed_len / k_ + (reused.compressed_len % k_ != 0 ? 1 : 0) ||
      g.bytes.empty()) {
    return false;
  }
  // Digests only say the shards are those the earlier manifest lists; that
  // manifest need not be the user's, and its restore may have taken the
  // range from the inline payload without decoding them. The shards are
  // kept only when they are this range's encoding: the data shards
  // decompress to exactly the bytes the new stream holds here, and the
  // parity shards (and the padding) are what encoding them gives. The data
  // shards are read into place as the compressed range; the parity shards
  // are not read at all, their encoding is checked against their digests.
  // The sizes are those of the members in the earlier file, so checking
  // them first bounds what is read.
  const uint64_t shard_size = reused.shard_size;
  for (const auto& [offset, size] : reused.shards) {
    if (size != shard_size) return false;
  }
  g.compressed.resize(static_cast<size_t>(k_ * shard_size));
  for (uint64_t s = 0; s < k_; ++s) {
    const std::span<uint8_t> into(g.compressed.data() + s * shard_size, static_cast<size_t>(shard_size));
    if (pread_full(reused.fd, into.data(), into.size(), reused.shards[s].first) != into.size() ||
        sha512_hex(into) != reused.digests[s]) {
      return false;
    }
  }
  const std::span<const uint8_t> compressed =
      std::span<const uint8_t>(g.compressed).first(static_cast<size_t>(reused.compressed_len));
  try {
    if (!decompresses_to(compressed, g.bytes)) return false;
    encode_group_shards_into(compressed, k_, m_, shard_size, g.shards);
  } catch (const CoreError&) {
    return false;
  }
  for (uint64_t s = 0; s < k_ + m_; ++s) {
    const bool same = s < k_ ? std::memcmp(g.shards[s].data(), g.compressed.data() + s * shard_size,
                                           static_cast<size_t>(shard_size)) == 0
                             : sha512_hex(g.shards[s]) == reused.digests[s];
    if (!same) return false;
  }
  g.digests.assign(reused.digests.begin(), reused.digests.end());
  g.stripe_sums.clear();
  for (const auto& shard : g.shards) append_stripe_sums(shard, kStripeWidth, g.stripe_sums);
  g.compressed_len = reused.compressed_len;
  g.shard_size = shard_size;
  return true;
}

std::string GroupEncoder::digest_prefix(uint64_t length) {
  if (contiguous_ && digested_ == length) return digest_->peek_hex();
  return tar_.digest_prefix(length);
}

std::optional<StreamMidstate> GroupEncoder::midstate(uint64_t length) const {
  if (!contiguous_ || digested_ != length || !last_start_) return std::nullopt;
  return StreamMidstate{last_start_->length, sha512_state_hex(*last_start_)};
}

void GroupEncoder::continue_after(ParityOutput kept, const Sha512State& state) {
  out_ = std::move(kept);
  shard_total_ = out_.hashes.size();
  digest_.emplace(state);
  digested_ = state.length;
  sums_from_start_ = false;
}

void GroupEncoder::compute(size_t i, EncodedGroup& g) {
  {
    std::lock_guard lock(mu_);
    g.range = ranges_[i];
  }
  if (wait_ready_) wait_ready_(g.range);
  g.bytes.resize(static_cast<size_t>(g.range.end - g.range.start));
  tar_.read_at(g.range.start, g.bytes.data(), g.bytes.size());
  const ReusedGroup* reused = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = reused_.find(i);
    if (it != reused_.end()) reused = &it->second;
  }
  // The map only grows, and its nodes stay where they are.
  if (reused && take_reused(*reused, g)) {
    ++reused_taken_;
    return;
  }
  g.compressed_len = g.compressor.compress_into(g.bytes, g.compressed);
  g.shard_size = std::max<uint64_t>(1, (g.compressed_len + k_ - 1) / k_);
  encode_group_shards_into(std::span<const uint8_t>(g.compressed).first(g.compressed_len), k_, m_,
                           g.shard_size, g.shards);
  g.digests.clear();
  g.stripe_sums.clear();
  for (const auto& shard : g.shards) {
    g.digests.push_back(sha512_hex(shard));
    append_stripe_sums(shard, kStripeWidth, g.stripe_sums);
  }
}

void GroupEncoder::stripe_sums_prefix(uint64_t length, SumsSpool& out) {
  if (contiguous_ && sums_from_start_ && digested_ >= length) {
    stream_sums_.whole().read_prefix(length / kStripeWidth * 4, [&](std::span<const uint8_t> sums) { out.append(sums); });
    const uint64_t tail = length % kStripeWidth;
    if (tail != 0) {
      std::vector<uint8_t> last(static_cast<size_t>(tail));
      tar_.read_at(length - tail, last.data(), last.size());
      std::vector<uint8_t> sum;
      append_stripe_sums(last, kStripeWidth, sum);
      out.append(sum);
    }
    return;
  }
  stream_stripe_sums(tar_, length, out);
}

void GroupEncoder::commit(EncodedGroup& g) {
  for (size_t s = 0; s < g.shards.size(); ++s) {
    out_.hashes.push_back(std::move(g.digests[s]));
    out_.block_sizes.push_back(g.shards[s].size());
    write_shard_(out_.groups.size(), s, g.shards[s]);
  }
  out_.groups.push_back(GroupMeta{g.range.start, g.range.end - g.range.start, g.compressed_len,
                                  k_, m_, g.shard_size, shard_total_,
                                  static_cast<uint64_t>(g.shards.size())});
  out_.stripe_sums->append(g.stripe_sums);
  shard_total_ += g.shards.size();
  out_.compressed_bytes += g.compressed_len;
  progress_advance(progress_, g.range.end - g.range.start);
  if (contiguous_ && g.range.start == digested_) {
    last_start_ = digest_->state();
    digest_->update(g.bytes);
    if (sums_from_start_) stream_sums_.feed(g.bytes);
    digested_ = g.range.end;
  } else {
    contiguous_ = false;
  }
}

}  // namespace zu
