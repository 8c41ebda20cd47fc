// Micro-benchmark of node histogram building, sibling subtraction and the
// split scans. Usage: bench_histogram [rows] [features] [bins] [threads]
// Fixed seed; prints the best of several repetitions per case in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tree/split/histogram.h"
#include "tree/split/histogram_kernels.h"
#include "tree/split/split_scan_detail.h"
#include "tree/split/split_search.h"
#include "util/cpu_features.h"
#include "util/parallel.h"

using namespace vellox;

namespace {

// missing_rate applies to every fourth feature, or to every feature when
// every_feature is set.
BinnedData make_data(uint64_t n, uint64_t nf, uint64_t bins, double missing_rate, bool row_major, uint64_t seed,
                     bool every_feature = false) {
  // For each feature, a uniform draw decides whether the row is missing (MISSING_BIN); otherwise a
  // random bin is drawn. When every_feature is false, only features 3, 7, 11, ... get the missing
  // rate.
  std::mt19937_64 rng(seed);
  BinnedData d;
  d.n_rows = n;
  d.n_features = nf;
  d.n_raw_features = nf;
  d.bin_indices.resize(n * nf);
  // Offsets start at 0 and gain one entry per feature, nf + 1 in all. A feature with no missing
  // rows adds no entries, so offsets[f + 1] == offsets[f].
  d.non_missing_offsets.push_back(0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (uint64_t f = 0; f < nf; ++f) {
    d.bin_edges.push_back(std::vector<double>(bins, 0.0));
    d.is_categorical.push_back(false);
    const double rate = (every_feature || f % 4 == 3) ? missing_rate : 0.0;
    uint32_t kept = 0;
    for (uint64_t r = 0; r < n; ++r) {
      // The uniform draw is taken even at rate 0, and a missing row skips the bin draw. So dense
      // and dense_no_cache, built with equal seed and rate, hold identical codes.
      const bool miss = u(rng) < rate;
      const uint16_t b = miss ? MISSING_BIN : static_cast<uint16_t>(rng() % bins);
      d.bin_indices[f * n + r] = b;
      kept += !miss;
    }
    d.feature_has_missing.push_back(kept < n);
    d.feature_non_missing_count.push_back(kept);
    // Only features that have a missing row get their non-missing rows and codes listed, in
    // increasing row order.
    if (kept < n)
      for (uint64_t r = 0; r < n; ++r)
        if (d.bin_indices[f * n + r] != MISSING_BIN) {
          d.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
          d.non_missing_bin_values.push_back(d.bin_indices[f * n + r]);
        }
    d.non_missing_offsets.push_back(d.non_missing_row_indices.size());
  }
  // Transposed copy: row r's nf codes sit at r * nf .. r * nf + nf - 1.
  if (row_major) {
    d.row_major_cache.resize(n * nf);
    for (uint64_t r = 0; r < n; ++r)
      for (uint64_t f = 0; f < nf; ++f) d.row_major_cache[r * nf + f] = d.bin_indices[f * n + r];
  }
  return d;
}

// The minimum over reps is less disturbed by interruptions than a mean.
template <class F>
double best_ms(int reps, F&& f) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// Each kernel's baseline and AVX2 paths on one thread, taking turns so that
// the host's drift falls on both alike; the best of the turns in microseconds.
void compare_kernel_paths(const std::vector<double>& g, const std::vector<double>& h) {
  // Returns before allocating anything, so the AVX2 functions are called only on a CPU that has
  // them.
  if (!cpu_has_avx2()) {
    std::printf("kernel paths: this CPU has no AVX2\n");
    return;
  }
  // acc holds 64 slices of 2 * 257 = 514 doubles, read at k * 514; each kernel writes 256 bins at
  // k * 256.
  std::vector<double> acc(2 * 257 * 64), out_g(256 * 64), out_h(256 * 64), x(1 << 16), y(1 << 16),
      z(1 << 16);
  // Inputs are the gradient and hessian values, cycled by modulo.
  for (size_t i = 0; i < acc.size(); ++i) acc[i] = g[i % g.size()];
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = g[i % g.size()];
    y[i] = h[i % h.size()];
  }
  std::vector<double> gl(255), hl(255), gains(255);
  double sg = 0.0, sh = 0.0;
  // Running prefix sums: gl[i] and hl[i] are the sums of g[0..i] and h[0..i], and sg, sh end as
  // the totals of the first 255.
  for (size_t i = 0; i < gl.size(); ++i) {
    gl[i] = sg += g[i];
    hl[i] = sh += h[i];
  }
  scan::FeatureGain fg;
  fg.lambda = 1.0;
  fg.parent_term = 0.5;
  // nm is the prefix totals plus 1.0 gradient and 50.0 hessian.
  const GradHessSum nm{sg + 1.0, sh + 50.0}, zero{};
  struct Kernel {
    const char* name;
    std::function<void()> base, wide;
  };
  const Kernel kernels[] = {
      {"unpack 64 x 256 bins",
       [&] {
         for (size_t k = 0; k < 64; ++k)
           hist::unpack_accumulator_baseline(acc.data() + k * 514, 256, out_g.data() + k * 256, out_h.data() + k * 256);
       },
       [&] {
         for (size_t k = 0; k < 64; ++k)
           hist::unpack_accumulator_avx2(acc.data() + k * 514, 256, out_g.data() + k * 256, out_h.data() + k * 256);
       }},
      {"fold 64 x 256 bins",
       [&] {
         for (size_t k = 0; k < 64; ++k)
           hist::fold_accumulator_baseline(acc.data() + k * 514, 256, out_g.data() + k * 256, out_h.data() + k * 256);
       },
       [&] {
         for (size_t k = 0; k < 64; ++k)
           hist::fold_accumulator_avx2(acc.data() + k * 514, 256, out_g.data() + k * 256, out_h.data() + k * 256);
       }},
      {"subtract 65,536 sums", [&] { hist::subtract_span_baseline(x.data(), y.data(), z.data(), x.size()); },
       [&] { hist::subtract_span_avx2(x.data(), y.data(), z.data(), x.size()); }},
      {"split gains, 64 x 2 x 255 thresholds",
       [&] {
         // 128 calls stand for 64 features times 2, as the case name says.
         for (int k = 0; k < 128; ++k)
           scan::base_gains_baseline(fg, gl.data(), hl.data(), gl.size(), nm, zero, zero, 1.0, gains.data());
       },
       [&] {
         for (int k = 0; k < 128; ++k)
           scan::base_gains_avx2(fg, gl.data(), hl.data(), gl.size(), nm, zero, zero, 1.0, gains.data());
       }},
  };
  std::printf("kernel paths, one thread (best of 41 turns, us):  baseline      avx2\n");
  for (const Kernel& k : kernels) {
    double b = 1e300, w = 1e300;
    // Each turn runs baseline then AVX2 once. best_ms(1, ...) is one run in ms, and 1e3 times that
    // gives microseconds; each path keeps its own minimum.
    for (int rep = 0; rep < 41; ++rep) {
      b = std::min(b, 1e3 * best_ms(1, k.base));
      w = std::min(w, 1e3 * best_ms(1, k.wide));
    }
    // A ratio below 1 means the AVX2 path is faster, e.g. 10 us baseline and 4 us AVX2 print
    // 0.40x.
    std::printf("  %-38s %10.2f %9.2f  (%.2fx)\n", k.name, b, w, w / b);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500000;
  const uint64_t nf = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32;
  const uint64_t bins = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 256;
  const size_t threads = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : available_processors();
  const int reps = 5;

  std::printf("rows=%llu features=%llu bins=%llu threads=%zu sparse_blocks=%d\n", (unsigned long long)n,
              (unsigned long long)nf, (unsigned long long)bins, threads, int(sparse_blocks_enabled()));
  // All four data sets share seed 1 and differ in cache, missing rate and which features get it.
  const BinnedData dense = make_data(n, nf, bins, 0.0, true, 1);
  const BinnedData dense_no_cache = make_data(n, nf, bins, 0.0, false, 1);
  const BinnedData with_missing = make_data(n, nf, bins, 0.7, false, 1);
  // 10 % missing in every feature, with the two-byte row-major copy: the
  // per-feature passes of a data set with scattered missing values.
  const BinnedData nan10 = make_data(n, nf, bins, 0.1, true, 1, true);

  std::mt19937_64 rng(7);
  std::normal_distribution<double> nd;
  std::vector<double> g(n), h(n);
  for (uint64_t r = 0; r < n; ++r) {
    g[r] = nd(rng);
    // Hessians are at least 0.25, so every one is positive.
    h[r] = 0.25 + 0.5 * std::abs(nd(rng));
  }
  std::vector<uint32_t> all(n), half, small, quarter_shuffled;
  for (uint64_t r = 0; r < n; ++r) all[r] = static_cast<uint32_t>(r);
  // Each row is kept with probability 1/2, in ascending order; the next loops keep 1/64 and 1/4 of
  // the rows.
  for (uint64_t r = 0; r < n; ++r)
    if (rng() % 2) half.push_back(static_cast<uint32_t>(r));
  for (uint64_t r = 0; r < n; ++r)
    if (rng() % 64 == 0) small.push_back(static_cast<uint32_t>(r));
  for (uint64_t r = 0; r < n; ++r)
    if (rng() % 4 == 0) quarter_shuffled.push_back(static_cast<uint32_t>(r));
  // The shuffle breaks ascending order, so that case measures scattered access.
  std::shuffle(quarter_shuffled.begin(), quarter_shuffled.end(), rng);
  std::vector<uint64_t> features(nf);
  for (uint64_t f = 0; f < nf; ++f) features[f] = f;

  WorkerPool pool(threads);
  HistogramPool hp;
  hp.n_features = nf;
  hp.stride = bins;
  // All three buffers come from one pool sized for nf features of bins slots each.
  NodeHistogram a = take_histogram_buffer(hp), b = take_histogram_buffer(hp), c = take_histogram_buffer(hp);

  struct Case {
    const char* name;
    const BinnedData* data;
    const std::vector<uint32_t>* rows;
  };
  const Case cases[] = {
      {"row-major, all rows", &dense, &all},          {"row-major, half rows", &dense, &half},
      {"row-major, 1/64 rows", &dense, &small},       {"per-feature, all rows", &dense_no_cache, &all},
      {"per-feature, half rows", &dense_no_cache, &half}, {"per-feature, 1/64 rows", &dense_no_cache, &small},
      {"missing, all rows", &with_missing, &all},     {"missing, half rows", &with_missing, &half},
      {"10% NaN, all rows", &nan10, &all},            {"10% NaN, 1/4 shuffled", &nan10, &quarter_shuffled},
      {"10% NaN, 1/64 rows", &nan10, &small},
  };
  for (const Case& cs : cases) {
    const double ms = best_ms(reps, [&] {
      pool.run([&] { build_node_histograms(*cs.data, {g, h, *cs.rows}, features, a); });
    });
    // Row-features per microsecond equals millions per second, e.g. 500,000 rows x 32 features in
    // 4 ms gives 16e6 / 4000 = 4000 M/s.
    const double rate = double(cs.rows->size()) * double(nf) / (ms * 1e3);
    std::printf("build %-24s %9.3f ms  %8.1f M row-features/s\n", cs.name, ms, rate);
  }

  // half's rows are a subset of all's, as a child's rows are of its parent's; subtracting b from a
  // gives c for the remaining rows.
  pool.run([&] {
    build_node_histograms(dense, {g, h, all}, features, a);
    build_node_histograms(dense, {g, h, half}, features, b);
  });
  // Only the subtraction is timed; a and b are built above.
  std::printf("subtract                       %9.3f ms\n",
              best_ms(reps, [&] { pool.run([&] { subtract_histograms(a, b, c); }); }));

  // Node totals over all rows, matching the rows in histogram a.
  const GradHessSum node = sum_grad_hess(g, h, all);
  SplitScanParams params;
  params.lambda = 1.0;
  params.min_child_weight = 1.0;
  params.seed = 42;
  SplitCandidate best;
  std::printf("scan histograms (fast path)    %9.3f ms\n", best_ms(reps, [&] {
                pool.run([&] {
                  best = find_best_split_in_histograms(a, features, features, dense, node, params, {}, {}, {});
                });
              }));
  // Same scan with noise and a gain penalty set, to compare that path with the fast path.
  SplitScanParams noisy = params;
  noisy.noise_scale = 0.2;
  noisy.gain_penalty = 0.1;
  std::printf("scan histograms (penalties)    %9.3f ms\n", best_ms(reps, [&] {
                pool.run([&] {
                  best = find_best_split_in_histograms(a, features, features, dense, node, noisy, {}, {}, {});
                });
              }));
  std::vector<double> sg(bins), sh(bins);
  std::printf("find_best_split, half rows     %9.3f ms\n", best_ms(reps, [&] {
                // The node sums are computed inside the timed lambda, so their cost is included.
                const GradHessSum hs = sum_grad_hess(g, h, half);
                // sg and sh are scratch buffers of one slot per bin.
                pool.run([&] { best = find_best_split(dense, {g, h, half}, hs, params, features, {}, sg, sh); });
              }));
  compare_kernel_paths(g, h);
  // best holds the result of the last timed call, the find_best_split on half the rows.
  std::printf("best: feature %llu bin %llu gain %.6f\n", (unsigned long long)best.feature,
              (unsigned long long)best.threshold_bin, best.gain);
  return 0;
}
