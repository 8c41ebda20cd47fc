// Benchmark of the growers: one tree on 1,000,000 rows x 50 numeric features
// (256 bins, fixed random data) by the named policy ("depthwise", "leafwise"
// with 2^depth leaves, "oblivious"). Prints the best and the median of
// several runs in milliseconds, and the process's peak resident memory.
// Usage: bench_grow [rows] [features] [threads] [depth] [policy] [repeats]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tree/bins/binning_columns.h"
#include "tree/grow/grow_depthwise.h"
#include "tree/grow/grow_leafwise.h"
#include "tree/grow/grow_oblivious.h"
#include "util/parallel.h"

using namespace vellox;

namespace {

// Builds bin codes directly rather than binning raw values. Every feature gets uniformly random
// codes 0..bins-1 with no missing rows, and an edge vector of bins zeros.
BinnedData make_data(uint64_t n, uint64_t nf, uint64_t bins, uint64_t seed) {
  std::mt19937_64 rng(seed);
  BinnedData d;
  d.n_rows = n;
  d.n_features = nf;
  d.n_raw_features = nf;
  // Feature-major layout: feature f's codes for all rows occupy f * n .. f * n + n - 1. The signal
  // in main reads features 0, 1 and 2 at offsets 0, n and 2n.
  d.bin_indices.resize(n * nf);
  // nf + 1 zero offsets and no sparse entries, which matches every feature_has_missing being
  // false.
  d.non_missing_offsets.assign(nf + 1, 0);
  for (uint64_t f = 0; f < nf; ++f) {
    d.bin_edges.push_back(std::vector<double>(bins, 0.0));
    d.is_categorical.push_back(false);
    d.feature_has_missing.push_back(false);
    // No code is missing, so each feature's non-missing count is the full row count.
    d.feature_non_missing_count.push_back(static_cast<uint32_t>(n));
    for (uint64_t r = 0; r < n; ++r) d.bin_indices[f * n + r] = static_cast<uint16_t>(rng() % bins);
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t nf = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const size_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : available_processors();
  const uint64_t depth = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 6;
  const std::string policy = argc > 5 ? argv[5] : "depthwise";
  const int repeats = argc > 6 ? std::atoi(argv[6]) : 5;
  const uint64_t bins = 256;

  BinnedData data = make_data(n, nf, bins, 7);
  // The row-major copy is built once, outside the timed loop.
  ensure_row_major_bins(data);
  std::mt19937_64 rng(8);
  std::normal_distribution<double> noise(0.0, 1.0);
  // Every hessian is 1.0, so hessian sums equal row counts.
  std::vector<double> g(n), h(n, 1.0);
  for (uint64_t r = 0; r < n; ++r) {
    // Feature 0 below 128 gives +1, otherwise -1; feature 1 below 64 adds 0.5; feature 2 adds
    // 0.002 per bin. For example, codes 10, 40 and 255 give 1 + 0.5 + 0.51 = 2.01 before noise.
    const double signal = (data.bin_indices[r] < bins / 2 ? 1.0 : -1.0) +
                          (data.bin_indices[n + r] < bins / 4 ? 0.5 : 0.0) +
                          0.002 * static_cast<double>(data.bin_indices[2 * n + r]);
    g[r] = signal + noise(rng);
  }
  std::vector<uint32_t> rows(n);
  for (uint64_t r = 0; r < n; ++r) rows[r] = static_cast<uint32_t>(r);
  const std::vector<uint8_t> mask(nf, 1);
  GrowParams p;
  p.max_depth = depth;
  p.rules.feature_mask = mask;
  p.rules.seed = 1;
  GrowBuffers buffers;  // kept between trees, as the boosting loop does
  p.buffers = &buffers;

  LeafwiseParams lp;
  lp.max_depth = depth;
  // 2^depth leaves lets leafwise reach as many leaves as a full depthwise tree of the same depth;
  // depth 6 allows 64.
  lp.max_leaves = uint64_t{1} << depth;
  lp.rules.feature_mask = mask;
  lp.rules.seed = 1;
  ObliviousParams op;
  op.max_depth = depth;
  op.rules.feature_mask = mask;
  op.rules.seed = 1;
  // Any policy name other than "leafwise" or "oblivious", including a misspelt one, runs
  // depthwise.
  const auto grow = [&]() -> DecisionTree {
    if (policy == "leafwise") return grow_tree_leafwise(data, g, h, rows, lp);
    if (policy == "oblivious") return grow_tree_oblivious(data, g, h, rows, op);
    return grow_tree_depthwise(data, g, h, rows, p);
  };

  WorkerPool pool(threads);
  std::vector<double> times;
  size_t nodes = 0;
  for (int rep = 0; rep < repeats; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    // pool.run returns the tree that grow returns, and the timing includes dispatch to the pool.
    const DecisionTree t = pool.run(grow);
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // Only the last repetition's node count is printed.
    nodes = t.n_nodes();
  }
  // After sorting, front() is the best run and times[size / 2] is the median, taking the upper
  // middle for an even count (4 runs give index 2).
  std::sort(times.begin(), times.end());
  rusage usage{};
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MB.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s rows=%llu features=%llu depth=%llu threads=%zu nodes=%zu best_ms=%.2f median_ms=%.2f peak_mb=%.1f\n",
              policy.c_str(), static_cast<unsigned long long>(n), static_cast<unsigned long long>(nf),
              static_cast<unsigned long long>(depth), threads, nodes, times.front(), times[times.size() / 2],
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
