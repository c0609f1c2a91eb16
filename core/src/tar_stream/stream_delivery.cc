#include "tar_stream/stream_delivery.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "tar_stream/byte_source.h"
#include "zu/error.h"

namespace zu {

namespace {

// The stream between the producing thread and the reading one: pieces
// copied in as they are emitted and taken out in order, at most about
// kHeld bytes waiting (each piece's bookkeeping counted with it, so that a
// stream emitted a few bytes at a time is held to it too), so that memory
// stays flat whatever the stream's size. What the reader passes over (the
// data of members it only counts or does not select) is dropped without
// being copied again.
class PieceQueue : public PieceFeed {
 public:
  // False once the reader has stopped.
  bool put(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), kPiece);
      {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return stopped_ || held_ + cost(n) <= kHeld || pieces_.empty(); });
        if (stopped_) return false;
        held_ += cost(n);  // counted before the copy, made outside the lock
      }
      std::vector<uint8_t> piece(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
      {
        std::lock_guard lock(mu_);
        if (stopped_) return false;
        pieces_.push_back(std::move(piece));
      }
      ready_.notify_one();
      bytes = bytes.subspan(n);
    }
    return true;
  }
  // The producer has emitted its last piece.
  void finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    ready_.notify_all();
  }
  // The reader takes nothing more; what waits is dropped.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      pieces_.clear();
      held_ = 0;
    }
    room_.notify_all();
  }

  size_t take(uint8_t* out, size_t n) override {
    std::unique_lock lock(mu_);
    if (!wait_for_piece(lock) || n == 0) return 0;
    const std::vector<uint8_t>& front = pieces_.front();
    const size_t k = std::min(n, front.size() - front_used_);
    std::memcpy(out, front.data() + front_used_, k);
    consume(k);
    lock.unlock();
    room_.notify_one();
    return k;
  }
  uint64_t drop(uint64_t n) override {
    uint64_t done = 0;
    std::unique_lock lock(mu_);
    while (done < n && wait_for_piece(lock)) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, pieces_.front().size() - front_used_));
      consume(k);
      done += k;
      room_.notify_one();
    }
    return done;
  }

 private:
  static constexpr size_t kPiece = size_t{1} << 20;
  static constexpr size_t kHeld = 8 * kPiece;
  // The memory a piece of `n` bytes takes: its bytes, its allocation's
  // header and rounding, and its vector in the deque.
  static size_t cost(size_t n) { return n + 64; }

  bool wait_for_piece(std::unique_lock<std::mutex>& lock) {
    ready_.wait(lock, [&] { return !pieces_.empty() || finished_; });
    return !pieces_.empty();
  }
  void consume(size_t k) {
    front_used_ += k;
    if (front_used_ == pieces_.front().size()) {
      held_ -= cost(pieces_.front().size());
      pieces_.pop_front();
      front_used_ = 0;
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::vector<uint8_t>> pieces_;
  size_t front_used_ = 0;
  size_t held_ = 0;
  bool finished_ = false;
  bool stopped_ = false;
};

}  // namespace

void deliver_streamed(const std::function<void(const StreamEmit&)>& produce, const TarSink& sink,
                      AfterSinkStops after) {
  PieceQueue queue;
  // Thrown through the producer when the sink stopped reading.
  struct SinkGone {};
  std::exception_ptr produce_error;
  std::thread producer([&] {
    bool gone = false;
    try {
      produce([&](std::span<const uint8_t> piece) {
        if (!gone && !queue.put(piece)) gone = true;
        if (gone && after == AfterSinkStops::Stop) throw SinkGone{};
      });
    } catch (const SinkGone&) {
    } catch (...) {
      produce_error = std::current_exception();
    }
    queue.finish();
  });
  std::exception_ptr consume_error;
  try {
    consume_tar_feed(queue, sink);
  } catch (...) {
    consume_error = std::current_exception();
  }
  queue.stop();
  producer.join();
  if (produce_error) std::rethrow_exception(produce_error);
  if (consume_error) std::rethrow_exception(consume_error);
}

std::exception_ptr deliver_checked(const std::function<void(const StreamEmit&)>& produce, const TarSink& sink) {
  std::exception_ptr produce_error;
  std::exception_ptr sink_error;
  try {
    deliver_streamed(
        [&](const StreamEmit& emit) {
          try {
            produce(emit);
          } catch (...) {
            produce_error = std::current_exception();
          }
        },
        sink, AfterSinkStops::Finish);
  } catch (...) {
    sink_error = std::current_exception();
  }
  if (produce_error) std::rethrow_exception(produce_error);
  return sink_error;
}

std::unordered_set<std::string> link_targets_of(const std::function<void(const StreamEmit&)>& produce) {
  std::unordered_set<std::string> targets;
  const std::exception_ptr reading = deliver_checked(produce, TarSink::visit([&](const TarMember& m) {
    if (m.type == kTarTypeHardLink && m.raw_link_name) targets.insert(*m.raw_link_name);
  }));
  if (reading) {
    try {
      std::rethrow_exception(reading);
    } catch (const CoreError&) {
      // The reader's complaint about the stream is the extraction's to report.
    }
  }
  return targets;
}

}  // namespace zu
