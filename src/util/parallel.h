// Parallel helpers on oneTBB. Every helper splits work at fixed chunk
// boundaries that depend only on the sizes given, never on the thread count,
// and combines partial results in index order, so results are bitwise the
// same for any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "util/errors.h"

namespace vellox {

// Number of CPUs this process may run on (its affinity mask), at least 1.
size_t available_processors();

// A worker pool of an explicit size for one call (a training job); work run
// through it forks only onto its own threads.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  size_t threads() const { return threads_; }
  template <class F>
  auto run(F&& f) -> decltype(f()) {
    return arena_.execute(std::forward<F>(f));
  }

 private:
  size_t threads_;
  oneapi::tbb::task_arena arena_;
};

// ceil(n / chunk) without overflow for any n and chunk (0 when chunk is 0).
inline size_t chunk_count(size_t n, size_t chunk) {
  return chunk == 0 ? 0 : n / chunk + (n % chunk != 0 ? 1 : 0);
}

// A chunk length of 0 is a caller's fault, even for an empty range: it would
// otherwise skip the work silently.
[[noreturn]] void fail_zero_chunk();

// Calls f(begin, end) for the chunks [c * chunk, min(n, (c + 1) * chunk)).
// Each call must write only its own slice. chunk must be >= 1.
template <class F>
void parallel_chunks(size_t n, size_t chunk, F&& f) {
  if (chunk == 0) fail_zero_chunk();
  const size_t chunks = chunk_count(n, chunk);
  if (chunks == 0) return;
  if (chunks == 1) {
    f(size_t{0}, n);
    return;
  }
  oneapi::tbb::parallel_for(
      oneapi::tbb::blocked_range<size_t>(0, chunks, 1),
      [&](const oneapi::tbb::blocked_range<size_t>& r) {
        for (size_t c = r.begin(); c != r.end(); ++c) {
          const size_t b = c * chunk;
          const size_t e = chunk < n - b ? b + chunk : n;
          f(b, e);
        }
      },
      oneapi::tbb::simple_partitioner());
}

// Calls f(i) for every i in [0, n), one task per index (for coarse work such
// as one feature or one tree).
template <class F>
void parallel_for_each(size_t n, F&& f) {
  parallel_chunks(n, 1, [&](size_t b, size_t) { f(b); });
}

// Parallel map over fixed chunks, then a left fold of the partial results in
// chunk order: combine(combine(combine(init, p0), p1), p2) ...
template <class T, class Map, class Combine>
T ordered_reduce(size_t n, size_t chunk, T init, Map&& map, Combine&& combine) {
  if (chunk == 0) fail_zero_chunk();
  // Each partial sits in its own object (never a packed std::vector<bool>
  // bit), so concurrent writes to neighbouring partials do not race.
  struct Slot {
    T value;
  };
  std::vector<Slot> partial(chunk_count(n, chunk));
  parallel_chunks(n, chunk, [&](size_t b, size_t e) { partial[b / chunk].value = map(b, e); });
  T acc = std::move(init);
  for (Slot& p : partial) acc = combine(std::move(acc), std::move(p.value));
  return acc;
}

// The largest entry of v, 0 for an empty list (a maximum does not depend on
// how the list is split).
uint32_t parallel_max(std::span<const uint32_t> v);

// dst[i] = src[i] for every i, in parallel chunks (the ranges must not overlap).
template <class T>
void parallel_copy(std::span<const T> src, T* dst) {
  constexpr size_t kChunk = size_t{1} << 16;
  parallel_chunks(src.size(), kChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) dst[i] = src[i];
  });
}

// Sets every entry of dst to value, in parallel chunks.
template <class T>
void parallel_fill(std::span<T> dst, const T& value) {
  constexpr size_t kChunk = size_t{1} << 16;
  parallel_chunks(dst.size(), kChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) dst[i] = value;
  });
}

}  // namespace vellox
