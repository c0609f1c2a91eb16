// Ordered parallel work: the same results, in the same order, with the same
// first error as a plain loop, computed on several threads.
//
// Each item i goes through compute(i, worker), which may run at the same
// time as other items' compute and must touch only the state of its own
// worker slot, then through commit(i, worker), which runs strictly in index
// order and one at a time, and is where shared results are appended. A
// worker holds one finished item until its turn comes, so at most `workers`
// items are in flight and per-worker buffers can be reused from item to item.
//
// When any call throws, no further items are started and the exception of
// the lowest failing index is rethrown: the error a loop would have met
// first. `alongside` runs on the calling thread while the workers run; its
// exception is reported only when every item succeeded, as if it had run
// after the loop.
#pragma once

#include <cstddef>
#include <functional>

namespace zu {

struct OrderedWork {
  std::function<void(size_t index, size_t worker)> compute;
  std::function<void(size_t index, size_t worker)> commit;
};

// Number of worker threads worth starting on this machine for CPU-bound
// items (at least 1, at most 4).
size_t default_worker_count();

void run_ordered(size_t count, size_t workers, const OrderedWork& work,
                 const std::function<void()>& alongside = {});

// The same for items that become known while the work runs: `produce` runs
// on the calling thread and calls its argument with the number of items
// known so far (never less than before); the count it last gave when it
// returns is the total. An exception of `produce` stops the work and is
// the one rethrown, before any error of the items: the items could not have
// run before it in a loop.
void run_ordered_stream(size_t workers, const OrderedWork& work,
                        const std::function<void(const std::function<void(size_t)>&)>& produce);

}  // namespace zu
