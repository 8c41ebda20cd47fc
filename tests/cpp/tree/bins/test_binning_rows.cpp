/*
 * Checks the routines that place raw values into bins using stored edges. The per-feature,
 * column-major and row-major binners must agree, and categorical columns map only exact kept
 * codes. Categorical lookup keys come out as bin positions, hashes or zeros. Training rows must
 * get back their training bins, results must not depend on the worker count, the appending binners
 * extend an existing output, and shape mismatches throw InternalError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tree/bins/bin_rows.h"
#include "tree/bins/binning.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint16_t M = MISSING_BIN;

using Edges = std::vector<std::vector<double>>;

// Bins one column of values with each of the three row binners and checks
// that they agree; returns the bins.
std::vector<uint16_t> bin_one_column(const std::vector<double>& values, const std::vector<double>& edges,
                                     bool categorical) {
  // With one column the row-major and column-major layouts coincide, so all three outputs can be
  // compared directly.
  const Edges e = {edges};
  const std::vector<bool> cat = {categorical};
  const uint64_t n = values.size();
  const std::vector<uint16_t> a = apply_feature_bins(values, n, 1, e, cat, 0);
  EXPECT_EQ(bin_columns_parallel(values, n, 1, e, cat), a);
  EXPECT_EQ(bin_rows_parallel(values, n, 1, e, cat), a);
  return a;
}

TEST(BinRows, NumericAndCategoricalRules) {
  // Under the numeric rule a value goes to the first edge not below it, capped at the last bin: 3
  // lands in bin 0, 3.5 in bin 1, and 11 and +inf in bin 3, while NaN is missing.
  EXPECT_EQ(bin_one_column({3, 3.5, 10, 11, -kInf, kNaN, kInf, 6}, {3, 6, 8, 10}, false),
            (std::vector<uint16_t>{0, 1, 3, 3, 0, M, 3, 1}));
  // An unknown code, or one a hair away from a kept code, is missing.
  EXPECT_EQ(bin_one_column({5, 7, 5.0000001, 2, 9, kNaN, -0.0}, {2, 5, 9}, true),
            (std::vector<uint16_t>{1, M, M, 0, 2, M, M}));
  // As a double, -0.0 compares equal to 0.0, so it matches a kept code 0 even though it matched no
  // code in the line above.
  EXPECT_EQ(bin_one_column({0.0, -0.0}, {0.0}, true), (std::vector<uint16_t>{0, 0}));
  // An empty edge list places nothing.
  EXPECT_EQ(bin_one_column({1, kNaN, -3}, {}, false), (std::vector<uint16_t>{M, M, M}));
  EXPECT_EQ(bin_one_column({1, kNaN, -3}, {}, true), (std::vector<uint16_t>{M, M, M}));
}

TEST(BinRows, NewRowsNeverGetTheOtherBin) {
  // Trained with max_cat_bins 2: codes [1, 3] kept, code 2 in the "other" bin 2.
  const std::vector<double> train = {1, 2, 3, 3, 1, 2, 3, 1, 2, 3, 3};
  // In this column code 3 appears five times and codes 1 and 2 three times each; the assertion
  // confirms that row 1, with code 2, went to the other bin.
  const BinnedData d = binned_data_from_columns(train, train.size(), 1, 256, {true}, 2);
  ASSERT_EQ(d.bin_indices[1], 2);
  // For new data, code 2 maps to missing rather than bin 2 because the other bin serves training
  // rows only, and the unseen code 4 is missing too.
  const std::vector<double> rows = {2, 3, 1, 4};
  EXPECT_EQ(bin_columns_parallel(rows, 4, 1, d.bin_edges, d.is_categorical),
            (std::vector<uint16_t>{M, 1, 0, M}));
  EXPECT_EQ(cat_lookup_keys(rows, 4, 1, {true}, d.is_categorical, d.bin_edges),
            (std::vector<uint16_t>{M, 1, 0, M}));
}

TEST(BinRows, TrainingRowsGetTheirTrainingBins) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> g(0.0, 10.0);
  const uint64_t rows = 5000, cols = 20;
  std::vector<double> x(rows * cols);
  std::vector<bool> cat(cols, false);
  // Columns 0, 4, 8, 12 and 16 are categorical, with codes round(v / 4).
  for (uint64_t c = 0; c < cols; c += 4) cat[c] = true;
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) {
      const double v = g(rng);
      // Column c is NaN on rows where r % 31 == c, so every one of the 20 columns has missing
      // rows.
      x[r * cols + c] = r % 31 == c ? kNaN : (cat[c] ? std::round(v / 4) : v);
    }
  }
  const BinnedData d = binned_data_from_columns(x, rows, cols, 64, cat, 0);
  // Training bins are feature-major at c * rows + r, while the row binner writes row-major at r *
  // cols + c, hence the swapped indices below.
  EXPECT_EQ(bin_columns_parallel(x, rows, cols, d.bin_edges, d.is_categorical), d.bin_indices);
  const std::vector<uint16_t> rm = bin_rows_parallel(x, rows, cols, d.bin_edges, d.is_categorical);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) ASSERT_EQ(rm[r * cols + c], d.bin_indices[c * rows + r]);
  }
  // All codes kept, so the training key columns are reproduced too.
  EXPECT_EQ(cat_lookup_keys(x, rows, cols, cat, d.is_categorical, d.bin_edges), d.cll_hash_bins);
}

TEST(BinRows, SameResultForAnyThreadCount) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const uint64_t rows = 20000, cols = 37;
  std::vector<double> x(rows * cols);
  for (double& v : x) v = u(rng);
  // The empty categorical list makes all 37 columns numeric.
  const BinnedData d = binned_data_from_columns(x, rows, cols, 100, {}, 0);
  std::vector<double> fresh(x.size());
  // Fresh values reach ±1.5, beyond the training range, so both ends of the clamping are used.
  for (double& v : fresh) v = u(rng) * 1.5;
  std::vector<uint16_t> f1, f8, r1, r8;
  WorkerPool(1).run([&] {
    f1 = bin_columns_parallel(fresh, rows, cols, d.bin_edges, d.is_categorical);
    r1 = bin_rows_parallel(fresh, rows, cols, d.bin_edges, d.is_categorical);
  });
  WorkerPool(8).run([&] {
    f8 = bin_columns_parallel(fresh, rows, cols, d.bin_edges, d.is_categorical);
    r8 = bin_rows_parallel(fresh, rows, cols, d.bin_edges, d.is_categorical);
  });
  EXPECT_EQ(f1, f8);
  EXPECT_EQ(r1, r8);
}

TEST(BinRows, LookupKeys) {
  // Column 0 categorical with codes [2, 5]; column 1 declared categorical but
  // binned as numeric (hashed keys); column 2 plain numeric (keys 0).
  const Edges edges = {{2, 5}, {0, 10}, {1, 2}};
  const std::vector<bool> is_cat = {true, false, false};
  const std::vector<bool> declared = {true, true, false};
  // x is row-major, and the keys come back feature-major with three per column.
  const std::vector<double> x = {5, 3, 7,  //
                                 4, kNaN, 1,  //
                                 kNaN, -3.7, kNaN};
  const std::vector<uint16_t> keys = cat_lookup_keys(x, 3, 3, declared, is_cat, edges);
  // Multiplies in 64-bit unsigned arithmetic and keeps the top 8 bits, so a hashed key lies in 0
  // .. 255; a negative code wraps modulo 2^64 before the multiply.
  const auto hashed = [](int64_t code) {
    return static_cast<uint16_t>((static_cast<uint64_t>(code) * 0x9E3779B97F4A7C15ull) >> 56);
  };
  // -3.7 becomes code -3, so codes truncate toward zero. NaN is missing in the hashed and
  // kept-code columns but 0 in the plain numeric one.
  EXPECT_EQ(keys, (std::vector<uint16_t>{1, M, M,  //
                                         hashed(3), M, hashed(-3),  //
                                         0, 0, 0}));
  EXPECT_EQ(hashed(3), 0xDA);
  // With no declared flags every key is 0.
  EXPECT_EQ(cat_lookup_keys(x, 3, 3, {}, {}, {}), std::vector<uint16_t>(9, 0));
}

TEST(BinRows, AppendedColumnsWithStoredEdges) {
  // Results are appended after the existing 42.
  std::vector<uint16_t> out = {42};
  const std::vector<std::vector<double>> cols = {{3, 3.5, 11, kNaN}, {1, kNaN, 2, 3}, {9, 9, 9, 9}};
  // Only two edge lists are given, so the third column adds nothing. The empty list puts each
  // non-missing value of column 1 in bin 0, unlike the row binners above.
  bin_columns_with_edges(out, 4, cols, std::vector<std::vector<double>>{{3, 6, 8, 10}, {}});
  EXPECT_EQ(out, (std::vector<uint16_t>{42, 0, 1, 3, M, 0, M, 0, 0}));

  out.clear();
  // With exact codes, 3 maps to 0, 11 to 1 and 3.5 to 2. Column 1 has no codes and gives 0 to each
  // value, and column 2 maps 9 to 1.
  bin_columns_exact(out, 4, cols, std::vector<std::vector<double>>{{3, 11}, {}, {1, 9}});
  // A value equal to no code gets the code count, the column's "other" bin.
  EXPECT_EQ(out, (std::vector<uint16_t>{0, 2, 1, M, 0, M, 0, 0, 1, 1, 1, 1}));
}

TEST(BinRows, EmptyInputsAndCallerFaults) {
  const Edges edges = {{1, 2}};
  EXPECT_TRUE(bin_columns_parallel({}, 0, 1, edges, {}).empty());
  EXPECT_TRUE(bin_rows_parallel({}, 0, 1, edges, {}).empty());
  EXPECT_TRUE(cat_lookup_keys({}, 0, 1, {}, {}, edges).empty());
  // Zero columns is rejected even when there are zero rows.
  EXPECT_THROW(bin_rows_parallel({}, 0, 0, edges, {}), InternalError);
  const std::vector<double> two_cols = {1, 2, 3, 4};
  // Two columns against a single edge list are rejected by every binner.
  EXPECT_THROW(bin_columns_parallel(two_cols, 2, 2, edges, {}), InternalError);
  EXPECT_THROW(bin_rows_parallel(two_cols, 2, 2, edges, {}), InternalError);
  EXPECT_THROW(apply_feature_bins(two_cols, 2, 2, edges, {}, 1), InternalError);
  EXPECT_THROW(cat_lookup_keys(two_cols, 2, 2, {}, {false, true}, edges), InternalError);
  std::vector<uint16_t> out;
  // Three rows are declared but the column holds two values; the failed append leaves out empty.
  EXPECT_THROW(bin_columns_with_edges(out, 3, std::vector<std::vector<double>>{{1, 2}},
                                      std::vector<std::vector<double>>{{1}}),
               InternalError);
  EXPECT_TRUE(out.empty());
  EXPECT_THROW(bin_columns_exact(out, 3, std::vector<std::vector<double>>{{1, 2}},
                                 std::vector<std::vector<double>>{{1}}),
               InternalError);
}

}  // namespace
}  // namespace vellox
