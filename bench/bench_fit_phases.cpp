// Benchmark of the fit pipeline's own phases: the interaction probe (probe
// trees and the correlation screen) and the categorical encodings with the
// out-of-fold probe, beside a whole 50-round fit with the same options, on
// 100,000 rows x 20 columns (two of them categorical; fixed random data).
// Prints the best of several runs in milliseconds and the phases' share.
// Usage: bench_fit_phases [rows] [cols] [rounds] [threads]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "model/fit/encoding_driver.h"
#include "model/fit/fit_pipeline.h"
#include "model/fit/interaction_probe.h"
#include "model/params.h"
#include "tree/bins/binning.h"
#include "util/parallel.h"

using namespace vellox;

namespace {

template <class F>
double best_ms(F&& f, int repeats = 3) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint64_t cols = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
  const uint64_t rounds = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 50;
  const size_t threads = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : available_processors();

  std::mt19937_64 rng(3);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> x(n * cols), y(n);
  for (uint64_t r = 0; r < n; ++r) {
    double* row = &x[r * cols];
    for (uint64_t c = 0; c < cols; ++c) row[c] = g(rng);
    row[cols - 2] = static_cast<double>(rng() % 12);
    row[cols - 1] = static_cast<double>(rng() % 200);
    y[r] = row[0] * row[1] + (row[cols - 2] == 3.0 ? 1.0 : 0.0) + 0.5 * g(rng);
  }
  VelloxModel options;
  normalise_parameters(options);
  options.auto_interactions = true;
  options.cat_fold_evidence = true;
  options.cfe_residual_rounds = 3;
  options.cat_features.assign(cols, false);
  options.cat_features[cols - 2] = options.cat_features[cols - 1] = true;

  WorkerPool pool(threads);
  const BinBudget budget = fit_bin_budget(options.num_bins, false, n);
  double probe = 0.0, encodings = 0.0, fit = 0.0;
  pool.run([&] {
    const BinnedData raw = binned_data_from_columns(x, n, cols, budget.initial, options.cat_features,
                                                    options.max_cat_bins);
    probe = best_ms([&] {
      VelloxModel m = options;
      BinnedData bins = raw;
      run_interaction_probe(m, bins, x, y, n, cols, rounds, budget.target);
    });
    encodings = best_ms([&] {
      VelloxModel m = options;
      BinnedData bins = raw;
      fit_encodings(m, bins, x, y, n, cols, budget.target);
    });
    fit = best_ms([&] {
      VelloxModel m = options;
      FitInputs in;
      in.model = &m;
      in.n_rows = n;
      in.x = x;
      in.n_cols = cols;
      in.y = y;
      in.n_rounds = rounds;
      run_fit_pipeline(in);
    });
  });
  std::printf("%llu x %llu, %llu rounds, %zu threads: interaction probe %.1f ms, encodings %.1f ms, "
              "whole fit %.1f ms (phases %.1f%%)\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(cols),
              static_cast<unsigned long long>(rounds), threads, probe, encodings, fit,
              100.0 * (probe + encodings) / fit);
  return 0;
}
