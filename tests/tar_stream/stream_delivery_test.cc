// The restored stream handed from its producer to the reader through the
// bounded queue of pieces.
#include "tar_stream/stream_delivery.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tar_fixture.h"

namespace zu::test {
namespace {

// Bytes the allocator has handed out, over every thread's arena.
size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The scheduler state of thread `tid` of this process ('S': asleep, as one
// waiting on a lock or a condition).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A reader that stops taking the stream (its output blocked, say) holds
// the producer back within the queue's bound however small the pieces it
// emits: a stream decoded from one-byte frames must not pile up as
// millions of pieces.
TEST(StreamDeliveryTest, AStalledReaderHoldsTinyPiecesWithinTheBound) {
  constexpr uint64_t kData = 8 << 20;
  Bytes header;
  append_raw(header, raw("big"));
  put_octal(header, 0, 124, 12, kData);
  fix_checksum(header, 0);

  std::atomic<size_t> emitted{0};
  std::atomic<bool> done{false};
  std::atomic<pid_t> producer{0};
  const size_t before = heap_in_use();
  size_t grown = 0;
  std::vector<std::string> names;
  deliver_streamed(
      [&](const StreamEmit& emit) {
        producer = ::gettid();
        emit(header);
        const uint8_t piece[4] = {1, 2, 3, 4};
        for (uint64_t at = 0; at < kData; at += sizeof piece) {
          emit(piece);
          ++emitted;
        }
        emit(Bytes(1024, 0));
        done = true;
      },
      TarSink::visit([&](const TarMember& m) {
        names.push_back(m.path);
        // Taking nothing until the producer has emitted all or waits for
        // room (asleep, its count standing still).
        size_t last = SIZE_MAX;
        while (!done) {
          const size_t now = emitted;
          if (now == last && thread_state(producer) == 'S') break;
          last = now;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        grown = heap_in_use() - std::min(before, heap_in_use());
      }));
  EXPECT_EQ(names, std::vector<std::string>{"big"});
  EXPECT_EQ(emitted, kData / 4);
  EXPECT_LT(grown, size_t{32} << 20) << emitted << " pieces emitted while the reader waited";
}

}  // namespace
}  // namespace zu::test
