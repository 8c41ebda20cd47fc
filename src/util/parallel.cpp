#include "util/parallel.h"

#include <sched.h>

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

WorkerPool::WorkerPool(size_t threads)
    : threads_(threads < 1 ? 1 : threads), arena_(static_cast<int>(threads_)) {}

}  // namespace vellox
