#include "container/ordered_work.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zu {

size_t default_worker_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 4);
}

namespace {

class Runner {
 public:
  explicit Runner(const OrderedWork& work) : work_(work) {}

  void worker(size_t slot) {
    for (;;) {
      size_t index;
      {
        std::unique_lock lock(mu_);
        more_.wait(lock, [&] { return next_ < available_ || closed_ || next_ >= stop_at_; });
        if (next_ >= stop_at_ || next_ >= available_) return;
        index = next_++;
      }
      try {
        work_.compute(index, slot);
      } catch (...) {
        fail(index, std::current_exception());
        return;
      }
      std::unique_lock lock(mu_);
      // Items before a failure still commit, as they would in a loop.
      turn_.wait(lock, [&] { return committed_ == index || index > stop_at_; });
      if (index > stop_at_) return;
      // Commits are serialised by the turn, not by the lock: release it so
      // the other workers can take new items meanwhile.
      lock.unlock();
      try {
        work_.commit(index, slot);
      } catch (...) {
        fail(index, std::current_exception());
        return;
      }
      lock.lock();
      ++committed_;
      turn_.notify_all();
    }
  }

  void announce(size_t count) {
    std::lock_guard lock(mu_);
    available_ = std::max(available_, count);
    more_.notify_all();
  }

  // No more items; after a failed producer, none of the waiting ones either.
  void close(bool abandon) {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (abandon) stop_at_ = 0;
    more_.notify_all();
    turn_.notify_all();
  }

  void rethrow_first() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void fail(size_t index, std::exception_ptr e) {
    std::lock_guard lock(mu_);
    if (index < stop_at_) {
      error_ = e;
      stop_at_ = index;
    }
    more_.notify_all();
    turn_.notify_all();
  }

  const OrderedWork& work_;
  std::mutex mu_;
  std::condition_variable more_;
  std::condition_variable turn_;
  size_t available_ = 0;
  bool closed_ = false;
  // The lowest failing index, or SIZE_MAX while nothing failed: no item at
  // or beyond it is started, and none beyond it commits.
  size_t stop_at_ = SIZE_MAX;
  size_t next_ = 0;
  size_t committed_ = 0;
  std::exception_ptr error_;
};

}  // namespace

void run_ordered_stream(size_t workers, const OrderedWork& work,
                        const std::function<void(const std::function<void(size_t)>&)>& produce) {
  workers = std::max<size_t>(1, workers);
  Runner runner(work);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  std::exception_ptr produce_error;
  try {
    for (size_t w = 0; w < workers; ++w) threads.emplace_back([&runner, w] { runner.worker(w); });
  } catch (...) {
    if (threads.empty()) produce_error = std::current_exception();
  }
  if (!produce_error) {
    try {
      produce([&](size_t count) { runner.announce(count); });
    } catch (...) {
      produce_error = std::current_exception();
    }
  }
  runner.close(produce_error != nullptr);
  for (auto& t : threads) t.join();
  if (produce_error) std::rethrow_exception(produce_error);
  runner.rethrow_first();
}

void run_ordered(size_t count, size_t workers, const OrderedWork& work,
                 const std::function<void()>& alongside) {
  workers = std::max<size_t>(1, std::min(workers, count));
  if (workers == 1 && !alongside) {
    // One worker and nothing beside it: the loop itself, on this thread.
    for (size_t i = 0; i < count; ++i) {
      work.compute(i, 0);
      work.commit(i, 0);
    }
    return;
  }
  std::exception_ptr side_error;
  run_ordered_stream(workers, work, [&](const std::function<void(size_t)>& announce) {
    announce(count);
    if (!alongside) return;
    try {
      alongside();
    } catch (...) {
      side_error = std::current_exception();
    }
  });
  if (side_error) std::rethrow_exception(side_error);
}

}  // namespace zu
