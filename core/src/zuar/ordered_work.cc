#include "zu/ordered_work.h"

#include <algorithm>
#include <condition_variable>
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
  Runner(size_t count, const OrderedWork& work) : stop_at_(count), work_(work) {}

  void worker(size_t slot) {
    for (;;) {
      size_t index;
      {
        std::lock_guard lock(mu_);
        if (next_ >= stop_at_) return;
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
    turn_.notify_all();
  }

  // The lowest failing index, or the item count while nothing failed: no
  // item at or beyond it is started, and none beyond it commits.
  size_t stop_at_;
  const OrderedWork& work_;
  std::mutex mu_;
  std::condition_variable turn_;
  size_t next_ = 0;
  size_t committed_ = 0;
  std::exception_ptr error_;
};

}  // namespace

void run_ordered(size_t count, size_t workers, const OrderedWork& work,
                 const std::function<void()>& alongside) {
  workers = std::max<size_t>(1, std::min(workers, count));
  Runner runner(count, work);
  std::exception_ptr side_error;
  if (workers == 1 && !alongside) {
    runner.worker(0);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(workers);
    try {
      for (size_t w = 0; w < workers; ++w) threads.emplace_back([&runner, w] { runner.worker(w); });
    } catch (...) {
      // Could not start a thread: the ones running finish the items.
      if (threads.empty()) runner.worker(0);
    }
    if (alongside) {
      try {
        alongside();
      } catch (...) {
        side_error = std::current_exception();
      }
    }
    for (auto& t : threads) t.join();
  }
  runner.rethrow_first();
  if (side_error) std::rethrow_exception(side_error);
}

}  // namespace zu
