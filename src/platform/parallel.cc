#include "platform/parallel.h"

#include <sched.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace tovrask {

namespace {

constexpr size_t kMaxShares = 4;

// The CPUs this process may run on: its affinity mask (taskset, a cpuset),
// which glibc's hardware_concurrency ignores (it counts the CPUs online),
// so that threads beyond them only queue for the same CPUs.
size_t usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

size_t shareCount(size_t items, size_t perShare) {
  size_t cpus = usableCPUs();
  return std::max<size_t>(1, std::min({cpus, kMaxShares, items / std::max<size_t>(1, perShare)}));
}

void runShares(size_t shares, const std::function<void(size_t)>& work) {
  std::vector<std::future<void>> threads(shares);
  for (size_t k = 1; k < shares; ++k) {
    try {
      threads[k] = std::async(std::launch::async, work, k);
    } catch (const std::system_error&) {
      // No thread: left to this one.
    }
  }
  // Every share ends before anything is thrown: the others use what the
  // caller owns.
  std::exception_ptr first;
  for (size_t k = 0; k < shares; ++k) {
    try {
      if (threads[k].valid()) {
        threads[k].get();
      } else {
        work(k);
      }
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void runRanges(size_t count, size_t perShare, const std::function<void(size_t from, size_t to)>& work) {
  size_t shares = shareCount(count, perShare);
  // Rounded up to cover the count: 5 items in 4 shares give 0-2, 2-4, 4-5 and an empty 5-5.
  size_t per = (count + shares - 1) / shares;
  runShares(shares, [&](size_t k) { work(std::min(count, k * per), std::min(count, (k + 1) * per)); });
}

}  // namespace tovrask
