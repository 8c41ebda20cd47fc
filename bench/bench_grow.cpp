// Benchmark of the default depthwise grower: one depth-6 tree on 1,000,000
// rows x 50 numeric features (256 bins, fixed random data). Prints the best
// of several runs in milliseconds.
// Usage: bench_grow [rows] [features] [threads] [depth]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tree/bins/binning_columns.h"
#include "tree/grow/grow_depthwise.h"
#include "util/parallel.h"

using namespace vellox;

namespace {

BinnedData make_data(uint64_t n, uint64_t nf, uint64_t bins, uint64_t seed) {
  std::mt19937_64 rng(seed);
  BinnedData d;
  d.n_rows = n;
  d.n_features = nf;
  d.n_raw_features = nf;
  d.bin_indices.resize(n * nf);
  d.non_missing_offsets.assign(nf + 1, 0);
  for (uint64_t f = 0; f < nf; ++f) {
    d.bin_edges.push_back(std::vector<double>(bins, 0.0));
    d.is_categorical.push_back(false);
    d.feature_has_missing.push_back(false);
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
  const uint64_t bins = 256;

  BinnedData data = make_data(n, nf, bins, 7);
  ensure_row_major_bins(data);
  std::mt19937_64 rng(8);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> g(n), h(n, 1.0);
  for (uint64_t r = 0; r < n; ++r) {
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
  p.feature_mask = mask;
  p.seed = 1;
  GrowBuffers buffers;  // kept between trees, as the boosting loop does
  p.buffers = &buffers;

  WorkerPool pool(threads);
  double best = 1e300;
  size_t nodes = 0;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    const DecisionTree t = pool.run([&] { return grow_tree_depthwise(data, g, h, rows, p); });
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    nodes = t.n_nodes();
  }
  std::printf("grow_tree_depthwise rows=%llu features=%llu depth=%llu threads=%zu nodes=%zu best_ms=%.2f\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(nf),
              static_cast<unsigned long long>(depth), threads, nodes, best);
  return 0;
}
