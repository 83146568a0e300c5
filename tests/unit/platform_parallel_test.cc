// runShares: every share once, and a share's exception after all have ended.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "platform/parallel.h"

namespace tovrask {
namespace {

TEST(RunShares, EveryShareOnce) {
  for (size_t shares = 1; shares <= 4; ++shares) {
    // The counters are atomic because shares may run on several threads at once; a share run twice
    // shows as 2, a skipped one as 0.
    std::vector<std::atomic<int>> runs(shares);
    runShares(shares, [&runs](size_t k) { ++runs[k]; });
    for (size_t k = 0; k < shares; ++k) EXPECT_EQ(runs[k], 1) << shares << " shares, share " << k;
  }
}

TEST(RunShares, ExceptionAfterAllEnded) {
  std::atomic<int> ended = 0;
  EXPECT_THROW(runShares(4,
                         [&ended](size_t k) {
                           if (k == 2) throw std::runtime_error("share 2");
                           ++ended;
                         }),
               std::runtime_error);
  // Share 2 throws before it counts, so the other three must bring this to 3 by the time the
  // exception arrives here.
  EXPECT_EQ(ended, 3);
}

TEST(RunRanges, EveryIndexOnce) {
  // Sizes around multiples of 1000: nothing at all, one short, exact, one over (2001) and a
  // remainder of 3 (5003).
  for (size_t count : {0, 1, 999, 1000, 2001, 5000, 5003}) {
    std::vector<std::atomic<int>> seen(count);
    runRanges(count, 1000, [&seen](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) ++seen[i];
    });
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i], 1) << count << " items, index " << i;
  }
}

TEST(ShareCount, Bounds) {
  EXPECT_EQ(shareCount(0, 100), 1u);
  EXPECT_EQ(shareCount(99, 100), 1u);
  EXPECT_LE(shareCount(1000000, 100), 4u);
  EXPECT_GE(shareCount(1000000, 100), 1u);
}

// Pinned to one CPU (taskset), the work is not split: threads would only
// take turns on it.
TEST(ShareCount, NoMoreThanTheCPUsOfTheAffinity) {
  cpu_set_t was;
  ASSERT_EQ(::sched_getaffinity(0, sizeof was, &was), 0);
  // CPU 0 may be outside the allowed set, so the pin goes to the lowest CPU that is in it.
  int first = 0;
  while (!CPU_ISSET(first, &was)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // EXPECT, not ASSERT: on a failure the test must still go on to restore the mask, which later
  // tests in this thread would inherit.
  EXPECT_EQ(shareCount(1000000, 100), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof was, &was), 0);
  // With 2 CPUs allowed this wants 2, with 16 it wants 4.
  EXPECT_EQ(shareCount(1000000, 100), std::min<size_t>(4, static_cast<size_t>(CPU_COUNT(&was))));
}

}  // namespace
}  // namespace tovrask
