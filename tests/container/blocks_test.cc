#include "container/blocks.h"

#include "container/backup_frames.h"

#include <fcntl.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "base/zstd_decoder.h"
#include "test_util.h"
#include "zu/error.h"
#include "zu/file_util.h"

namespace zu {
namespace {

// While set, memory is refused to every thread but those marked fed (see
// the operator new below): workers that cannot get any.
std::atomic<bool> g_starve_threads{false};
thread_local bool t_fed = false;

}  // namespace
}  // namespace zu

// The address sanitizer keeps its own operator new and delete, checked
// against each other: the starving test below is left out there.
#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t size) {
  if (zu::g_starve_threads.load(std::memory_order_relaxed) && !zu::t_fed) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Given back as it was taken (the default does the same, but a sanitizer's
// own would not match the malloc above).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace zu {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Mixed content: compressible runs and pseudo-random stretches.
std::vector<uint8_t> sample(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    v[i] = (i / 4096) % 2 ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>(i % 7);
  }
  return v;
}

ErrorKind kind_of(const std::function<void()>& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const CoreError& e) {
    if (message) *message = e.message();
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return ErrorKind::Io;
}

TEST(BlocksTest, FramesCarryContentSizeWithoutChecksumOrDictionary) {
  for (size_t n : {size_t{0}, size_t{10}, size_t{300000}}) {
    auto data = sample(n);
    auto frame = compress_block(data);
    ASSERT_GE(frame.size(), 6u);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), n);
    EXPECT_EQ(frame[4] & 0x07, 0) << "checksum or dictionary id flag set";
    EXPECT_EQ(frame, compress_block(data)) << "compression must be deterministic";
    EXPECT_EQ(decompress_block(frame, n), data);
  }
}

// A frame handed out in pieces is the one-shot frame, whatever the size and
// content: a damaged backup of an earlier writer's archive is rebuilt this
// way.
TEST(BlocksTest, FrameMadeInPiecesIsTheOneShotFrame) {
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t n : {size_t{0}, size_t{1}, size_t{1048576}, size_t{3 * 1048576 + 17}, size_t{9 * 1048576}}) {
    inputs.push_back(sample(n, static_cast<uint32_t>(n) + 3));
  }
  // Text that repeats itself all along, past the compressor's window, as a
  // tar of source files does.
  std::string words;
  for (uint32_t x = 2; words.size() < 5 * 1048576;) {
    x = x * 1103515245 + 12345;
    words += "word" + std::to_string((x >> 8) % 5000) + ' ';
  }
  inputs.push_back(bytes_of(words));
  for (const std::vector<uint8_t>& data : inputs) {
    SCOPED_TRACE(data.size());
    std::vector<uint8_t> frame;
    compress_single_frame(data, [&](std::span<const uint8_t> piece) { frame.insert(frame.end(), piece.begin(), piece.end()); });
    EXPECT_EQ(frame, compress_block(data));
  }
}

TEST(BlocksTest, DecompressesToComparesTheWholeOutput) {
  const std::vector<uint8_t> data = sample(600000);
  const std::vector<uint8_t> frame = compress_block(data);
  std::vector<uint8_t> two = compress_block(std::span<const uint8_t>(data).first(1000));
  const std::vector<uint8_t> rest = compress_block(std::span<const uint8_t>(data).subspan(1000));
  two.insert(two.end(), rest.begin(), rest.end());
  std::vector<uint8_t> other = data;
  other[599999] ^= 1;
  std::vector<uint8_t> trailing = frame;
  trailing.push_back(0x28);
  struct Case {
    const char* name;
    std::vector<uint8_t> compressed;
    std::span<const uint8_t> expected;
    bool same;
  };
  const Case cases[] = {
      {"its own frame", frame, data, true},
      {"two frames of it", two, data, true},
      {"one byte different", frame, other, false},
      {"more than expected", frame, std::span<const uint8_t>(data).first(599999), false},
      {"less than expected", compress_block(std::span<const uint8_t>(data).first(599999)), data, false},
      {"a cut frame", std::vector<uint8_t>(frame.begin(), frame.end() - 3), data, false},
      {"bytes after the frame", trailing, data, false},
      {"nothing", {}, data, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decompresses_to(c.compressed, c.expected), c.same) << c.name;
  }
}

TEST(BlocksTest, LimitIsExactUpperBound) {
  auto frame = compress_block(bytes_of("0123456789"));
  EXPECT_EQ(kind_of([&] { decompress_block(frame, 9); }), ErrorKind::Compression);
  EXPECT_EQ(decompress_block(frame, 10), bytes_of("0123456789"));
  EXPECT_EQ(decompress_block(frame, 11), bytes_of("0123456789"));

  auto empty = compress_block({});
  EXPECT_TRUE(decompress_block(empty, 0).empty());
  EXPECT_EQ(kind_of([&] { decompress_block(frame, 0); }), ErrorKind::Compression);
}

TEST(BlocksTest, CeilingIsCheckedBeforeAnyWork) {
  std::string message;
  EXPECT_EQ(kind_of([&] { decompress_block(bytes_of("garbage"), 68719476737ULL); }, &message),
            ErrorKind::Compression);
  EXPECT_EQ(message, "declared decompressed size 68719476737 exceeds limit of 68719476736 bytes");
}

// The texts are the library's error names, as one decode call into a
// buffer of the limit would report them.
TEST(BlocksTest, DamagedInputFailsWithLibraryErrorName) {
  auto frame = compress_block(sample(200000));
  std::vector<uint8_t> truncated(frame.begin(), frame.end() - 5);
  std::vector<uint8_t> trailing = frame;
  trailing.insert(trailing.end(), 12, 0);
  struct Case {
    std::vector<uint8_t> input;
    uint64_t limit;
    const char* message;
  };
  const Case cases[] = {
      {truncated, 1 << 20, "Src size is incorrect"},
      {trailing, 1 << 20, "Src size is incorrect"},
      {bytes_of("plainly not a zstd frame"), 1 << 20, "Unknown frame descriptor"},
      {frame, 199999, "Destination buffer is too small"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(kind_of([&] { decompress_block(c.input, c.limit); }, &message),
              ErrorKind::Compression);
    EXPECT_EQ(message, c.message);
  }
}

// Frames written by other tools: no content size, several frames in a row.
TEST(BlocksTest, FramesWithoutContentSizeAndConcatenatedFrames) {
  auto data = sample(700000, 7);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::vector<uint8_t> frame(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress2(c, frame.data(), frame.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  ASSERT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  BlockDecompressor d;  // one context serves several blocks
  EXPECT_EQ(d.decompress(frame, data.size()), data);
  EXPECT_EQ(kind_of([&] { d.decompress(frame, data.size() - 1); }), ErrorKind::Compression);

  auto second = compress_block(bytes_of("tail"));
  std::vector<uint8_t> both = frame;
  both.insert(both.end(), second.begin(), second.end());
  auto expected = data;
  expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(d.decompress(both, expected.size()), expected);
  EXPECT_EQ(d.decompress(frame, data.size()), data);
}

// A few bytes claiming 60 GiB of content must fail without reserving it.
TEST(BlocksTest, HugeClaimedContentSizeCostsNothing) {
  const uint64_t claimed = 60ULL << 30;
  std::vector<uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x00};  // 8-byte size, 1 KiB window
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<uint8_t>(claimed >> (8 * i)));
  frame.insert(frame.end(), {0x09, 0x00, 0x00, 'x'});  // last raw block of one byte
  std::string message;
  EXPECT_EQ(kind_of([&] { decompress_block(frame, kRestoreCeiling); }, &message),
            ErrorKind::Compression);
  EXPECT_EQ(kind_of([&] { decompress_block(frame, 100); }), ErrorKind::Compression);
}

InventoryEntry entry(uint64_t size, uint64_t offset, uint64_t span) {
  InventoryEntry e;
  e.size = size;
  e.tar_offset = offset;
  e.tar_span = span;
  return e;
}

// Lays out members contiguously from 0: {size, span} pairs.
std::vector<InventoryEntry> contiguous(const std::vector<std::pair<uint64_t, uint64_t>>& members) {
  std::vector<InventoryEntry> inv;
  uint64_t off = 0;
  for (auto [size, span] : members) {
    inv.push_back(entry(size, off, span));
    off += span;
  }
  return inv;
}

TEST(BlocksTest, PlanGroupRanges) {
  constexpr uint64_t G = 4194304;
  std::vector<std::pair<uint64_t, uint64_t>> eighteen_small(18, {60000, 60928});
  struct Case {
    const char* name;
    std::vector<InventoryEntry> inventory;
    std::vector<GroupRange> expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"three small", contiguous({{1000, 1536}, {1000, 1536}, {1000, 1536}}), {{0, 4608}}},
      {"budget cut", contiguous(eighteen_small), {{0, 1035776}, {1035776, 1096704}}},
      {"65536 is small", contiguous({{65536, 66048}, {10, 1024}}), {{0, 67072}}},
      {"65537 is large", contiguous({{65537, 66560}, {10, 1024}}), {{0, 66560}, {66560, 67584}}},
      {"large pieces",
       {entry(9000000, 512, 9000000)},
       {{512, 512 + 4194304}, {512 + 4194304, 512 + 8388608}, {512 + 8388608, 9000512}}},
      {"large between small",
       contiguous({{10, 1024}, {5000000, 5000704}, {10, 1024}, {10, 1024}}),
       {{0, 1024}, {1024, 1024 + 4194304}, {1024 + 4194304, 5001728}, {5001728, 5003776}}},
      {"oversized small member alone",
       contiguous({{10, 2000000}, {10, 512}}),
       {{0, 2000000}, {2000000, 2000512}}},
      {"sorted by offset, ties keep order",
       {entry(10, 1024, 512), entry(70000, 1024, 70144), entry(10, 0, 1024)},
       {{0, 1536}, {1024, 71168}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_group_ranges(c.inventory, G), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zu

namespace zu {
namespace {

// The framed backup decodes as one stream with any zstd decoder (here the
// zstd tool), and damage to one frame leaves the others usable, each at
// its place in the stream.
TEST(BackupFramesTest, OneStreamToDecodersAndFrameByFrameUnderDamage) {
  const std::vector<uint8_t> stream = sample(kBackupFrame * 2 + 5000, 3);
  std::vector<uint8_t> backup = compress_backup(stream);
  EXPECT_EQ(decompress_block(backup, stream.size()), stream);
  test::TempDir tmp;
  test::write_file(tmp / "b.zst", std::string(backup.begin(), backup.end()));
  ASSERT_EQ(test::run_shell("zstd -q -d -c b.zst > b", "", tmp.path()).exit_code, 0);
  EXPECT_EQ(test::read_text(tmp / "b"), std::string(stream.begin(), stream.end()));

  auto pieces_of = [&](const std::vector<uint8_t>& blob) {
    std::vector<std::pair<uint64_t, bool>> seen;  // offset, bytes as in the stream
    for_each_intact_backup_piece(blob, stream.size(), [&](uint64_t offset, std::span<const uint8_t> bytes) {
      seen.emplace_back(offset, std::equal(bytes.begin(), bytes.end(), stream.begin() + static_cast<ptrdiff_t>(offset)));
    });
    return seen;
  };
  using Seen = std::vector<std::pair<uint64_t, bool>>;
  EXPECT_EQ(pieces_of(backup), (Seen{{0, true}, {kBackupFrame, true}, {2 * kBackupFrame, true}}));
  // A hit inside the second frame's data, then one on the third frame's
  // offset record: the first frame alone is left whole.
  const size_t second = backup.size() / 2;
  for (size_t i = 0; i < 64; ++i) backup[second + i] ^= 0x5a;
  EXPECT_EQ(pieces_of(backup), (Seen{{0, true}, {2 * kBackupFrame, true}}));
  const std::vector<uint8_t> head = {0x5e, 0x2a, 0x4d, 0x18, 12, 0, 0, 0, 'z', 'u', 'B', 'F'};
  auto last = std::find_end(backup.begin(), backup.end(), head.begin(), head.end());
  ASSERT_NE(last, backup.end());
  *last ^= 0xff;
  EXPECT_EQ(pieces_of(backup), (Seen{{0, true}}));
  // An old single-frame backup holds no records.
  EXPECT_TRUE(pieces_of(compress_block(stream)).empty());
}

// Walked from the file a window at a time, a backup gives the frames the
// walk over it in memory gives: the frames that cross a window's end
// (every 4 MiB or so) as well as those around damage.
TEST(BackupFramesTest, FromTheFileTheSameFramesAsInMemory) {
  const std::vector<uint8_t> stream = sample(24 << 20, 5);
  std::vector<uint8_t> backup = compress_backup(stream);
  ASSERT_GT(backup.size(), size_t{9} << 20) << "the fixture must span several windows";
  for (size_t at : {size_t{1} << 20, (size_t{1} << 20) + 300, (size_t{6} << 20) + 3, backup.size() - 100}) {
    for (size_t i = 0; i < 16; ++i) backup[at + i] ^= 0xa5;
  }
  test::TempDir tmp;
  const std::string junk(1000, 'j');
  test::write_file(tmp / "archive", junk + std::string(backup.begin(), backup.end()) + junk);
  UniqueFd fd(::open((tmp / "archive").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  using Seen = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;
  Seen in_memory, from_file;
  for_each_intact_backup_piece(backup, stream.size(), [&](uint64_t offset, std::span<const uint8_t> bytes) {
    in_memory.emplace_back(offset, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  });
  for_each_intact_backup_piece(fd.get(), junk.size(), backup.size(), stream.size(),
                               [&](uint64_t offset, std::span<const uint8_t> bytes) {
                                 from_file.emplace_back(offset, std::vector<uint8_t>(bytes.begin(), bytes.end()));
                               });
  EXPECT_EQ(from_file, in_memory);
  // Most frames survive; the damaged ones are missing.
  EXPECT_GT(in_memory.size(), stream.size() / kBackupFrame - 6);
  EXPECT_LT(in_memory.size(), stream.size() / kBackupFrame);
}

// Each place in the stream is decoded once, from the first record naming
// it: a backup that repeats a small frame's record many times, or names
// places off the writer's grid, cannot make the walks decode far more than
// the stream.
TEST(BackupFramesTest, EachPlaceIsDecodedOnce) {
  const std::vector<uint8_t> stream = sample(kBackupFrame * 2 + 5000, 3);
  const std::vector<uint8_t> backup = compress_backup(stream);
  const std::vector<uint8_t> head = {0x5e, 0x2a, 0x4d, 0x18, 12, 0, 0, 0, 'z', 'u', 'B', 'F'};
  const auto second = std::search(backup.begin() + 1, backup.end(), head.begin(), head.end());
  ASSERT_NE(second, backup.end());
  std::vector<uint8_t> hostile;
  for (int i = 0; i < 200; ++i) hostile.insert(hostile.end(), backup.begin(), second);
  // The first frame again, its record naming a place between frames.
  std::vector<uint8_t> off_grid(backup.begin(), second);
  off_grid[head.size()] = 1;
  hostile.insert(hostile.end(), off_grid.begin(), off_grid.end());
  hostile.insert(hostile.end(), second, backup.end());

  using Seen = std::vector<uint64_t>;
  Seen intact, decoded;
  for_each_intact_backup_piece(hostile, stream.size(),
                               [&](uint64_t offset, std::span<const uint8_t>) { intact.push_back(offset); });
  for_each_backup_piece_as_decoded(hostile, stream.size(),
                                   [&](uint64_t offset, std::span<const uint8_t>) { decoded.push_back(offset); });
  const Seen each_once = {0, kBackupFrame, 2 * kBackupFrame};
  EXPECT_EQ(intact, each_once);
  EXPECT_EQ(decoded, each_once);
}

// The frame-by-frame decode on several threads is the plain decoder: the
// same output, the same result and the same error, and when it succeeds the
// same input pieces shown, whatever the input (damage, a cut, an old
// single-frame backup, garbage after the end, a limit) and the number of
// threads.
TEST(BackupFramesTest, DecodingOnSeveralThreadsIsThePlainDecode) {
  using Emit = std::function<void(std::span<const uint8_t>)>;
  const std::vector<uint8_t> stream = sample(kBackupFrame * 13 + 777, 9);  // several 1 MiB reads
  const std::vector<uint8_t> framed = compress_backup(stream);
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    uint64_t limit;
  };
  std::vector<uint8_t> damaged = framed;
  for (size_t i = 0; i < 32; ++i) damaged[damaged.size() / 2 + i] ^= 0x5a;
  std::vector<uint8_t> cut(framed.begin(), framed.end() - 100);
  std::vector<uint8_t> trailing = framed;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  const std::vector<Case> cases = {
      {"framed", framed, stream.size()},
      {"a frame damaged", damaged, stream.size()},
      {"cut inside the last frame", cut, stream.size()},
      {"garbage after the last frame", trailing, stream.size()},
      {"an old single-frame backup", compress_block(stream), stream.size()},
      {"a limit inside the first frame", framed, 100000},
      {"a limit inside a later frame", framed, kBackupFrame * 5 + 3},
  };
  struct Outcome {
    std::vector<uint8_t> out;
    std::vector<size_t> pieces;  // sizes of the input pieces shown
    std::optional<uint64_t> result;
    std::string error;
    size_t first_emit = 0;  // the size of the first piece emitted
  };
  test::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The backup lies at offset 3 of its file.
    test::write_file(tmp / "b", "abc" + std::string(c.input.begin(), c.input.end()));
    UniqueFd fd(::open((tmp / "b").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    auto run = [&](const std::function<std::optional<uint64_t>(const Emit&, const Emit&)>& decode) {
      Outcome o;
      try {
        o.result = decode(
            [&](std::span<const uint8_t> b) {
              if (o.out.empty()) o.first_emit = b.size();
              o.out.insert(o.out.end(), b.begin(), b.end());
            },
            [&](std::span<const uint8_t> b) { o.pieces.push_back(b.size()); });
      } catch (const CoreError& e) {
        o.error = e.message();
      }
      return o;
    };
    const Outcome plain = run([&](const Emit& emit, const Emit& shown) {
      ZstdDecoder decoder(ErrorKind::Compression);
      return decoder.decode_range(fd.get(), 3, c.input.size(), c.limit, emit, shown);
    });
    if (&c == &cases.front()) {
      ASSERT_EQ(plain.out, stream);
    }
    for (size_t workers : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(workers) + " threads");
      const Outcome threaded = run([&](const Emit& emit, const Emit& shown) {
        return decode_backup_range(fd.get(), 3, c.input.size(), c.limit, workers, emit, shown);
      });
      EXPECT_EQ(threaded.result, plain.result);
      EXPECT_EQ(threaded.error, plain.error);
      // Input read ahead of a failure may have been shown: it only counts
      // when the decode succeeds.
      if (plain.error.empty() && plain.result) {
        EXPECT_EQ(threaded.pieces, plain.pieces);
      } else {
        ASSERT_GE(threaded.pieces.size(), plain.pieces.size());
        EXPECT_TRUE(std::equal(plain.pieces.begin(), plain.pieces.end(), threaded.pieces.begin()));
      }
      // An intact backup is decoded frame by frame (whole frames reach
      // `emit`), not left to the plain decoder.
      if (&c == &cases.front()) {
        EXPECT_EQ(threaded.first_emit, kBackupFrame);
      }
      EXPECT_TRUE(threaded.out == plain.out) << threaded.out.size() << " bytes against " << plain.out.size();
    }
  }
}

// A worker that cannot get memory for a frame leaves it to the plain
// decoder, as any frame it cannot vouch for, instead of leaving the thread
// that reads ahead waiting for room that never comes.
TEST(BackupFramesTest, AWorkerOutOfMemoryLeavesTheFramesToThePlainDecode) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the replaced operator new, which the address sanitizer's own stands in for";
#endif
  const std::vector<uint8_t> stream = sample(kBackupFrame * 40 + 5, 3);  // more frames than are read ahead
  const std::vector<uint8_t> framed = compress_backup(stream);
  test::TempDir tmp;
  test::write_file(tmp / "b", std::string(framed.begin(), framed.end()));
  UniqueFd fd(::open((tmp / "b").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  std::vector<uint8_t> out;
  out.reserve(stream.size());
  std::optional<uint64_t> total;
  {
    struct Starved {
      Starved() {
        t_fed = true;
        g_starve_threads = true;
      }
      ~Starved() { g_starve_threads = false; }
    } starved;
    total = decode_backup_range(
        fd.get(), 0, framed.size(), stream.size(), 2,
        [&](std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); },
        [](std::span<const uint8_t>) {});
  }
  EXPECT_EQ(total, stream.size());
  EXPECT_TRUE(out == stream) << out.size() << " bytes against " << stream.size();
}

// The plain decoder that takes over reads the backup again from its start:
// bytes that changed since they were shown to `on_input` stop the decode
// instead of reaching `emit` unchecked.
TEST(BackupFramesTest, BytesReadAgainAfterAHandOverMustBeThoseShown) {
  const std::vector<uint8_t> head = sample(kBackupFrame * 3, 5);
  std::vector<uint8_t> tail(6 * kBackupFrame);  // more than a worker decodes
  uint32_t x = 9;
  for (uint8_t& b : tail) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  std::vector<uint8_t> input = compress_backup(head);
  const size_t stored = input.size() + 100;  // a byte the last frame stores as it is
  std::vector<uint8_t> last(ZSTD_compressBound(tail.size()));
  last.resize(ZSTD_compress(last.data(), last.size(), tail.data(), tail.size(), 1));
  input.insert(input.end(), last.begin(), last.end());
  test::TempDir tmp;
  test::write_file(tmp / "b", std::string(input.begin(), input.end()));
  UniqueFd fd(::open((tmp / "b").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  bool changed = false;
  std::string error;
  try {
    decode_backup_range(
        fd.get(), 0, input.size(), head.size() + tail.size(), 2, [](std::span<const uint8_t>) {},
        [&](std::span<const uint8_t>) {
          // Changed once its first piece has been shown.
          if (changed) return;
          changed = true;
          const uint8_t other = input[stored] ^ 0xff;
          ASSERT_EQ(::pwrite(fd.get(), &other, 1, stored), 1);
        });
  } catch (const CoreError& e) {
    error = e.message();
  }
  EXPECT_NE(error.find("changed while it was read"), std::string::npos) << error;
}

}  // namespace
}  // namespace zu
