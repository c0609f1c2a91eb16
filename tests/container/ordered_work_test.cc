// Ordered parallel work must give what a plain loop gives: every result in
// index order, and the error the loop would have met first.
#include "container/ordered_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zu {
namespace {

// Items take uneven time so that later ones often finish first.
void uneven_pause(size_t i) { std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 300)); }

TEST(OrderedWorkTest, CommitsInIndexOrderWhateverTheWorkers) {
  for (size_t workers : {1, 2, 3, 8}) {
    std::vector<size_t> slot_value(workers);
    std::vector<size_t> committed;
    std::atomic<bool> side_ran{false};
    OrderedWork work;
    work.compute = [&](size_t i, size_t w) {
      uneven_pause(i);
      slot_value[w] = i * i;
    };
    work.commit = [&](size_t i, size_t w) {
      EXPECT_EQ(slot_value[w], i * i);
      committed.push_back(i);
    };
    run_ordered(50, workers, work, [&] { side_ran = true; });
    std::vector<size_t> expected(50);
    for (size_t i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(committed, expected) << workers << " workers";
    EXPECT_TRUE(side_ran);
  }
  OrderedWork none;
  none.compute = [](size_t, size_t) { FAIL() << "no items"; };
  none.commit = [](size_t, size_t) { FAIL() << "no items"; };
  run_ordered(0, 2, none);
}

// Failures in compute or commit at various indices: the lowest index wins,
// items before it are all committed, none after it, and an error of the
// side job only shows when every item succeeded.
TEST(OrderedWorkTest, ReportsTheErrorALoopWouldMeetFirst) {
  struct Case {
    std::vector<size_t> compute_fails;
    std::vector<size_t> commit_fails;
    bool side_fails;
    std::string expected;
  };
  const Case cases[] = {
      {{30}, {}, false, "compute 30"},
      {{30, 7}, {}, false, "compute 7"},
      {{12}, {5}, false, "commit 5"},
      {{5}, {12}, false, "compute 5"},
      {{}, {0}, true, "commit 0"},
      {{}, {}, true, "side"},
      {{19}, {}, true, "compute 19"},
  };
  for (const Case& c : cases) {
    for (size_t workers : {1, 2, 4}) {
      SCOPED_TRACE(c.expected + ", " + std::to_string(workers) + " workers");
      auto listed = [](const std::vector<size_t>& v, size_t i) {
        return std::find(v.begin(), v.end(), i) != v.end();
      };
      std::vector<size_t> committed;
      OrderedWork work;
      work.compute = [&](size_t i, size_t) {
        uneven_pause(i);
        if (listed(c.compute_fails, i)) throw std::runtime_error("compute " + std::to_string(i));
      };
      work.commit = [&](size_t i, size_t) {
        if (listed(c.commit_fails, i)) throw std::runtime_error("commit " + std::to_string(i));
        committed.push_back(i);
      };
      try {
        run_ordered(40, workers, work, [&] {
          if (c.side_fails) throw std::runtime_error("side");
        });
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.expected);
      }
      size_t first_failure = 40;
      for (size_t i : c.compute_fails) first_failure = std::min(first_failure, i);
      for (size_t i : c.commit_fails) first_failure = std::min(first_failure, i);
      std::vector<size_t> expected(first_failure);
      for (size_t i = 0; i < first_failure; ++i) expected[i] = i;
      EXPECT_EQ(committed, expected);
    }
  }
}

}  // namespace
}  // namespace zu

namespace zu {
namespace {

// Items announced while the work runs are all committed in order; a failing
// producer's error comes before any item's, as a loop after it would never
// have started.
TEST(OrderedWorkTest, StreamedItemsAndProducerFailure) {
  for (size_t workers : {1, 2, 3}) {
    std::vector<size_t> committed;
    OrderedWork work;
    work.compute = [](size_t i, size_t) { uneven_pause(i); };
    work.commit = [&](size_t i, size_t) { committed.push_back(i); };
    run_ordered_stream(workers, work, [](const auto& announce) {
      for (size_t n = 1; n <= 30; ++n) {
        uneven_pause(n);
        announce(n);
      }
    });
    ASSERT_EQ(committed.size(), 30u);
    for (size_t i = 0; i < committed.size(); ++i) EXPECT_EQ(committed[i], i);

    OrderedWork failing;
    failing.compute = [](size_t i, size_t) {
      if (i == 3) throw std::runtime_error("item 3");
    };
    failing.commit = [](size_t, size_t) {};
    try {
      run_ordered_stream(workers, failing, [](const auto& announce) {
        announce(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw std::runtime_error("producer");
      });
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "producer");
    }
  }
}

}  // namespace
}  // namespace zu
