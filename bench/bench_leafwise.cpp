// Benchmark of the leafwise grower as the boosting loop drives it: trees of
// 64 leaves with no binding depth limit, each asked for the leaf of every row,
// grown one after another on squared-error gradients that each tree updates
// (learning rate 0.1). The data are bench/compare.py's regression set:
// standard normal columns binned to 256 quantile bins, a smooth, interacting
// and threshold signal over the first 20 columns plus noise. Prints the total
// and the median per tree in milliseconds and the process's CPU time over the
// trees, best of the repeats. A last argument "depthwise" grows depth-6
// depthwise trees on the same data instead, for reference.
// Usage: bench_leafwise [rows] [features] [threads] [trees] [leaves] [repeats] [depthwise]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <sys/resource.h>
#include <vector>

#include "tree/bins/binning.h"
#include "tree/bins/binning_columns.h"
#include "tree/grow/grow_depthwise.h"
#include "tree/grow/grow_leafwise.h"
#include "util/parallel.h"

using namespace vellox;

namespace {

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-3;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 800000;
  const uint64_t nf = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const size_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : available_processors();
  const int trees = argc > 4 ? std::atoi(argv[4]) : 20;
  const uint64_t leaves = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 64;
  const int repeats = argc > 6 ? std::atoi(argv[6]) : 3;
  const bool depthwise = argc > 7 && std::string(argv[7]) == "depthwise";
  if (nf < 20) {
    std::fprintf(stderr, "bench_leafwise: the signal needs at least 20 features\n");
    return 1;
  }

  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(n * nf), y(n);
  for (uint64_t r = 0; r < n; ++r) {
    double* v = &x[r * nf];
    for (uint64_t c = 0; c < nf; ++c) v[c] = normal(rng);
    double tail = 0.0;
    for (uint64_t c = 7; c < 20; ++c) tail += v[c];
    y[r] = 2.0 * std::sin(v[0]) + v[1] * v[2] + std::abs(v[3]) + (v[4] > 0.0 ? v[5] : -0.5 * v[5]) +
           0.5 * v[6] * v[6] + 0.1 * tail + 0.5 * normal(rng);
  }

  WorkerPool pool(threads);
  BinnedData data = pool.run([&] {
    BinnedData d = binned_data_from_columns(x, n, nf, 256, std::vector<bool>(nf, false), 256);
    ensure_row_major_bins(d);
    return d;
  });
  std::vector<uint32_t> rows(n);
  for (uint64_t r = 0; r < n; ++r) rows[r] = static_cast<uint32_t>(r);
  const std::vector<uint8_t> mask(nf, 1);
  LeafwiseParams lp;
  lp.max_depth = 63;
  lp.max_leaves = leaves;
  lp.rules.feature_mask = mask;
  lp.rules.seed = 1;
  GrowParams gp;
  gp.max_depth = 6;
  gp.rules.feature_mask = mask;
  gp.rules.seed = 1;
  GrowBuffers buffers;  // kept between trees, as the boosting loop does
  gp.buffers = &buffers;

  double best_total = 1e300, best_median = 0.0, best_cpu = 1e300;
  size_t nodes = 0;
  for (int rep = 0; rep < repeats; ++rep) {
    std::vector<double> pred(n, 0.0), g(n), h(n, 1.0);
    std::vector<uint32_t> leaf_of_row;
    std::vector<double> times;
    double cpu = 0.0;
    for (int t = 0; t < trees; ++t) {
      for (uint64_t r = 0; r < n; ++r) g[r] = pred[r] - y[r];
      const double c0 = cpu_ms();
      const auto t0 = std::chrono::steady_clock::now();
      const DecisionTree tree = pool.run([&] {
        return depthwise ? grow_tree_depthwise(data, g, h, rows, gp, &leaf_of_row)
                         : grow_tree_leafwise(data, g, h, rows, lp, &leaf_of_row);
      });
      const auto t1 = std::chrono::steady_clock::now();
      cpu += cpu_ms() - c0;
      times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      nodes += tree.n_nodes();
      for (uint64_t r = 0; r < n; ++r) pred[r] += 0.1 * tree.values[leaf_of_row[r]];
    }
    double total = 0.0;
    for (const double ms : times) total += ms;
    std::sort(times.begin(), times.end());
    if (total < best_total) {
      best_total = total;
      best_median = times[times.size() / 2];
    }
    best_cpu = std::min(best_cpu, cpu);
  }
  std::printf("%s rows=%llu features=%llu leaves=%llu trees=%d threads=%zu nodes=%zu total_ms=%.1f "
              "median_tree_ms=%.2f cpu_ms=%.1f\n",
              depthwise ? "depthwise" : "leafwise", static_cast<unsigned long long>(n), static_cast<unsigned long long>(nf),
              static_cast<unsigned long long>(leaves), trees, threads, nodes / static_cast<size_t>(repeats),
              best_total, best_median, best_cpu);
  return 0;
}
