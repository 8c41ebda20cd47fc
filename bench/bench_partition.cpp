// Micro-benchmark of the row partition of one node and the left count, on a
// numeric split sending about 50 % and 10 % of the rows left, with the rows in
// ascending order (a root node) and shuffled (a deeper node), on 1 and 8
// threads. Usage: bench_partition [rows]
// Fixed seed; prints the best of several repetitions in milliseconds to stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tree/grow/grow_common.h"
#include "tree/grow/row_partition.h"
#include "util/parallel.h"

using namespace vellox;

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 800000;
  const uint64_t bins = 256;
  const int reps = 15;

  BinnedData d;
  d.n_rows = n;
  d.n_features = 1;
  d.n_raw_features = 1;
  d.bin_edges.push_back(std::vector<double>(bins, 0.0));
  d.is_categorical.push_back(false);
  d.feature_has_missing.push_back(false);
  d.feature_non_missing_count.push_back(static_cast<uint32_t>(n));
  d.non_missing_offsets.assign(2, 0);
  std::mt19937_64 rng(5);
  d.bin_indices.resize(n);
  for (uint64_t r = 0; r < n; ++r) d.bin_indices[r] = static_cast<uint16_t>(rng() % bins);

  std::vector<uint32_t> ascending(n);
  for (uint64_t r = 0; r < n; ++r) ascending[r] = static_cast<uint32_t>(r);
  std::vector<uint32_t> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);

  std::fprintf(stderr, "rows=%llu (ms, best of %d)\n", static_cast<unsigned long long>(n), reps);
  for (const size_t threads : {size_t{1}, size_t{8}}) {
    WorkerPool pool(threads);
    for (const double left_share : {0.5, 0.1}) {
      SplitCandidate c;
      c.feature = 0;
      c.threshold_bin = static_cast<uint64_t>(left_share * bins) - 1;
      const SplitRouter router(c, d);
      for (const bool shuffle : {false, true}) {
        const std::vector<uint32_t>& input = shuffle ? shuffled : ascending;
        std::vector<uint32_t> rows;
        PartitionScratch scratch;
        double part = 1e300, count = 1e300;
        size_t sink = 0;
        for (int rep = 0; rep < reps; ++rep) {
          rows = input;
          pool.run([&] {
            const auto t0 = std::chrono::steady_clock::now();
            sink += partition_rows(rows, router, scratch);
            const auto t1 = std::chrono::steady_clock::now();
            sink += count_rows_left(input, router);
            const auto t2 = std::chrono::steady_clock::now();
            part = std::min(part, std::chrono::duration<double, std::milli>(t1 - t0).count());
            count = std::min(count, std::chrono::duration<double, std::milli>(t2 - t1).count());
          });
        }
        std::fprintf(stderr, "threads=%zu left=%.0f%% rows=%-9s partition %7.3f  count_left %7.3f  (%zu)\n", threads,
                     left_share * 100, shuffle ? "shuffled" : "ascending", part, count, sink);
      }
    }
  }
  return 0;
}
