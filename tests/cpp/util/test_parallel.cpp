/*
 * Tests the parallel helpers for deterministic results and full coverage under worker pools of
 * several sizes. ordered_reduce and parallel_chunks are compared bit for bit with serial
 * references over values of mixed magnitudes, so any change in summation order would show. Other
 * tests check that a WorkerPool caps the task arena's concurrency at its size, that an exception
 * thrown on a worker reaches the caller of run, how empty ranges and zero chunk lengths behave,
 * that chunk boundaries stay fixed up to the size_t limit, and that the max, copy and fill helpers
 * reach every entry.
 */
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/errors.h"
#include "util/parallel.h"
#include "util/rng.h"

namespace vellox {
namespace {

constexpr size_t kThreadCounts[] = {1, 2, 3, 8};

// Values of widely different magnitudes and both signs, so that any change in
// summation order changes the low bits of the sum.
std::vector<double> mixed_values(size_t n) {
  Rng rng(2024);
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) {
    // mag is a power of two whose exponent is the drawn integer minus 30, so magnitudes differ by
    // many orders.
    const double mag = std::ldexp(1.0, static_cast<int>(rng.uniform_below(60)) - 30);
    v[i] = (rng.uniform_f64() - 0.5) * mag;
  }
  return v;
}

double chunked_sum(const std::vector<double>& v, size_t chunk) {
  // Each chunk sums its own slice left to right and the combine adds partials, so the result
  // matches the serial reference only if partials are folded in chunk order whichever thread ran
  // each chunk.
  return ordered_reduce(
      v.size(), chunk, 0.0,
      [&](size_t b, size_t e) {
        double s = 0.0;
        for (size_t i = b; i < e; ++i) s += v[i];
        return s;
      },
      [](double acc, double p) { return acc + p; });
}

TEST(Parallel, SumReductionIsBitwiseIndependentOfThreadCount) {
  const std::vector<double> v = mixed_values(100003);
  const size_t chunk = 1000;

  // The reference: per-chunk sums in index order, folded left in chunk order.
  double expected = 0.0;
  // 100003 values in chunks of 1000 make 101 chunks, the last holding 3 values; std::min keeps
  // that chunk inside the vector.
  for (size_t b = 0; b < v.size(); b += chunk) {
    double s = 0.0;
    for (size_t i = b; i < std::min(v.size(), b + chunk); ++i) s += v[i];
    expected += s;
  }

  // The first check runs outside any pool; comparing bit patterns makes the check exact instead of
  // within a tolerance.
  EXPECT_EQ(std::bit_cast<uint64_t>(chunked_sum(v, chunk)), std::bit_cast<uint64_t>(expected));
  for (size_t t : kThreadCounts) {
    WorkerPool pool(t);
    for (int rep = 0; rep < 5; ++rep) {
      const double got = pool.run([&] { return chunked_sum(v, chunk); });
      ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(expected)) << t << " threads";
    }
  }
}

TEST(Parallel, PerChunkWritesAreBitwiseIndependentOfThreadCount) {
  const std::vector<double> v = mixed_values(50001);
  const size_t chunk = 777;
  // Each chunk writes the running sum of its own slice.
  auto run = [&] {
    // Every entry starts as NaN so that an index no chunk writes is caught by the check that
    // follows.
    std::vector<double> out(v.size(), std::numeric_limits<double>::quiet_NaN());
    parallel_chunks(v.size(), chunk, [&](size_t b, size_t e) {
      double s = 0.0;
      // The running sum restarts at each chunk's start, so out[i] depends on where chunks begin:
      // 50001 values in chunks of 777 give 65 chunks, the last holding 273 values.
      for (size_t i = b; i < e; ++i) out[i] = (s += v[i]);
    });
    return out;
  };
  const std::vector<double> reference = run();
  for (size_t i = 0; i < v.size(); ++i) ASSERT_FALSE(std::isnan(reference[i])) << i;
  for (size_t t : kThreadCounts) {
    WorkerPool pool(t);
    const std::vector<double> got = pool.run(run);
    ASSERT_EQ(got.size(), reference.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(reference[i]))
          << t << " threads, index " << i;
    }
  }
}

TEST(Parallel, PoolLimitsConcurrencyToItsSize) {
  for (size_t t : kThreadCounts) {
    WorkerPool pool(t);
    EXPECT_EQ(pool.threads(), t);
    // The callable runs inside the pool's arena, so the arena's reported concurrency must equal
    // the pool size.
    EXPECT_EQ(pool.run([] { return oneapi::tbb::this_task_arena::max_concurrency(); }),
              static_cast<int>(t));
  }
  // A pool asked for zero threads reports one.
  EXPECT_EQ(WorkerPool(0).threads(), 1u);
}

TEST(Parallel, ExceptionOnWorkerThreadReachesCallerOfRun) {
  WorkerPool pool(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> worker_threw{false};
  try {
    pool.run([&] {
      // Only the calling thread waits; any other thread throws at once, so the exception that
      // reaches the catch comes from a thread other than run's caller.
      parallel_for_each(64, [&](size_t) {
        if (std::this_thread::get_id() != caller) {
          worker_threw = true;
          throw ValueError("thrown on a worker");
        }
        // Keep the calling thread busy until a worker has thrown (bounded,
        // so the test cannot hang if no worker ever joins).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!worker_threw && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // If no worker joined within the deadline, a different message is thrown, which the check
        // below reports as a failure instead of a hang.
        if (!worker_threw) throw ValueError("no worker joined");
      });
    });
    // Reached only if run returned without throwing.
    FAIL() << "no exception reached the caller";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "thrown on a worker");
  }

  // The pool stays usable after a failed run.
  const std::vector<double> v = mixed_values(10000);
  // The same pool must give the same sum as a run outside any pool after its failed run.
  EXPECT_EQ(pool.run([&] { return chunked_sum(v, 100); }), chunked_sum(v, 100));
}

TEST(Parallel, ExceptionFromOrderedReduceAndSingleChunkPropagates) {
  WorkerPool pool(3);
  // The map throws only for the chunk starting at 0: one of 100 chunks for 1000 by 10, and the
  // only chunk for 5 by 10.
  auto reduce_throwing = [](size_t n, size_t chunk) {
    return ordered_reduce(
        n, chunk, 0,
        [](size_t b, size_t) -> int {
          if (b == 0) throw InternalError("map failed");
          return 1;
        },
        [](int a, int p) { return a + p; });
  };
  EXPECT_THROW(pool.run([&] { return reduce_throwing(1000, 10); }), InternalError);
  EXPECT_THROW(pool.run([&] { return reduce_throwing(5, 10); }), InternalError);
}

TEST(Parallel, EmptyRangesCallNothing) {
  WorkerPool pool(3);
  pool.run([] {
    std::atomic<int> calls{0};
    parallel_chunks(0, 16, [&](size_t, size_t) { ++calls; });
    parallel_for_each(0, [&](size_t) { ++calls; });
    // With n of 0 the map is never called and the initial value 42 comes back unchanged.
    const int r = ordered_reduce(
        0, 16, 42, [&](size_t, size_t) { ++calls; return 1; }, [](int a, int p) { return a + p; });
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(r, 42);
  });
  EXPECT_EQ(chunk_count(0, 5), 0u);
}

TEST(Parallel, ZeroChunkLengthIsAnInternalError) {
  EXPECT_THROW(parallel_chunks(10, 0, [](size_t, size_t) {}), InternalError);
  // A zero chunk length throws even when n is 0, unlike the empty ranges of the test above.
  EXPECT_THROW(parallel_chunks(0, 0, [](size_t, size_t) {}), InternalError);
  EXPECT_THROW(ordered_reduce(10, 0, 0, [](size_t, size_t) { return 1; }, [](int a, int p) { return a + p; }),
               InternalError);
}

TEST(Parallel, ChunkBoundariesAreFixed) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  struct Case {
    size_t n, chunk;
  };
  const Case cases[] = {
      {1, 1},   {1, 64},       {10, 3},        {12, 3},          {13, 3},
      {64, 64}, {65, 64},      {1000, 1},      {5, kMax},        {kMax, kMax / 2 + 1},
      {kMax, kMax}, {kMax - 1, kMax / 2},
  };
  for (const Case& c : cases) {
    const size_t chunks = chunk_count(c.n, c.chunk);
    // The count is n / chunk plus one for a remainder, which avoids the overflow of adding chunk -
    // 1 to n: kMax with chunk kMax / 2 + 1 gives 1 + 1 = 2.
    ASSERT_EQ(chunks, c.n / c.chunk + (c.n % c.chunk != 0)) << c.n << "/" << c.chunk;
    for (size_t t : {size_t{1}, size_t{3}}) {
      // Each slot starts as {1, 0}, a pair no chunk produces, so a chunk that was never visited
      // fails its comparison.
      std::vector<std::pair<size_t, size_t>> seen(chunks, {1, 0});
      std::atomic<size_t> calls{0};
      WorkerPool(t).run([&] {
        parallel_chunks(c.n, c.chunk, [&](size_t b, size_t e) {
          ++calls;
          seen[b / c.chunk] = {b, e};
        });
      });
      ASSERT_EQ(calls.load(), chunks) << c.n << "/" << c.chunk;
      for (size_t k = 0; k < chunks; ++k) {
        const size_t b = k * c.chunk;
        // Comparing chunk with n - b avoids the overflow of b + chunk near kMax: for kMax with
        // chunk 2^63, the second chunk starts at 2^63 and ends at kMax.
        const size_t e = c.chunk < c.n - b ? b + c.chunk : c.n;
        ASSERT_EQ(seen[k], std::make_pair(b, e)) << c.n << "/" << c.chunk << " chunk " << k;
      }
    }
  }
}

TEST(Parallel, ForEachVisitsEveryIndexOnce) {
  for (size_t t : kThreadCounts) {
    std::vector<int> hits(1001, 0);
    // hits holds plain ints, so the exact count of one also depends on no index being handed out
    // twice.
    WorkerPool(t).run([&] { parallel_for_each(hits.size(), [&](size_t i) { ++hits[i]; }); });
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i], 1) << i;
  }
}

TEST(Parallel, OrderedReduceFoldsInChunkOrder) {
  // A non-commutative combine (string concatenation) shows the fold order;
  // bool partials exercise a type whose std::vector is bit-packed.
  for (size_t t : kThreadCounts) {
    WorkerPool pool(t);
    const std::string s = pool.run([] {
      return ordered_reduce(
          26, 3, std::string(">"),
          [](size_t b, size_t e) {
            std::string part;
            for (size_t i = b; i < e; ++i) part.push_back(static_cast<char>('a' + i));
            return part + "|";
          },
          [](std::string acc, std::string p) { return acc + p; });
    });
    // 26 letters in chunks of 3 give 9 parts ending in "yz"; folding out of order would reorder
    // the segments.
    EXPECT_EQ(s, ">abc|def|ghi|jkl|mno|pqr|stu|vwx|yz|");

    const bool all_true = pool.run([] {
      // 4096 single-index chunks each yield true, so the fold stays true only if every partial
      // survives its trip through the reduction.
      return ordered_reduce(
          4096, 1, true, [](size_t b, size_t) { return b < 4096; },
          [](bool acc, bool p) { return acc && p; });
    });
    EXPECT_TRUE(all_true);
  }
}

TEST(Parallel, AvailableProcessorsIsPositive) { EXPECT_GE(available_processors(), 1u); }

}  // namespace
TEST(Parallel, MaxCopyAndFillCoverEveryEntry) {
  // An empty input gives 0.
  EXPECT_EQ(parallel_max({}), 0u);
  std::vector<uint32_t> v(200003);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint32_t>(i % 1000);
  WorkerPool(4).run([&] {
    EXPECT_EQ(parallel_max(v), 999u);
    v.back() = 4000000000u;  // in the last, partial chunk
    EXPECT_EQ(parallel_max(v), 4000000000u);
    std::vector<uint32_t> copy(v.size(), 7);
    // The copy starts filled with 7, so any entry left uncopied makes the comparison fail.
    parallel_copy<uint32_t>(v, copy.data());
    EXPECT_EQ(copy, v);
    // The count confirms every entry was overwritten with 5.
    parallel_fill(std::span<uint32_t>(copy), 5u);
    EXPECT_EQ(std::count(copy.begin(), copy.end(), 5u), static_cast<std::ptrdiff_t>(copy.size()));
  });
}

}  // namespace vellox
