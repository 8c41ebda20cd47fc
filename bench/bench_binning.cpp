// Times training-time binning, binning of new rows, the row-major cache and
// supervised merging on generated data (fixed seed). Timings go to stderr.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "tree/bins/bin_merge.h"
#include "tree/bins/bin_rows.h"
#include "tree/bins/binning.h"
#include "tree/bins/binning_columns.h"
#include "util/parallel.h"

namespace {

// SplitMix64 step: s is advanced by a fixed increment on every call and the result is mixed from
// it, so one seed always replays the same sequence. That keeps the matrix and the target below
// identical from run to run.
uint64_t splitmix64(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
// The shift by 11 keeps the top 53 bits, and 0x1.0p-53 is 2^-53, so the result lies in [0, 1) and
// every value is exact in a double.
double uniform(uint64_t& s) { return static_cast<double>(splitmix64(s) >> 11) * 0x1.0p-53; }

// Column kinds by c % 5: continuous, heavy-tailed, 1% NaN, few distinct
// values, small integer codes (binned as categorical when asked).
std::vector<double> make_matrix(size_t rows, size_t cols, uint64_t seed) {
  // Row-major layout: row r, column c sits at r * cols + c.
  std::vector<double> x(rows * cols);
  uint64_t s = seed;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      // One draw per cell in row order, so the matrix depends only on the seed and the shape.
      const double u = uniform(s);
      double v = 0.0;
      switch (c % 5) {
        case 0: v = u * 100.0 - 50.0; break;
        // The 1e-12 keeps the log finite when u is 0. The factor -3 turns small u into large
        // values, e.g. u = 0.001 gives about 20.7.
        case 1: v = std::log(u + 1e-12) * -3.0; break;
        case 2: v = u < 0.01 ? std::numeric_limits<double>::quiet_NaN() : u * u; break;
        // floor(u * 40) is 0..39, so this gives 40 distinct values from 0 to 9.75, e.g. u = 0.5
        // gives 5.
        case 3: v = std::floor(u * 40.0) * 0.25; break;
        // Integers 0..299 that are skewed toward small values, e.g. u = 0.5 gives floor(75) = 75.
        default: v = std::floor(u * u * 300.0); break;
      }
      x[r * cols + c] = v;
    }
  }
  return x;
}

template <class F>
double time_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull does no checking, so a non-numeric argument gives 0.
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const size_t cols = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const size_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8;
  const std::vector<double> x = make_matrix(rows, cols, 42);
  std::vector<bool> cat(cols, false);
  // Marks the small-integer-code columns (c % 5 == 4: 4, 9, 14, ...) as categorical for the mixed
  // run only.
  for (size_t c = 4; c < cols; c += 5) cat[c] = true;
  vellox::WorkerPool pool(threads);
  std::fprintf(stderr, "rows=%zu cols=%zu threads=%zu\n", rows, cols, threads);

  for (int rep = 0; rep < 3; ++rep) {
    vellox::BinnedData numeric, mixed;
    const double t_num = time_ms([&] {
      // An empty categorical mask bins every column as numeric with 256 bins.
      pool.run([&] { numeric = vellox::binned_data_from_columns(x, rows, cols, 256, {}, 0); });
    });
    const double t_mix = time_ms([&] {
      pool.run([&] { mixed = vellox::binned_data_from_columns(x, rows, cols, 256, cat, 0); });
    });
    // The row-major cache is built from the numeric result, and only that step is timed.
    const double t_cache = time_ms([&] { pool.run([&] { vellox::ensure_row_major_bins(numeric); }); });
    std::vector<uint16_t> fm, rm;
    const double t_cols = time_ms([&] {
      // Bins x again with the edges learned by the mixed fit, as new rows would be, writing
      // feature-major output. The next step does the same into row-major output, so the two
      // layouts can be compared.
      pool.run([&] { fm = vellox::bin_columns_parallel(x, rows, cols, mixed.bin_edges, mixed.is_categorical); });
    });
    const double t_rows = time_ms([&] {
      pool.run([&] { rm = vellox::bin_rows_parallel(x, rows, cols, mixed.bin_edges, mixed.is_categorical); });
    });
    std::fprintf(stderr,
                 "binned_data_from_columns numeric %.1f ms, with categorical %.1f ms; "
                 "row-major cache %.1f ms; new rows feature-major %.1f ms, row-major %.1f ms\n",
                 t_num, t_mix, t_cache, t_cols, t_rows);
  }

  // Supervised merge as the fit pipeline runs it: 512 fine bins down to 256.
  vellox::BinnedData fine;
  // Built with 512 fine bins outside the timing, so that only the merge is measured.
  pool.run([&] { fine = vellox::binned_data_from_columns(x, rows, cols, 512, {}, 0); });
  std::vector<double> target(rows);
  uint64_t s = 7;
  // Target is uniform in [-0.5, 0.5), drawn from its own seed (7), apart from the matrix seed
  // (42).
  for (size_t r = 0; r < rows; ++r) target[r] = uniform(s) - 0.5;
  const double t_merge = time_ms([&] {
    // The merge result is discarded; only its time is reported.
    pool.run([&] { (void)vellox::supervised_merge_bins_par_loop(fine, 256, rows, 1, target, 1.0, 0.083); });
  });
  std::fprintf(stderr, "supervised_merge_bins_par_loop 512 -> 256 bins: %.1f ms\n", t_merge);
  return 0;
}
