// Work split among the CPUs: the few places where thousands of items each
// take a little time that the user waits for (the nodes report's links and
// probes).
#pragma once

#include <cstddef>
#include <functional>

namespace tovrask {

// How many shares `items` items make at `perShare` or more each: at most one
// per CPU the process may run on (its affinity) and at most 4; 1 when there
// is little to share.
size_t shareCount(size_t items, size_t perShare);

// Runs work(k) for every k below `shares`: share 0 on this thread, the others
// on threads of their own, or on this one after share 0 when a thread cannot
// be started. Returns when all have ended; an exception of any share is
// thrown here once all have ended.
void runShares(size_t shares, const std::function<void(size_t)>& work);

// Splits [0, count) into shareCount(count, perShare) runs of consecutive
// indices and calls work(from, to) for each run through runShares.
void runRanges(size_t count, size_t perShare, const std::function<void(size_t from, size_t to)>& work);

}  // namespace tovrask
