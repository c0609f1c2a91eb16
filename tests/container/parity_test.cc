/*
 * Checks the Reed–Solomon style code that turns a group of bytes into k data shards plus m parity
 * shards and rebuilds the group from whichever shards survive. Shards move as ShardSlots, one
 * optional buffer per shard, where a reset slot means a lost shard. Failures surface as CoreError
 * of kind InvalidData, and message_of turns them into text so that both the wording and the order
 * of checks can be compared. An ErasureCode can also correct damaged stripes inside present
 * shards, accepting a result only when a caller-supplied per-shard check passes.
 */
#include "container/parity.h"

#include <isa-l.h>

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "zu/error.h"

namespace zu {
namespace {

using Bytes = std::vector<uint8_t>;

// Linear congruential steps over a 32-bit state, keeping the top byte of each; the same seed
// always yields the same bytes, so a failing case can be replayed.
Bytes random_bytes(size_t n, uint32_t seed) {
  Bytes v(n);
  for (auto& b : v) {
    seed = seed * 1664525 + 1013904223;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

// Returns the message of a CoreError thrown by f, which must be of kind InvalidData; "no error"
// when f returns, so a missing throw shows up as a text mismatch, while other exception types
// escape and fail the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    return e.message();
  }
  return "no error";
}

// Every shard becomes a present slot; tests then reset individual slots to model lost shards.
ShardSlots slots_of(const std::vector<Bytes>& shards) {
  return ShardSlots(shards.begin(), shards.end());
}

// Codec wording shared by several expectations, each adding its own prefix such as "parity
// reconstruct: ".
const std::string kPresentTooFew =
    "The number of shards present is smaller than number of parity shards, cannot reconstruct "
    "missing shards";

TEST(ParityTest, EncodingMatrixOfFourPlusTwo) {
  // The first four rows form the identity, so data shards are stored as plain slices of the group.
  ErasureCode code(4, 2);
  for (size_t r = 0; r < 4; ++r) {
    for (size_t c = 0; c < 4; ++c) EXPECT_EQ(code.coefficient(r, c), r == c ? 1 : 0);
  }
  const uint8_t parity[2][4] = {{0x1b, 0x1c, 0x12, 0x14}, {0x1c, 0x1b, 0x14, 0x12}};
  for (size_t p = 0; p < 2; ++p) {
    for (size_t c = 0; c < 4; ++c) EXPECT_EQ(code.coefficient(4 + p, c), parity[p][c]);
  }
}

TEST(ParityTest, KnownShardsOfTenBytes) {
  Bytes c = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Ten bytes over four 3-byte shards: shards 0 to 2 take bytes 1 to 9, shard 3 takes byte 10 plus
  // two zero pad bytes, and the group length 10 trims that padding off again.
  auto shards = encode_group_shards(c, 4, 2, 3);
  const std::vector<Bytes> expected = {{1, 2, 3},          {4, 5, 6},         {7, 8, 9},
                                       {10, 0, 0},         {0x9d, 0xca, 0xe7}, {0xa8, 0xef, 0xca}};
  EXPECT_EQ(shards, expected);
  EXPECT_EQ(reconstruct_group(slots_of(shards), 4, 2, 3, 10), c);
}

// Reused buffers must not leak bytes of an earlier, larger group.
TEST(ParityTest, ReusedBuffersGiveFreshResults) {
  std::vector<Bytes> shards;
  // The larger first call fills the buffers with 1000-byte shards, so the second call must shrink
  // them to 3 bytes, not just overwrite their front.
  encode_group_shards_into(random_bytes(4000, 1), 4, 2, 1000, shards);
  Bytes small = random_bytes(10, 2);
  encode_group_shards_into(small, 4, 2, 3, shards);
  EXPECT_EQ(shards, encode_group_shards(small, 4, 2, 3));

  ErasureCodeCache cache;
  Bytes out = random_bytes(5000, 3);
  ShardSlots slots = slots_of(shards);
  // Slot 3 holds byte 10 plus padding; out starts with 5000 unrelated bytes and must come back
  // exactly as the ten small bytes.
  slots[3].reset();
  reconstruct_group_into(slots, 4, 2, 3, 10, cache, out);
  EXPECT_EQ(out, small);
}

TEST(ParityTest, SingleDataShardIsRepeatedAsParity) {
  Bytes c = random_bytes(777, 3);
  auto shards = encode_group_shards(c, 1, 3, 777);
  ASSERT_EQ(shards.size(), 4u);
  // With one data shard the test expects each of the three parity shards to equal that shard byte
  // for byte.
  for (const auto& s : shards) EXPECT_EQ(s, c);
}

TEST(ParityTest, EmptyGroupIsOneZeroBytePerShard) {
  // An empty group still yields shards of size 1, all zero, and rebuilding with group length 0
  // gives an empty result.
  auto shards = encode_group_shards({}, 4, 2, 1);
  for (const auto& s : shards) EXPECT_EQ(s, Bytes{0});
  ShardSlots slots = slots_of(shards);
  slots[1].reset();
  EXPECT_TRUE(reconstruct_group(std::move(slots), 4, 2, 1, 0).empty());
}

// Every ISA-L byte must equal the plain field arithmetic, on lengths that
// exercise the vector paths and their tails.
TEST(ParityTest, ParityMatchesFieldArithmetic) {
  for (auto [k, m] : {std::pair{4, 2}, {10, 4}, {3, 1}}) {
    // An odd shard length leaves a tail after any vector width, and the data is 17 bytes short so
    // the last data shard ends in zero padding.
    const size_t s = 100003;
    Bytes c = random_bytes(k * s - 17, k * 31 + m);
    auto shards = encode_group_shards(c, k, m, s);
    ErasureCode code(k, m);
    for (int p = 0; p < m; ++p) {
      for (size_t b = 0; b < s; b += 997) {
        uint8_t acc = 0;
        // Field addition is XOR, so each parity byte is the XOR of coefficient-times-byte over the
        // k data shards; sampling every 997th byte keeps the check quick.
        for (int j = 0; j < k; ++j) acc ^= gf_mul(code.coefficient(k + p, j), shards[j][b]);
        ASSERT_EQ(shards[k + p][b], acc) << k << "+" << m << " parity " << p << " byte " << b;
      }
    }
  }
}

TEST(ParityTest, AnyTwoLostShardsOfFourPlusTwoRebuild) {
  Bytes c = random_bytes(70001, 9);
  // Rounds up: 70001 bytes give shards of 17501, the last data shard holding 17498 bytes and 3 of
  // padding.
  const uint64_t s = (c.size() + 3) / 4;
  auto shards = encode_group_shards(c, 4, 2, s);
  ErasureCodeCache cache;
  int patterns = 0;
  // a == -1 loses only shard b, giving 6 single-loss patterns; a >= 0 gives the 15 pairs, 21 in
  // all.
  for (int a = -1; a < 6; ++a) {
    for (int b = a + 1; b < 6; ++b) {
      ShardSlots slots = slots_of(shards);
      if (a >= 0) slots[a].reset();
      slots[b].reset();
      EXPECT_EQ(reconstruct_group(slots, 4, 2, s, c.size(), &cache), c) << a << "," << b;
      // The cached tables must give the same answer a second time.
      EXPECT_EQ(reconstruct_group(slots, 4, 2, s, c.size(), &cache), c) << a << "," << b;
      // Rebuilding parity too restores every shard exactly.
      cache.get(4, 2).reconstruct(slots, /*data_only=*/false);
      for (size_t i = 0; i < 6; ++i) ASSERT_EQ(*slots[i], shards[i]) << a << "," << b;
      ++patterns;
    }
  }
  EXPECT_EQ(patterns, 6 + 15);

  // Three lost shards exceed the two parity shards, so reconstruction must refuse.
  ShardSlots three = slots_of(shards);
  three[0].reset();
  three[3].reset();
  three[5].reset();
  EXPECT_EQ(message_of([&] { reconstruct_group(three, 4, 2, s, c.size()); }),
            "parity reconstruct: " + kPresentTooFew);
}

TEST(ParityTest, WideCodeRebuildsFromAnyKShards) {
  const int k = 10, m = 4;
  Bytes c = random_bytes(123457, 5);
  // 123457 bytes in 10 shards round up to 12346 bytes each; every lost set below has at most m = 4
  // shards.
  const uint64_t s = (c.size() + k - 1) / k;
  auto shards = encode_group_shards(c, k, m, s);
  ErasureCodeCache cache;
  for (const std::vector<int>& lost : {std::vector<int>{0, 1, 2, 3}, {9, 10, 11, 12},
                                       {0, 5, 9, 13}, {2, 4}, {13}}) {
    ShardSlots slots = slots_of(shards);
    for (int i : lost) slots[i].reset();
    EXPECT_EQ(reconstruct_group(slots, k, m, s, c.size(), &cache), c);
  }
}

TEST(ParityTest, ShortSlotsArePaddedLongOnesRejected) {
  Bytes c = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto shards = encode_group_shards(c, 4, 2, 3);
  ShardSlots short_slot = slots_of(shards);
  // Short slots are taken as zero-padded up to the shard size.
  short_slot[3] = Bytes{10};  // its zero padding cut off
  short_slot[0].reset();
  EXPECT_EQ(reconstruct_group(short_slot, 4, 2, 3, 10), c);

  ShardSlots long_slot = slots_of(shards);
  // A slot one byte longer than the shard size is rejected rather than trimmed.
  long_slot[2]->push_back(0);
  EXPECT_EQ(message_of([&] { reconstruct_group(long_slot, 4, 2, 3, 10); }),
            "parity reconstruct: At least one of the provided shards is not of the correct size");
}

TEST(ParityTest, ErrorMessagesAndTheirOrder) {
  const std::string smaller = "The number of provided shards is smaller than the one in codec";
  const std::string greater = "The number of provided shards is greater than the one in codec";
  Bytes c = {1, 2, 3};
  // Three bytes in two 2-byte shards, the last one padded.
  auto shards = encode_group_shards(c, 2, 1, 2);
  struct Case {
    std::function<void()> call;
    std::string expected;
  };
  const Case cases[] = {
      {[&] { encode_group_shards(c, 0, 0, 2); }, "data_shards must be > 0"},
      {[&] { encode_group_shards(c, 4, 0, 2); },
       "parity setup: The number of provided parity shards is smaller than the one in codec"},
      {[&] { encode_group_shards(c, 200, 57, 2); }, "parity setup: " + greater},
      {[&] { encode_group_shards(c, 1, 1, 0); }, "shard size too small for group data"},
      {[&] { encode_group_shards({}, 1, 1, 0); },
       "parity encode: The first shard provided is of zero length"},
      {[&] { encode_group_shards(c, 2, 1, 1); }, "shard size too small for group data"},
      {[&] { reconstruct_group(slots_of(shards), 0, 1, 2, 3); },
       "parity init: The number of provided data shards is smaller than the one in codec"},
      {[&] { reconstruct_group(slots_of(shards), 2, 255, 2, 3); }, "parity init: " + greater},
      {[&] { reconstruct_group(ShardSlots(2), 2, 1, 2, 3); }, "parity reconstruct: " + smaller},
      // The count is checked before anything else about the slots.
      {[&] { reconstruct_group(ShardSlots(4, Bytes{1, 2, 3}), 2, 1, 2, 3); },
       "parity reconstruct: " + greater},
      {[&] {
         ShardSlots s = {Bytes{}, std::nullopt, Bytes{}};
         // Zero-sized slots with shard size 0 reach the codec's own length check.
         reconstruct_group(s, 2, 1, 0, 3);
       },
       "parity reconstruct: The first shard provided is of zero length"},
      {[&] { reconstruct_group(ShardSlots(3), 2, 1, 2, 3); },
       "parity reconstruct: " + kPresentTooFew},
  };
  // Each call must fail with exactly its expected message, which also fixes the order in which the
  // checks run.
  for (const auto& tc : cases) EXPECT_EQ(message_of(tc.call), tc.expected);
}

// Damage to one stripe of one shard: `len` bytes from `at` flipped.
struct Hit {
  size_t shard;
  size_t at;
  // The default length covers one full stripe when at is stripe-aligned.
  size_t len = 4096;
};

// A codeword difference of the 4 + 2 code that is nonzero in shards 0, 1
// and 2 only (every byte of them), over `len` bytes. Adding its shard 1
// and 2 parts to a group leaves it one shard (0) away from another
// codeword: a single-shard correction then rebuilds the wrong group.
ShardSlots weight_three_delta(ErasureCode& code, size_t len) {
  ShardSlots delta(6);
  // Shard 0 is set and shards 3 to 5 are zero; rebuilding the missing slots 1 and 2 as
  // parity-inclusive gives the one codeword with that pattern.
  delta[0] = Bytes(len, 0x5a);
  for (size_t i = 3; i < 6; ++i) delta[i] = Bytes(len, 0);
  code.reconstruct(delta, /*data_only=*/false);
  return delta;
}

TEST(ParityTest, CorrectStripesInsideDamagedShards) {
  // 7 stripes per shard, the last one short.
  const size_t s = 6 * 4096 + 1000;
  const Bytes c = random_bytes(4 * s, 21);
  const auto shards = encode_group_shards(c, 4, 2, s);
  ErasureCode code(4, 2);
  // Acts as the per-shard digest check: true only when shard i is byte-identical to its original.
  const auto same = [&](size_t i, std::span<const uint8_t> shard) {
    return std::equal(shard.begin(), shard.end(), shards[i].begin(), shards[i].end());
  };
  const std::vector<bool> none(6, false);
  // Shards 0, 2, 3 and 5 are trusted, leaving 1 and 4 for correction.
  const std::vector<bool> four = {true, false, true, true, false, true};
  struct Case {
    const char* name;
    std::vector<Hit> hits;
    std::vector<bool> trusted;
    bool corrected;
    // The stripe checksums tell which stripes were hit.
    bool located = false;
  };
  const Case cases[] = {
      {"each shard one stripe, none trusted",
       {{0, 0}, {1, 4096}, {2, 2 * 4096}, {3, 3 * 4096}, {4, 4 * 4096}, {5, 6 * 4096, 1000}},
       none, true},
      {"a few bytes, two stripes of one shard",
       {{2, 4000, 200}, {3, 9000, 1}, {0, 5 * 4096 + 17, 3}},
       none, true},
      {"two shards in one stripe, the other four trusted",
       {{1, 4096}, {4, 4096 + 100, 50}}, four, true},
      {"two shards in one stripe, three trusted",
       {{1, 4096}, {4, 4096}, {2, 0}}, {true, false, false, true, false, true}, false},
      {"three shards in one stripe", {{0, 8192}, {2, 8192}, {5, 8192}}, none, false},
      {"three shards in one stripe, three trusted",
       {{1, 8192}, {4, 8192}, {3, 8192, 1}}, {true, false, true, false, false, true}, false},
      {"two shards in one stripe, none trusted, located",
       {{0, 4096}, {3, 4096 + 10, 5}, {5, 0}}, none, true, true},
      {"two shards in each of three stripes, located",
       {{0, 0}, {1, 0, 9}, {2, 4096}, {3, 4096}, {4, 6 * 4096, 1000}, {5, 6 * 4096, 1}},
       none, true, true},
      {"two shards in one stripe, three trusted, located",
       {{1, 4096}, {4, 4096}, {2, 0}}, {true, false, false, true, false, true}, true, true},
      {"three shards in one stripe, located", {{0, 8192}, {2, 8192}, {5, 8192}}, none, false, true},
  };
  for (const Case& tc : cases) {
    ShardSlots slots = slots_of(shards);
    for (const Hit& h : tc.hits) {
      // Bytes in the hit range are XORed with a value that depends on their position.
      for (size_t b = h.at; b < h.at + h.len; ++b) (*slots[h.shard])[b] ^= static_cast<uint8_t>(b * 7 + 1);
    }
    std::vector<std::vector<bool>> bad;
    if (tc.located) {
      // bad[shard][stripe] flags each stripe touched by a hit; a hit at 6 * 4096 of 1000 bytes
      // marks stripe 6 only.
      bad.assign(6, std::vector<bool>(7, false));
      for (const Hit& h : tc.hits) {
        for (size_t b = h.at; b < h.at + h.len; ++b) bad[h.shard][b / 4096] = true;
      }
    }
    EXPECT_EQ(code.correct_stripes(slots, tc.trusted, 4096, same, bad), tc.corrected) << tc.name;
    // When correction is refused the slot contents are not checked.
    if (!tc.corrected) continue;
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(*slots[i], shards[i]) << tc.name << ", shard " << i;
  }

  // A lost shard is filled in where every other one agrees.
  ShardSlots lost = slots_of(shards);
  lost[3].reset();
  // With shard 3 absent and no damage elsewhere, correction rebuilds it.
  EXPECT_TRUE(code.correct_stripes(lost, none, 4096, same));
  EXPECT_EQ(*lost[3], shards[3]);

  // Two damaged shards that look like one: shard 0 is "corrected" into
  // another codeword, and only the digests stop it.
  const ShardSlots delta = weight_three_delta(code, 4096);
  ShardSlots misled = slots_of(shards);
  for (size_t i : {1, 2}) {
    for (size_t b = 0; b < 4096; ++b) (*misled[i])[2 * 4096 + b] ^= (*delta[i])[b];
  }
  ShardSlots trusting = misled;
  // An always-true check accepts the wrong single-shard correction of shard 0, so the result
  // differs from the original.
  EXPECT_TRUE(code.correct_stripes(trusting, none, 4096, [](size_t, std::span<const uint8_t>) { return true; }));
  EXPECT_NE(*trusting[0], shards[0]);
  // The real comparison rejects that result, so correction reports failure.
  EXPECT_FALSE(code.correct_stripes(misled, none, 4096, same));

  // Checksums that point at the wrong shards are no way around the digests:
  // two shards hit where the checksums name two others settle nothing.
  ShardSlots lied = slots_of(shards);
  // Stripe 3 of shards 1 and 4 is hit, while the map below names shards 0 and 2.
  for (size_t i : {1, 4}) (*lied[i])[3 * 4096 + 5] ^= 0x40;
  std::vector<std::vector<bool>> wrong(6, std::vector<bool>(7, false));
  wrong[0][3] = wrong[2][3] = true;
  EXPECT_FALSE(code.correct_stripes(lied, none, 4096, same, wrong));
}

}  // namespace
}  // namespace zu
