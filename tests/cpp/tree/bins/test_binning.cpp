/*
 * Tests numeric and categorical binning against plain reference rules written in this file.
 * Numeric edges come from sorting the present values by order_key and taking the value at position
 * trunc(k / nb * m) in double arithmetic; categorical codes are the distinct finite values, or the
 * most frequent truncated codes once a limit is passed. Fast paths (quantile selection, the slot
 * index, the code table) must match these rules bit for bit, compared through order_key so that
 * -0.0 and +0.0 differ. Later tests check the BinnedData record built from a matrix: missing
 * flags, the sparse non-missing index, lookup keys and row-major caches, as well as appending and
 * replacing columns, caller faults, and identical results for any thread count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "tree/bins/bin_rows.h"
#include "tree/bins/binning.h"
#include "tree/bins/binning_columns.h"
#include "tree/bins/binning_rules.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Numeric edge selection reads an infinity as plus or minus this value, so kMax can appear as an
// edge.
constexpr double kMax = std::numeric_limits<double>::max();

// The edge rule written the plain way: sort everything, walk k = 1 ... nb - 1.
// Ties of -0.0 and +0.0 are ordered -0.0 first, as the binning defines.
std::vector<double> sorted_by_key(std::vector<double> v) {
  std::sort(v.begin(), v.end(), [](double a, double b) { return order_key(a) < order_key(b); });
  return v;
}

// The values numeric edges are taken from: NaN left out, an infinity read as
// the largest finite value of its sign.
std::vector<double> sorted_present(const std::vector<double>& column) {
  std::vector<double> v;
  for (double x : column) {
    if (!std::isnan(x)) v.push_back(x == kInf ? kMax : (x == -kInf ? -kMax : x));
  }
  return sorted_by_key(v);
}

// The values categorical codes are taken from: finite ones only.
std::vector<double> sorted_finite(const std::vector<double>& column) {
  std::vector<double> v;
  for (double x : column) {
    // isfinite drops NaN and both infinities, which are missing for a categorical column.
    if (std::isfinite(x)) v.push_back(x);
  }
  return sorted_by_key(v);
}

// Empty input gives {0.0}, a constant column gives {that value}, and fewer than two bins give
// {largest value}. Otherwise position k uses trunc(k / nb * m). Example: 1..10 with 4 bins, m =
// 10: positions 2, 5 and 7 give 3, 6 and 8, and the maximum 10 is appended, which yields {3, 6, 8,
// 10}.
std::vector<double> reference_edges_sorted(const std::vector<double>& v, uint64_t num_bins) {
  const size_t m = v.size();
  if (m == 0) return {0.0};
  if (v.front() == v.back()) return {v.front()};
  if (num_bins < 2) return {v.back()};
  std::vector<double> edges;
  for (uint64_t k = 1; k < num_bins; ++k) {
    size_t p = static_cast<size_t>(static_cast<double>(k) / static_cast<double>(num_bins) * static_cast<double>(m));
    p = std::min(p, m - 1);
    // Only strictly larger values are kept, so edges rise strictly and repeats yield fewer edges:
    // {1 x6, 2 x2} with 4 bins reads positions 2, 4 and 6, giving 1, 1 and 2, so the edges are {1,
    // 2}.
    if (edges.empty() || v[p] > edges.back()) edges.push_back(v[p]);
  }
  // The last edge is the largest present value, so every non-NaN value can be placed in some bin.
  if (v.back() > edges.back()) edges.push_back(v.back());
  return edges;
}

std::vector<double> reference_edges(const std::vector<double>& column, uint64_t num_bins) {
  return reference_edges_sorted(sorted_present(column), num_bins);
}

// A linear scan for the first edge not below x, clamped to the last bin: with edges {3, 6, 8, 10},
// 3 gives 0, 3.5 gives 1 and 11 gives 3.
uint16_t reference_bin(double x, const std::vector<double>& edges) {
  if (std::isnan(x)) return MISSING_BIN;
  size_t i = 0;
  while (i < edges.size() && edges[i] < x) ++i;
  return static_cast<uint16_t>(std::min(i, edges.size() - 1));
}

// The library path under test: order keys gathered from the column, then quantile selection.
std::vector<double> edges_of(const std::vector<double>& column, uint64_t num_bins) {
  OrderKeys k;
  gather_order_keys(column, k);
  return quantile_edges(k, num_bins);
}

// Comparing order keys rather than doubles makes -0.0 and +0.0 differ, which EXPECT_EQ on doubles
// would treat as equal.
void expect_same_doubles(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(order_key(got[i]), order_key(want[i])) << "edge " << i << ": " << got[i] << " vs " << want[i];
  }
}

// Both ends are included.
std::vector<double> iota_values(int from, int to) {
  std::vector<double> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

std::vector<double> without(std::vector<double> v, const std::vector<double>& drop) {
  std::erase_if(v, [&](double x) { return std::find(drop.begin(), drop.end(), x) != drop.end(); });
  return v;
}

TEST(BinningEdges, FixedCases) {
  struct Case {
    const char* name;
    std::vector<double> column;
    uint64_t num_bins;
    std::vector<double> edges;
  };
  // Infinities example: {-inf, 1, 2, inf} is read as {-max, 1, 2, max}; with 4 bins and m = 4,
  // positions 1, 2 and 3 give 1, 2 and max. Bin counts 0 and 1 give only the maximum.
  const std::vector<Case> cases = {
      {"quartiles of 1..10", iota_values(1, 10), 4, {3, 6, 8, 10}},
      // trunc(3/11 * 55) is 14 in f64 (14.999...), not the 15 of integer
      // arithmetic; likewise k = 6 gives 29, not 30.
      {"f64 positions, 55 values, 11 bins", iota_values(1, 55), 11,
       {6, 11, 15, 21, 26, 30, 36, 41, 46, 51, 55}},
      // trunc(k/47 * 47) is k - 1 for k = 3, 6, 12, 24, 31 in f64, so those
      // positions repeat the previous value and 4, 7, 13, 25, 32 are no edges.
      {"f64 positions, 47 values, 47 bins", iota_values(1, 47), 47, without(iota_values(2, 47), {4, 7, 13, 25, 32})},
      {"all NaN", {kNaN, kNaN}, 16, {0.0}},
      {"no rows", {}, 16, {0.0}},
      {"constant", {2.5, kNaN, 2.5, 2.5}, 16, {2.5}},
      {"num_bins 0", {3, 1, 2}, 0, {3}},
      {"num_bins 1", {3, 1, 2}, 1, {3}},
      {"repeats give fewer edges", {1, 1, 1, 1, 1, 1, 2, 2}, 4, {1, 2}},
      {"infinities count as the largest finite values", {-kInf, 1, 2, kInf}, 4, {1, 2, kMax}},
      {"negative infinity only at the bottom", {-kInf, -kInf, -kInf, 5}, 2, {-kMax, 5}},
      {"infinity beside the largest finite value", {kMax, kInf, 1, kInf}, 8, {1, kMax}},
      {"only infinities of one sign", {kInf, kNaN, kInf}, 4, {kMax}},
      {"only infinities", {-kInf, kInf}, 1, {kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is checked against both the library and the reference, so the reference rule is
    // also pinned to the stated answers.
    expect_same_doubles(edges_of(c.column, c.num_bins), c.edges);
    expect_same_doubles(reference_edges(c.column, c.num_bins), c.edges);
  }
}

TEST(BinningEdges, NumericBinsOfTrainingValues) {
  const std::vector<double> x = {3, 3.5, 11, 10, -kInf, kNaN, kInf, 1, 8};
  const std::vector<double> edges = {3, 6, 8, 10};
  std::vector<uint16_t> out(x.size());
  // A value equal to an edge takes that edge's bin (3 goes to 0, 8 to 2), values above the last
  // edge and +inf go to the last bin, -inf goes to bin 0 and NaN is missing.
  bin_numeric_values(x, edges, out);
  EXPECT_EQ(out, (std::vector<uint16_t>{0, 1, 3, 3, 0, MISSING_BIN, 3, 0, 2}));
}

// Every edge is finite, so an infinity shares its bin with the largest
// finite value of its sign, wherever a column is binned: training columns,
// appended and rebinned columns, and new rows.
TEST(BinningEdges, InfinitiesBinWithTheLargestFiniteValues) {
  const std::vector<double> col = {kInf, 1, -kInf, 2, kNaN, 3, kMax, -kMax, 0.5, kInf};
  const std::vector<double>& x = col;  // one column: row-major is the column
  // One column of a one-column matrix, with 4 bins; empty categorical flags leave it numeric.
  const FeatureBins fb = compute_feature_bins(x, col.size(), 1, 0, 4, {}, 0);
  // Read as -max, -max, 0.5, 1, 2, 3, max, max, max: positions 2, 4 and 6.
  expect_same_doubles(fb.edges, {0.5, 2, kMax});
  // +inf and max go to bin 2, -inf and -max to bin 0, and 1 and 2 to bin 1, since 0.5 < 1 <= 2.
  EXPECT_EQ(fb.bins, (std::vector<uint16_t>{2, 1, 0, 1, MISSING_BIN, 2, 2, 0, 0, 2}));

  BinnedData d = binned_data_from_columns(x, col.size(), 1, 4, {}, 0);
  // The same column is appended as feature 1, and feature 0 is rebinned in place; both must equal
  // the standalone result.
  append_binned_columns(d, std::vector<std::vector<double>>{col}, 4);
  replace_binned_column(d, 0, col, 4);
  for (uint64_t f = 0; f < 2; ++f) {
    expect_same_doubles(d.bin_edges[f], fb.edges);
    EXPECT_EQ(std::vector<uint16_t>(d.bin_indices.begin() + f * col.size(),
                                    d.bin_indices.begin() + (f + 1) * col.size()),
              fb.bins);
  }
  const std::vector<double> rows = {kInf, kMax, -kInf, -kMax, 1e300, -1e300};
  std::vector<uint16_t> got(rows.size());
  bin_numeric_values(rows, fb.edges, got);
  // 1e300 lies between 2 and max, so it goes to bin 2; -1e300 lies below 0.5, so it goes to bin 0.
  EXPECT_EQ(got, (std::vector<uint16_t>{2, 2, 0, 0, 2, 0}));
}

// Columns that stress the selection: narrow and wide ranges, long tails,
// heavy ties, signed zeros, infinities and missing values.
std::vector<double> generated_column(int kind, size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) {
    const double a = u(rng);
    switch (kind) {
      case 0: v[i] = a * 100.0 - 50.0; break;                                // mixed signs
      case 1: v[i] = 1.0 + a; break;                                         // one binade
      case 2: v[i] = -std::log(a + 1e-300) * 7.0; break;                     // long tail
      // Powers of two from 1 down to 2^-999.
      case 3: v[i] = std::ldexp(1.0, -static_cast<int>(i % 1000)); break;    // geometric
      case 4: v[i] = std::floor(a * 7.0); break;                             // few values
      case 5: v[i] = a < 0.3 ? 0.0 : (a < 0.6 ? -0.0 : a - 0.6); break;     // signed zeros
      // About 5% +inf, 5% -inf and 20% NaN; the rest lie in [0.3, 1).
      case 6: v[i] = a < 0.05 ? kInf : (a < 0.1 ? -kInf : (a < 0.3 ? kNaN : a)); break;
      case 7: v[i] = a < 0.999 ? 1.0 : 1e300 * (a - 0.999); break;          // one outlier run
      // The IEEE exponent field is cleared, so each value is zero or subnormal, with a random
      // mantissa and sign.
      default: v[i] = std::bit_cast<double>(rng() & ~(uint64_t{0x7FF} << 52)) * (a < 0.5 ? -1 : 1); break;
    }
  }
  return v;
}

TEST(BinningEdges, MatchFullSortOnGeneratedColumns) {
  std::mt19937_64 rng(20240601);
  const std::vector<size_t> sizes = {1, 7, 1000, 5000, 150000};
  // 70000 exceeds the edge cap, so the reference is given min(nb, kMaxNumericEdges) and the
  // library must clamp the same way.
  const std::vector<uint64_t> bin_counts = {2, 3, 5, 16, 255, 256, 1000, 70000};
  for (int kind = 0; kind < 9; ++kind) {
    for (size_t n : sizes) {
      const std::vector<double> col = generated_column(kind, n, rng);
      const std::vector<double> sorted = sorted_present(col);
      for (uint64_t nb : bin_counts) {
        SCOPED_TRACE(testing::Message() << "kind " << kind << " n " << n << " num_bins " << nb);
        const std::vector<double> got = edges_of(col, nb);
        expect_same_doubles(got, reference_edges_sorted(sorted, std::min<uint64_t>(nb, kMaxNumericEdges)));
        std::vector<uint16_t> bins(n);
        bin_numeric_values(col, got, bins);
        // About a thousand rows per column are checked against the linear scan, using the
        // library's own edges.
        for (size_t i = 0; i < n; i += 1 + n / 997) ASSERT_EQ(bins[i], reference_bin(col[i], got)) << i;
      }
    }
  }
}

// Builds a row-major matrix, x[r * n_cols + c], with the row count taken from the first column.
std::vector<double> column_matrix(const std::vector<std::vector<double>>& cols) {
  const size_t n = cols.empty() ? 0 : cols[0].size();
  std::vector<double> x(n * cols.size());
  for (size_t r = 0; r < n; ++r) {
    for (size_t c = 0; c < cols.size(); ++c) x[r * cols.size() + c] = cols[c][r];
  }
  return x;
}

// The slot index must give the plain search's bin for every value: columns
// of many shapes (zeros of both signs beside tiny values, infinities, NaN,
// narrow and wide ranges), and values beyond the range the index was built for.
TEST(BinningEdges, IndexedBinsMatchThePlainSearch) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double tiny = std::numeric_limits<double>::denorm_min();
  for (int kind = 0; kind < 6; ++kind) {
    const size_t n = 6000;
    std::vector<double> col(n);
    for (size_t r = 0; r < n; ++r) {
      const double a = u(rng);
      switch (kind) {
        case 0: col[r] = normal(rng); break;
        case 1: col[r] = a < 0.1 ? kNaN : normal(rng) * 1e-300; break;
        // Both signed zeros and the smallest subnormal of each sign, beside normal values.
        case 2: col[r] = a < 0.2 ? -0.0 : (a < 0.4 ? 0.0 : (a < 0.5 ? tiny : (a < 0.6 ? -tiny : normal(rng)))); break;
        case 3: col[r] = a < 0.05 ? kInf : (a < 0.1 ? -kInf : std::floor(normal(rng) * 1000.0)); break;
        case 4: col[r] = 1000.0 + a * 1e-9; break;  // one slot holds every edge
        default: col[r] = std::exp(normal(rng) * 20.0) * (a < 0.5 ? -1.0 : 1.0); break;
      }
    }
    for (uint64_t num_bins : {uint64_t{32}, uint64_t{255}}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " bins " << num_bins);
      OrderKeys k;
      gather_order_keys(col, k);
      // The key range the index is built over comes from the same column's gathered keys.
      const uint64_t lo = k.lo, hi = k.hi;
      const std::vector<double> edges = quantile_edges(k, num_bins);
      std::vector<uint16_t> want(n), got(n);
      bin_numeric_values(col, edges, want);
      // The slot index must give the same bin as the plain search for every row.
      bin_numeric_indexed(col, edges, numeric_edge_index(edges, lo, hi), got);
      ASSERT_EQ(got, want);
      // An index over part of the range: values beyond it are searched plainly.
      std::vector<double> part(col.begin(), col.begin() + 100);
      OrderKeys pk;
      gather_order_keys(part, pk);
      bin_numeric_indexed(col, edges, numeric_edge_index(edges, pk.lo, pk.hi), got);
      ASSERT_EQ(got, want);
    }
  }
  // Edges holding -0.0 and values +0.0 (and the reverse) in adjacent slots.
  for (const double zero : {-0.0, 0.0}) {
    std::vector<double> edges;
    // Edges from -0.02 to 0.02 in steps of 1e-3 with a zero of the chosen sign at the centre; the
    // values mix both zeros with multiples of 7e-4.
    for (int i = -20; i <= 20; ++i) edges.push_back(i == 0 ? zero : i * 1e-3);
    std::vector<double> col;
    for (int i = 0; i < 64; ++i) col.push_back(i % 4 == 0 ? -0.0 : (i % 4 == 1 ? 0.0 : (i - 32) * 7e-4));
    std::vector<uint16_t> want(col.size()), got(col.size());
    bin_numeric_values(col, edges, want);
    // The index range from order_key(-1) to order_key(1) covers every value here.
    const NumericEdgeIndex index = numeric_edge_index(edges, order_key(-1.0), order_key(1.0));
    bin_numeric_indexed(col, edges, index, got);
    EXPECT_EQ(got, want);
  }
}

TEST(BinningCategorical, KeptCodesAndOtherBin) {
  struct Case {
    const char* name;
    std::vector<double> column;
    uint64_t max_cat_bins;
    std::vector<double> edges;
    std::vector<uint16_t> bins;
  };
  // Edges are the kept codes in ascending order and a code's bin is its position; a finite value
  // matching no kept code goes to bin edges.size(). Example: {5, 2, 2, 9} keeps {2, 5, 9}, so 5
  // gives 1 and 9 gives 2. With limit 1, {inf x3, 1, 2, 2} keeps 2, the more frequent code, and 1
  // goes to the other bin 1.
  const std::vector<Case> cases = {
      {"all codes kept", {5, 2, 2, 9}, 0, {2, 5, 9}, {1, 0, 0, 2}},
      {"non-integer codes kept as they are", {0.5, -1.25, 0.5}, 0, {-1.25, 0.5}, {1, 0, 1}},
      {"NaN is missing", {4, kNaN, 4}, 0, {4}, {0, MISSING_BIN, 0}},
      {"an infinite code is missing", {kInf, 4, -kInf, 4}, 0, {4}, {MISSING_BIN, 0, MISSING_BIN, 0}},
      {"infinite codes are not counted in the top codes", {kInf, kInf, kInf, 1, 2, 2}, 1, {2},
       {MISSING_BIN, MISSING_BIN, MISSING_BIN, 1, 0, 0}},
      {"no value", {kNaN, kNaN}, 0, {}, {MISSING_BIN, MISSING_BIN}},
      // 3 is most frequent; 1 and 2 tie and the smaller code wins.
      {"top codes, ties to the smaller code", {1, 2, 3, 3, 1, 2, 3, 1, 2, 3, 3}, 2, {1, 3},
       {0, 2, 1, 1, 0, 2, 1, 0, 2, 1, 1}},
      // 2.5 counts under code 2, but no edge equals it: the "other" bin.
      {"truncated key, exact bin", {2, 2.5, 2, 7, kNaN}, 1, {2}, {0, 1, 0, 1, MISSING_BIN}},
      {"negative codes truncate toward zero", {-1.5, -1, -1, 3}, 1, {-1}, {1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> x = column_matrix({c.column});
    // 256 bins with the column flagged categorical; max_cat_bins 0 sets no limit below the library
    // cap.
    const FeatureBins fb = compute_feature_bins(x, c.column.size(), 1, 0, 256, {true}, c.max_cat_bins);
    EXPECT_TRUE(fb.is_categorical);
    expect_same_doubles(fb.edges, c.edges);
    EXPECT_EQ(fb.bins, c.bins);
  }
}

// Distinct finite values are returned whole when they fit the limit. Otherwise values are counted
// by their code truncated to int64 and the codes are ranked by count descending, then by code
// ascending. The top codes are kept and returned in ascending order. Example: {2, 2.5, 2, 7} with
// limit 1 counts code 2 three times and 7 once, so only 2 is kept, and 2.5 then matches no edge.
std::vector<double> reference_codes(const std::vector<double>& column, uint64_t max_cat_bins) {
  const std::vector<double> sorted = sorted_finite(column);
  std::vector<double> distinct;
  for (double v : sorted) {
    // Distinctness uses ==, so -0.0 and +0.0 count as one value, and the one sorted first is kept.
    if (distinct.empty() || !(distinct.back() == v)) distinct.push_back(v);
  }
  // A limit of 0 means 65535, and any limit is capped at kMaxCategoryCodes.
  const uint64_t limit = std::min<uint64_t>(max_cat_bins == 0 ? 65535 : max_cat_bins, kMaxCategoryCodes);
  if (distinct.size() <= limit) return distinct;
  std::map<int64_t, uint64_t> by_code;
  for (double v : sorted) ++by_code[saturating_cast<int64_t>(v)];
  std::vector<std::pair<int64_t, uint64_t>> counts(by_code.begin(), by_code.end());
  // Count first, then the smaller code on a tie, as the library ranks.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  counts.resize(limit);
  std::vector<double> codes;
  for (const auto& p : counts) codes.push_back(static_cast<double>(p.first));
  std::sort(codes.begin(), codes.end());
  return codes;
}

TEST(BinningCategorical, MatchPlainRulesOnGeneratedColumns) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int kind = 0; kind < 4; ++kind) {
    const size_t n = 20000;
    std::vector<double> col(n);
    for (double& v : col) {
      const double a = u(rng);
      switch (kind) {
        case 0: v = std::floor(a * a * 3000.0); break;                      // skewed integer codes
        case 1: v = std::floor(a * 6.0) - 3.0 + (a < 0.1 ? 0.5 : 0.0); break;  // few codes, some fractional
        case 2: v = a < 0.2 ? kNaN : (a < 0.3 ? -0.0 : (a < 0.4 ? 0.0 : std::floor(a * 200.0))); break;
        default: v = a < 0.01 ? kInf : std::floor((a - 0.5) * 1e6); break;  // wide codes
      }
    }
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{100}, uint64_t{2000}}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " max_cat_bins " << limit);
      OrderKeys k;
      gather_order_keys(col, k);
      // Infinite keys are removed before the codes are chosen, matching sorted_finite.
      drop_infinite_keys(k);
      const std::vector<double> codes = categorical_codes(k, limit);
      expect_same_doubles(codes, reference_codes(col, limit));
      std::vector<uint16_t> bins(n);
      bin_categorical_values(col, codes, bins);
      for (size_t i = 0; i < n; i += 17) {
        // Non-finite values are missing; any other value takes the other bin unless it equals a
        // code, and == lets either zero match a zero code.
        uint16_t want = !std::isfinite(col[i]) ? MISSING_BIN : static_cast<uint16_t>(codes.size());
        for (size_t j = 0; j < codes.size() && std::isfinite(col[i]); ++j) {
          if (codes[j] == col[i]) want = static_cast<uint16_t>(j);
        }
        ASSERT_EQ(bins[i], want) << i;
      }
    }
  }
}

// Long columns take integer codes from a table indexed by the value: every
// value must get the bin the code search gives, whatever the code list.
TEST(BinningCategorical, CodeTableMatchesTheSearch) {
  const std::vector<std::vector<double>> code_lists = {
      {0.0, 1.0, 2.0, 5.0, 99.0},
      {-7.0, -0.0, 0.5, 3.0, 65535.0, 65536.0, 1e12},  // negative, fractional, past the table
      {-3.0, -1.5},                                      // no table at all
      {4.0, 7.0, 70000.0},
  };
  const double specials[] = {kNaN, -kNaN, kInf, -kInf, -0.0, 0.0, -1.0, -7.0, 0.5, 1.0000000001,
                             3.0, 4.0, 99.0, 100.0, 65535.0, 65536.0, 70000.0, 1e12, 1e300,
                             9007199254740993.0, -1e300, std::numeric_limits<double>::denorm_min()};
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> pick(-10, 120);
  for (const std::vector<double>& codes : code_lists) {
    for (const size_t n : {size_t{50}, size_t{5000}}) {  // below and above the table's row minimum
      std::vector<double> col(n);
      for (size_t r = 0; r < n; ++r) {
        // Every third row takes the next special value in turn, and the others take integers from
        // -10 to 120.
        col[r] = r % 3 == 0 ? specials[(r / 3) % std::size(specials)] : static_cast<double>(pick(rng));
      }
      std::vector<uint16_t> bins(n);
      bin_categorical_values(col, codes, bins);
      const uint16_t other = static_cast<uint16_t>(codes.size());
      for (size_t r = 0; r < n; ++r) {
        const uint16_t want = !std::isfinite(col[r]) ? MISSING_BIN
                                                     : exact_code_bin(col[r], codes.data(), codes.size(), other);
        ASSERT_EQ(bins[r], want) << "value " << col[r] << " with " << codes.size() << " codes, " << n << " rows";
      }
    }
  }
}

// An infinite code is missing wherever the column is binned: in the
// training bins, the missing flags and sparse index, the lookup keys, and
// new rows.
TEST(BinningCategorical, InfiniteCodesAreMissingRows) {
  const std::vector<double> cat = {1, kInf, 2, -kInf, 2, 1};
  const std::vector<double> num = {0, 1, 2, 3, 4, 5};
  const std::vector<double> x = column_matrix({num, cat});
  // Two columns, 4 numeric bins; the second is categorical with no code limit.
  const BinnedData d = binned_data_from_columns(x, cat.size(), 2, 4, {false, true}, 0);
  expect_same_doubles(d.bin_edges[1], {1, 2});
  // Offset 6 starts feature 1 in the feature-major bins.
  const std::vector<uint16_t> bins(d.bin_indices.begin() + 6, d.bin_indices.end());
  EXPECT_EQ(bins, (std::vector<uint16_t>{0, MISSING_BIN, 1, MISSING_BIN, 1, 0}));
  EXPECT_EQ(d.feature_has_missing, (std::vector<bool>{false, true}));
  EXPECT_EQ(d.feature_non_missing_count, (std::vector<uint32_t>{6, 4}));
  // The complete numeric feature 0 adds no entries; feature 1 adds its four present rows.
  EXPECT_EQ(d.non_missing_offsets, (std::vector<uint64_t>{0, 0, 4}));
  EXPECT_EQ(d.non_missing_row_indices, (std::vector<uint32_t>{0, 2, 4, 5}));
  EXPECT_EQ(std::vector<uint16_t>(d.cll_hash_bins.begin() + 6, d.cll_hash_bins.end()), bins);
  // Two codes plus the other bin.
  EXPECT_EQ(d.cll_n_bins[1], 3u);
  const std::vector<uint16_t> rows =
      bin_columns_parallel(x, cat.size(), 2, d.bin_edges, d.is_categorical);
  EXPECT_EQ(std::vector<uint16_t>(rows.begin() + 6, rows.end()), bins);
}

TEST(BinningCategorical, LookupKeysCountTheOtherBin) {
  const std::vector<double> cat = {1, 2, 3, 3, 1, 2, 3, 1, 2, 3, 3};
  std::vector<double> num(cat.size());
  for (size_t i = 0; i < num.size(); ++i) num[i] = static_cast<double>(i);
  const std::vector<double> x = column_matrix({num, cat});
  // Limit 2: code 3 occurs five times and codes 1 and 2 three times each, so {1, 3} are kept and
  // code 2 falls in the other bin 2.
  const BinnedData d = binned_data_from_columns(x, cat.size(), 2, 4, {false, true}, 2);
  // The numeric column gets no key bins, and its keys below are all 0.
  EXPECT_EQ(d.cll_n_bins, (std::vector<uint64_t>{0, 3}));
  EXPECT_EQ(d.cll_is_categorical, (std::vector<bool>{false, true}));
  const std::vector<uint16_t> num_keys(d.cll_hash_bins.begin(), d.cll_hash_bins.begin() + 11);
  const std::vector<uint16_t> cat_keys(d.cll_hash_bins.begin() + 11, d.cll_hash_bins.end());
  EXPECT_EQ(num_keys, std::vector<uint16_t>(11, 0));
  EXPECT_EQ(cat_keys, std::vector<uint16_t>(d.bin_indices.begin() + 11, d.bin_indices.end()));
  EXPECT_EQ(cat_keys[1], 2);  // the "other" bin, as in training
}

TEST(BinningData, RecordLayoutMissingFlagsAndSparseIndex) {
  const std::vector<double> a = {1, kNaN, 3, 4, kNaN};
  const std::vector<double> b = {5, 6, 7, 8, 9};
  const std::vector<double> c = {kNaN, kNaN, kNaN, kNaN, kNaN};
  const std::vector<double> x = column_matrix({a, b, c});
  // 256 bins, and empty flags make every column numeric.
  const BinnedData d = binned_data_from_columns(x, 5, 3, 256, {}, 0);
  EXPECT_EQ(d.n_features, 3u);
  EXPECT_EQ(d.n_raw_features, 3u);
  EXPECT_EQ(d.n_rows, 5u);
  EXPECT_EQ(d.virtual_first_id, NO_VIRTUAL_FEATURES);
  EXPECT_TRUE(d.virtual_defs.empty());
  EXPECT_EQ(d.split_pessimism, 0.0);
  EXPECT_TRUE(d.row_major_cache.empty());
  EXPECT_EQ(d.is_categorical, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(d.feature_has_missing, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(d.feature_non_missing_count, (std::vector<uint32_t>{3, 5, 0}));
  // An all-NaN column gets the empty-input edge {0.0}, and all its rows are missing.
  expect_same_doubles(d.bin_edges[2], {0.0});
  const std::vector<uint16_t> M(1, MISSING_BIN);
  EXPECT_EQ(d.bin_indices, (std::vector<uint16_t>{0, MISSING_BIN, 1, 2, MISSING_BIN,  //
                                                  0, 1, 2, 3, 4,                      //
                                                  MISSING_BIN, MISSING_BIN, MISSING_BIN, MISSING_BIN, MISSING_BIN}));
  // Feature 1 has no missing value: an empty range means "every row".
  EXPECT_EQ(d.non_missing_offsets, (std::vector<uint64_t>{0, 3, 3, 3}));
  EXPECT_EQ(d.non_missing_row_indices, (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(d.non_missing_bin_values, (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(d.cll_hash_bins, std::vector<uint16_t>(15, 0));
}

TEST(BinningData, BinCapKeepsMissingMarkerFree) {
  // 70,000 distinct codes: at most 65,533 are kept and the "other" bin is
  // 65,533, so no present value is binned to the missing marker.
  const size_t n = 70000;
  std::vector<double> codes(n);
  // Each value 0..69999 occurs once, since 7919 and 70000 share no factor, so every count ties.
  for (size_t i = 0; i < n; ++i) codes[i] = static_cast<double>((i * 7919) % n);
  // Limits below, at and above the cap all end at the same code count.
  for (uint64_t max_cat : {uint64_t{0}, uint64_t{65534}, uint64_t{65535}, uint64_t{100000}}) {
    SCOPED_TRACE(max_cat);
    const FeatureBins fb = compute_feature_bins(codes, n, 1, 0, 256, {true}, max_cat);
    EXPECT_EQ(fb.edges.size(), kMaxCategoryCodes);
    EXPECT_FALSE(fb.has_missing);
    EXPECT_EQ(*std::max_element(fb.bins.begin(), fb.bins.end()), 65533);
    // Equal counts: the smallest codes are kept.
    EXPECT_EQ(fb.edges.back(), 65532.0);
  }
  // Numeric: at most 65,534 edges however many bins are asked for.
  std::vector<double> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<double>(i);
  // 2^40 bins are asked for; the edge count is still capped.
  const FeatureBins fb = compute_feature_bins(values, n, 1, 0, uint64_t{1} << 40, {}, 0);
  EXPECT_LE(fb.edges.size(), kMaxNumericEdges);
  EXPECT_LT(*std::max_element(fb.bins.begin(), fb.bins.end()), 65534);
  EXPECT_FALSE(fb.has_missing);
}

TEST(BinningColumns, AppendAndReplaceKeepTheRecordConsistent) {
  const std::vector<double> a = {1, 2, 3, 4};
  const std::vector<double> cat = {7, 7, 8, kNaN};
  const std::vector<double> x = column_matrix({a, cat});
  BinnedData d = binned_data_from_columns(x, 4, 2, 256, {false, true}, 0);
  const std::vector<uint16_t> keys_before = d.cll_hash_bins;
  // The cache has one entry per row and feature: 4 x 2.
  ensure_row_major_bins(d);
  ASSERT_EQ(d.row_major_cache.size(), 8u);

  const std::vector<std::vector<double>> cols = {{0.5, kNaN, 0.25, 1.0}, {9, 9, 9, 9}};
  // Appending invalidates the row-major cache, which is emptied.
  append_binned_columns(d, cols, 256);
  EXPECT_TRUE(d.row_major_cache.empty());
  EXPECT_EQ(d.n_features, 4u);
  EXPECT_EQ(d.n_raw_features, 4u);
  EXPECT_EQ(d.is_categorical, (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(d.feature_has_missing, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(d.feature_non_missing_count, (std::vector<uint32_t>{4, 3, 3, 4}));
  expect_same_doubles(d.bin_edges[2], {0.25, 0.5, 1.0});
  expect_same_doubles(d.bin_edges[3], {9});
  EXPECT_EQ(d.cll_hash_bins, keys_before);  // appended columns get no lookup keys
  // Feature 1 (codes 7, 7, 8, NaN) adds rows 0-2 with bins 0, 0, 1; feature 2 adds rows 0, 2 and 3
  // with bins 1, 0, 2; the complete features 0 and 3 add nothing.
  EXPECT_EQ(d.non_missing_offsets, (std::vector<uint64_t>{0, 0, 3, 6, 6}));
  EXPECT_EQ(d.non_missing_row_indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(d.non_missing_bin_values, (std::vector<uint16_t>{0, 0, 1, 1, 0, 2}));

  // No index appends a new column, binned to 2 bins, and returns its index, 4.
  EXPECT_EQ(replace_binned_column(d, std::nullopt, std::vector<double>{4, 3, 2, 1}, 2), 4u);
  EXPECT_EQ(d.n_features, 5u);
  EXPECT_EQ(d.non_missing_offsets.size(), 6u);

  ensure_row_major_bins(d);
  ASSERT_EQ(d.row_major_cache.size(), 20u);
  for (uint64_t r = 0; r < 4; ++r) {
    // The rebuilt cache is the feature-major bins transposed.
    for (uint64_t f = 0; f < 5; ++f) EXPECT_EQ(d.row_major_cache[r * 5 + f], d.bin_indices[f * 4 + r]);
  }

  // Replacing the categorical column with a complete numeric one: flags,
  // counts and the sparse index follow; lookup keys stay.
  EXPECT_EQ(replace_binned_column(d, uint64_t{1}, std::vector<double>{3, 1, 2, 0}, 256), 1u);
  EXPECT_TRUE(d.row_major_cache.empty());
  EXPECT_FALSE(d.is_categorical[1]);
  EXPECT_FALSE(d.feature_has_missing[1]);
  EXPECT_EQ(d.feature_non_missing_count[1], 4u);
  EXPECT_EQ(std::vector<uint16_t>(d.bin_indices.begin() + 4, d.bin_indices.begin() + 8),
            (std::vector<uint16_t>{3, 1, 2, 0}));
  // Feature 1 is now complete, so its range is empty and the later ranges move down.
  EXPECT_EQ(d.non_missing_offsets, (std::vector<uint64_t>{0, 0, 0, 3, 3, 3}));
  EXPECT_EQ(d.cll_hash_bins, keys_before);
  EXPECT_EQ(d.n_features, 5u);
}

// One byte per bin only without missing values and with at most 256 bins per
// feature; otherwise the bins as they are, MISSING_BIN included.
TEST(BinningColumns, RowMajorCacheWidth) {
  const size_t n = 600;
  std::vector<double> many(n), with_missing(n), few(n);
  for (size_t i = 0; i < n; ++i) {
    many[i] = static_cast<double>(i);
    with_missing[i] = i % 5 == 0 ? kNaN : static_cast<double>(i % 7);
    few[i] = static_cast<double>(i % 3);
  }
  struct Case {
    std::vector<double> a;
    bool narrow;
  };
  for (const Case& c : {Case{few, true}, Case{many, false}, Case{with_missing, false}}) {
    // Column a beside a column of three values, with up to 1024 bins; 600 distinct values or any
    // NaN rules out the one-byte cache.
    BinnedData d = binned_data_from_columns(column_matrix({c.a, few}), n, 2, 1024, {false, false}, 0);
    ensure_row_major_bins(d);
    EXPECT_EQ(d.row_major_cache_u8.size(), c.narrow ? 2 * n : 0u);
    EXPECT_EQ(d.row_major_cache.size(), c.narrow ? 0u : 2 * n);
    for (size_t r = 0; r < n; ++r) {
      for (size_t f = 0; f < 2; ++f) {
        const uint16_t cached = c.narrow ? d.row_major_cache_u8[r * 2 + f] : d.row_major_cache[r * 2 + f];
        ASSERT_EQ(cached, d.bin_indices[f * n + r]);
      }
    }
  }
}

TEST(BinningColumns, CallerFaults) {
  BinnedData d = binned_data_from_columns(std::vector<double>{1, 2, 3}, 3, 1, 256, {}, 0);
  // An appended column with 2 values for a 3-row record throws.
  EXPECT_THROW(append_binned_columns(d, std::vector<std::vector<double>>{{1, 2}}, 256), InternalError);
  EXPECT_THROW(replace_binned_column(d, std::nullopt, std::vector<double>{1}, 256), InternalError);
  try {
    // Replacing feature 1 of a one-feature record fails with this assertion text.
    replace_binned_column(d, uint64_t{1}, std::vector<double>{1, 2, 3}, 256);
    FAIL() << "expected a fault";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "assertion failed: col < self.n_features");
  }
  // A matrix of 2 values declared as 3 rows by 1 column throws.
  EXPECT_THROW(binned_data_from_columns(std::vector<double>{1, 2}, 3, 1, 256, {}, 0), InternalError);
}

TEST(BinningColumns, PushSparseColumnRebuildsAnEmptyIndex) {
  BinnedData d = binned_data_from_columns(std::vector<double>{1, kNaN, 3}, 3, 1, 256, {}, 0);
  d.non_missing_offsets.clear();
  d.non_missing_row_indices.clear();
  d.non_missing_bin_values.clear();
  // With the index cleared, the offsets restart at 0 before this column's present rows 0 and 2 are
  // added.
  push_sparse_column(d, std::vector<uint16_t>{0, MISSING_BIN, 1}, true);
  EXPECT_EQ(d.non_missing_offsets, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(d.non_missing_row_indices, (std::vector<uint32_t>{0, 2}));
}

// A matrix with every kind of column, large enough to split into many tasks.
std::vector<double> mixed_matrix(size_t rows, size_t cols, std::vector<bool>& cat) {
  std::mt19937_64 rng(99);
  cat.assign(cols, false);
  std::vector<std::vector<double>> columns;
  for (size_t c = 0; c < cols; ++c) {
    // Columns cycle through generated kinds 0-8 as numeric; every tenth column is categorical.
    const int kind = static_cast<int>(c % 10);
    if (kind == 9) {
      cat[c] = true;
      std::vector<double> v = generated_column(4, rows, rng);
      // Every thirteenth row of the categorical column is pushed to a wider code, so the 100-code
      // limit takes effect.
      for (size_t r = 0; r < rows; r += 13) v[r] = std::floor(v[r] * 1000 + r % 500);
      columns.push_back(v);
    } else {
      columns.push_back(generated_column(kind, rows, rng));
    }
  }
  return column_matrix(columns);
}

TEST(BinningData, SameResultForAnyThreadCount) {
  std::vector<bool> cat;
  const size_t rows = 30000, cols = 40;
  const std::vector<double> x = mixed_matrix(rows, cols, cat);
  BinnedData one, eight;
  WorkerPool(1).run([&] {
    // 200 bins and at most 100 codes, on one worker.
    one = binned_data_from_columns(x, rows, cols, 200, cat, 100);
    ensure_row_major_bins(one);
  });
  WorkerPool(8).run([&] {
    eight = binned_data_from_columns(x, rows, cols, 200, cat, 100);
    ensure_row_major_bins(eight);
  });
  ASSERT_EQ(one.bin_edges.size(), eight.bin_edges.size());
  for (size_t f = 0; f < cols; ++f) expect_same_doubles(eight.bin_edges[f], one.bin_edges[f]);
  EXPECT_EQ(one.bin_indices, eight.bin_indices);
  EXPECT_EQ(one.is_categorical, eight.is_categorical);
  EXPECT_EQ(one.feature_has_missing, eight.feature_has_missing);
  EXPECT_EQ(one.feature_non_missing_count, eight.feature_non_missing_count);
  EXPECT_EQ(one.non_missing_offsets, eight.non_missing_offsets);
  EXPECT_EQ(one.non_missing_row_indices, eight.non_missing_row_indices);
  EXPECT_EQ(one.non_missing_bin_values, eight.non_missing_bin_values);
  EXPECT_EQ(one.cll_hash_bins, eight.cll_hash_bins);
  EXPECT_EQ(one.cll_n_bins, eight.cll_n_bins);
  // Both cache widths are compared, whichever one was filled.
  EXPECT_EQ(one.row_major_cache, eight.row_major_cache);
  EXPECT_EQ(one.row_major_cache_u8, eight.row_major_cache_u8);

  // And each column is what binning it alone gives.
  for (size_t f = 0; f < cols; f += 7) {
    const FeatureBins fb = compute_feature_bins(x, rows, cols, f, 200, cat, 100);
    expect_same_doubles(fb.edges, one.bin_edges[f]);
    EXPECT_TRUE(std::equal(fb.bins.begin(), fb.bins.end(), one.bin_indices.begin() + f * rows));
  }
}

// Columns are binned in parallel and so are a column's rows: a worker waiting
// for row blocks may run another column meanwhile. Repeated runs must agree.
TEST(BinningData, NestedColumnAndRowTasksAgreeOnEveryRun) {
  const size_t rows = 70000, cols = 24;
  std::vector<bool> cat(cols, false);
  // Columns 0, 5, 10, 15 and 20 are categorical.
  for (size_t c = 0; c < cols; c += 5) cat[c] = true;
  // Every column holds its own number of NaN.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      const double a = u(rng);
      // Column c is NaN with probability 0.02c; categorical columns take codes 0-49, numeric ones
      // integers below 1e4.
      x[r * cols + c] = a < 0.02 * static_cast<double>(c) ? kNaN : std::floor(a * (cat[c] ? 50.0 : 1e4));
    }
  }
  BinnedData first;
  WorkerPool(1).run([&] { first = binned_data_from_columns(x, rows, cols, 255, cat, 100); });
  // Six runs on eight workers must each match the single-worker result.
  for (int run = 0; run < 6; ++run) {
    BinnedData again;
    WorkerPool(8).run([&] { again = binned_data_from_columns(x, rows, cols, 255, cat, 100); });
    ASSERT_EQ(again.feature_has_missing, first.feature_has_missing) << run;
    ASSERT_EQ(again.feature_non_missing_count, first.feature_non_missing_count) << run;
    ASSERT_EQ(again.bin_indices, first.bin_indices) << run;
  }
}

}  // namespace
}  // namespace vellox
