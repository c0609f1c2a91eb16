// Groups taken over from an earlier archive: only an encoding of exactly
// the bytes the new stream holds at that range is kept; anything else,
// however well its digests match the earlier manifest, is encoded again.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container/blocks.h"
#include "container/group_encoder.h"
#include "container/parity.h"
#include "container/stream_source.h"
#include "hashing/hashing.h"
#include "test_util.h"
#include "zu/file_util.h"

namespace zu {
namespace {

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 131 + seed) % 251);
  return out;
}

// An earlier archive's group as its writer left it: shards in a file, the
// digests its manifest lists (which a hostile writer makes match whatever
// shards it stores).
struct OldGroup {
  std::vector<std::vector<uint8_t>> shards;
  uint64_t compressed_len = 0;
  uint64_t shard_size = 0;
};

OldGroup encode(const std::vector<uint8_t>& bytes, uint64_t k, uint64_t m) {
  BlockCompressor compressor;
  std::vector<uint8_t> compressed;
  OldGroup g;
  g.compressed_len = compressor.compress_into(bytes, compressed);
  g.shard_size = (g.compressed_len + k - 1) / k;
  g.shards = encode_group_shards(std::span<const uint8_t>(compressed).first(g.compressed_len), k, m,
                                 g.shard_size);
  return g;
}

struct Outcome {
  size_t reused = 0;
  std::vector<std::string> digests;
};

// Encodes `stream` as one group offered `old` in its place.
Outcome encode_offered(const test::TempDir& dir, const std::vector<uint8_t>& stream, const OldGroup& old) {
  PackOptions options;
  options.worker_threads = 1;
  UniqueFd tar(::open((dir / "tar").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  UniqueFd shards(::open((dir / "shards").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  write_all(tar.get(), stream.data(), stream.size());
  std::vector<std::string> digests;
  ReusedGroup r;
  r.fd = shards.get();
  uint64_t at = 0;
  for (const auto& s : old.shards) {
    write_all(shards.get(), s.data(), s.size());
    r.shards.emplace_back(at, s.size());
    at += s.size();
    digests.push_back(sha512_hex(s));
  }
  r.digests = digests;
  r.compressed_len = old.compressed_len;
  r.shard_size = old.shard_size;
  FileSource source(tar.get(), stream.size());
  GroupEncoder encoder(source, options, [](uint64_t, uint64_t, std::span<const uint8_t>) {}, {});
  run_ordered_stream(encoder.workers(), encoder.work(), [&](const auto& announce) {
    announce(encoder.add_reused({0, stream.size()}, r));
  });
  return {encoder.reused_count(), encoder.output().hashes};
}

TEST(GroupEncoderReuse, KeepsOnlyAnEncodingOfTheRangesOwnBytes) {
  const PackOptions defaults;
  const uint64_t k = defaults.data_shards, m = defaults.parity_shards;
  const std::vector<uint8_t> stream = pattern(200000, 7);
  const OldGroup own = encode(stream, k, m);

  // Shards of other bytes of the same length, with digests to match.
  const OldGroup other = encode(pattern(stream.size(), 9), k, m);
  // The range's own data shards with parity that does not follow from them.
  OldGroup bad_parity = own;
  bad_parity.shards[k][0] ^= 0x40;
  // The range's own compressed bytes with stray bytes in the last shard's padding.
  OldGroup bad_padding = own;
  const uint64_t pad = own.shard_size * k - own.compressed_len;
  ASSERT_GT(pad, 0u) << "the fixture needs a padded last data shard";
  bad_padding.shards[k - 1].back() = 0x5a;
  // Empty shards whose compressed length wraps the shard size round to 0.
  OldGroup wrapped;
  wrapped.shards.resize(k + m);
  wrapped.compressed_len = UINT64_MAX;
  wrapped.shard_size = 0;
  ASSERT_GT(k, 1u) << "the shard size wraps only with several data shards";

  struct Case {
    const char* name;
    const OldGroup& old;
    bool kept;
  };
  const Case cases[] = {
      {"its own encoding", own, true},
      {"another range's encoding", other, false},
      {"parity that does not follow", bad_parity, false},
      {"padding that is not zeros", bad_padding, false},
      {"a compressed length past the shards", wrapped, false},
  };
  const std::vector<std::string> fresh = [&] {
    std::vector<std::string> d;
    for (const auto& s : own.shards) d.push_back(sha512_hex(s));
    return d;
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const Outcome got = encode_offered(dir, stream, c.old);
    EXPECT_EQ(got.reused, c.kept ? 1u : 0u);
    // Kept or not, the group is the range's own encoding.
    EXPECT_EQ(got.digests, fresh);
  }
}

}  // namespace
}  // namespace zu
