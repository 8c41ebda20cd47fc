#include "util/parallel.h"

#include <sched.h>

#include <limits>
#include <thread>

namespace vellox {

size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

namespace {
// The arena takes an int; larger requests are clamped so the cast never wraps.
size_t clamp_pool_size(size_t threads) {
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int>::max());
  return threads < 1 ? 1 : (threads > kMax ? kMax : threads);
}
}  // namespace

WorkerPool::WorkerPool(size_t threads)
    : threads_(clamp_pool_size(threads)), arena_(static_cast<int>(threads_)) {
  // Build the arena now, so a failure to create it surfaces here rather than
  // inside the first run().
  arena_.initialize();
}

void fail_zero_chunk() { throw InternalError("parallel loop: chunk length 0"); }

uint32_t parallel_max(std::span<const uint32_t> v) {
  constexpr size_t kChunk = size_t{1} << 16;
  return ordered_reduce(
      v.size(), kChunk, uint32_t{0},
      [&](size_t b, size_t e) {
        uint32_t hi = 0;
        for (size_t i = b; i < e; ++i) hi = v[i] > hi ? v[i] : hi;
        return hi;
      },
      [](uint32_t a, uint32_t b) { return a > b ? a : b; });
}

}  // namespace vellox
