/*
 * Tests the ordered target-statistic encoder. category_key and ctr_mix build integer keys, and
 * apply_ordered_ctr looks fitted per-key maps up for single features, pairs and triples, falling
 * back to priors. ordered_ctr_permutation_stats computes out-of-block statistics over shuffled
 * partitions taken from ordered_ctr_block_bounds, and fit_ordered_ctr picks which features and
 * combinations to keep for each task. The permutation test reimplements the statistics in replay,
 * using a copy of the same Rng seed, so any change to shuffling or partitioning shows up as a
 * difference in bits. The fitting tests use synthetic data from make_data with a fixed seed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/encodings/ordered_ctr.h"
#include "util/rng.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(OrderedCtr, CategoryAndCombinedKeys) {
  // Keys truncate toward zero. NaN maps to the lowest int64, and out-of-range values saturate:
  // +inf to the highest, -1e300 to the lowest.
  EXPECT_EQ(category_key(3.0), 3);
  EXPECT_EQ(category_key(3.2), 3);
  EXPECT_EQ(category_key(3.9), 3);
  EXPECT_EQ(category_key(-2.7), -2);
  EXPECT_EQ(category_key(kNaN), kMin);
  EXPECT_EQ(category_key(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(category_key(-1e300), kMin);
  // Argument order matters because each argument gets its own multiplier before the two are
  // combined.
  EXPECT_NE(ctr_mix(3, 5), ctr_mix(5, 3));
  EXPECT_EQ(ctr_mix(4, 4), ctr_mix(4, 4));
  // Literal mix: finish(k * C1 XOR h * C2) in wrapping unsigned arithmetic.
  const uint64_t u = (uint64_t{5} * 0xC2B2AE3D27D4EB4Full) ^ (uint64_t{3} * 0x9E3779B185EBCA87ull);
  // The finalizer shifts and XORs by 33, multiplies, then shifts and XORs by 33 again, all
  // wrapping in uint64.
  uint64_t v = (u ^ (u >> 33)) * 0xFF51AFD7ED558CCDull;
  v ^= v >> 33;
  EXPECT_EQ(ctr_mix(3, 5), static_cast<int64_t>(v));
}

TEST(OrderedCtr, AppliedColumnsAndFallbacks) {
  VelloxModel m;
  m.ordered_ctr_prior = 0.25;
  // Entries 0 to 2 all read column 0 and entry 3 reads column 1. Each entry gives a statistic
  // column and a count column, so 4 entries plus one pair of 3 columns make 11.
  m.ordered_ctr_features = {0, 0, 0, 1};
  m.ordered_ctr_priors = {0.1, 0.2, 0.3};  // entry 3 falls back to the global prior
  // Entry 0 also maps the NaN key, so row 2 gets 0.4 rather than a fallback.
  m.ordered_ctr_maps = {OrderedCtrMap{{3, 0.9}, {kMin, 0.4}}, OrderedCtrMap{}, OrderedCtrMap{},
                        OrderedCtrMap{{5, 0.7}}};
  m.ordered_ctr_count_maps = {OrderedCtrMap{{3, 2.5}}};
  const int64_t pair_key = ctr_mix(3, 5);
  m.ordered_ctr_pair_features = {{0, 1}};
  m.ordered_ctr_pair_maps = {OrderedCtrMap{{pair_key, 0.6}}};
  m.ordered_ctr_pair_count_maps = {OrderedCtrMap{{pair_key, 1.5}}};
  // Rows: (3.7, 5) seen everywhere; (8, 6) unseen everywhere; (NaN, 5).
  const std::vector<double> x = {3.7, 5.0, 8.0, 6.0, kNaN, 5.0};
  EXPECT_EQ(ordered_ctr_column_count(m, 2), 11u);
  const ColumnList c = apply_ordered_ctr(m, x, 3, 2);
  ASSERT_EQ(c.size(), 11u);
  // Row 1's key 8 is unseen, so entry 0 falls back to its own prior 0.1; unseen counts are 0.
  EXPECT_EQ(c[0], (std::vector<double>{0.9, 0.1, 0.4}));
  EXPECT_EQ(c[1], (std::vector<double>{2.5, 0.0, 0.0}));
  EXPECT_EQ(c[2], (std::vector<double>{0.2, 0.2, 0.2}));  // own fallbacks, [1] and [2]
  EXPECT_EQ(c[4], (std::vector<double>{0.3, 0.3, 0.3}));
  // Entry 3 has no prior of its own, so row 1's unseen key 6 gets the global 0.25.
  EXPECT_EQ(c[6], (std::vector<double>{0.7, 0.25, 0.7}));
  EXPECT_EQ(c[7], (std::vector<double>{0.0, 0.0, 0.0}));  // no count table for entry 3
  // Pair: statistic, count, contrast against the members' first entries.
  EXPECT_EQ(c[8], (std::vector<double>{0.6, 0.25, 0.25}));
  EXPECT_EQ(c[9], (std::vector<double>{1.5, 0.0, 0.0}));
  // The contrast is the pair statistic minus half the sum of the member statistics. Each member
  // statistic comes from the first entry on that member's feature: entry 0 for column 0, entry 3
  // for column 1.
  EXPECT_EQ(c[10][0], 0.6 + (0.9 + 0.7) * (-0.5));
  EXPECT_EQ(c[10][1], 0.25 + (0.25 + 0.25) * (-0.5));  // members unseen: the global prior
  EXPECT_EQ(c[10][2], 0.25 + (0.4 + 0.7) * (-0.5));

  // Triple contrast divides the members' sum by -3.
  m.ordered_ctr_triple_features = {{0, 1, 0}};
  // Triple keys nest ctr_mix from left to right over the three members.
  const int64_t triple_key = ctr_mix(ctr_mix(3, 5), 3);
  m.ordered_ctr_triple_maps = {OrderedCtrMap{{triple_key, 0.8}}};
  const ColumnList t = apply_ordered_ctr(m, x, 3, 2);
  ASSERT_EQ(t.size(), 14u);
  EXPECT_EQ(t[11][0], 0.8);
  // No triple count map is set, so the triple's count is 0.
  EXPECT_EQ(t[12][0], 0.0);
  // Members 0, 1, 0 contribute 0.9, 0.7 and 0.9 for row 0.
  EXPECT_EQ(t[13][0], 0.8 + ((0.9 + 0.7) + 0.9) / (-3.0));

  // A narrower input drops the entries it cannot read, never fails.
  EXPECT_EQ(apply_ordered_ctr(m, std::vector<double>{3.0}, 1, 1).size(), 6u);
  EXPECT_EQ(ordered_ctr_column_count(m, 1), 6u);
  EXPECT_TRUE(apply_ordered_ctr(VelloxModel{}, x, 3, 2).empty());
}

TEST(OrderedCtr, BlockBounds) {
  // Seven rows split into blocks of 1, 1, 2, 1 and 2. One row gives an empty first block. Ten rows
  // give five blocks of 2.
  EXPECT_EQ(ordered_ctr_block_bounds(7), (std::vector<uint64_t>{0, 1, 2, 4, 5, 7}));
  EXPECT_EQ(ordered_ctr_block_bounds(1), (std::vector<uint64_t>{0, 0, 1}));
  EXPECT_EQ(ordered_ctr_block_bounds(3), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(ordered_ctr_block_bounds(10), (std::vector<uint64_t>{0, 2, 4, 6, 8, 10}));
}

// A literal replay of the out-of-block statistics with a copy of the generator.
OrderedCtrStats replay(double prior, double smooth, const std::vector<int64_t>& keys,
                       const std::vector<double>& y, uint64_t perms, Rng rng) {
  // Each row's statistic is the smoothed mean of same-key targets outside the row's own block,
  // both earlier and later, averaged over permutations.
  const uint64_t n = keys.size();
  OrderedCtrStats out;
  out.statistic.assign(n, 0.0);
  out.count.assign(n, 0.0);
  const std::vector<uint64_t> bounds = ordered_ctr_block_bounds(n);
  for (uint64_t p = 0; p < perms; ++p) {
    std::vector<uint64_t> perm(n);
    for (uint64_t i = 0; i < n; ++i) perm[i] = i;
    // The shuffle runs only for two or more rows, matching the one-row test, which expects the
    // generator untouched.
    if (n >= 2) rng.slice_shuffle(std::span<uint64_t>(perm));
    for (size_t b = 0; b + 1 < bounds.size(); ++b) {
      std::vector<bool> inside(n, false);
      // The whole block is marked first, so a row never counts itself or its block mates.
      for (uint64_t j = bounds[b]; j < bounds[b + 1]; ++j) inside[perm[j]] = true;
      for (uint64_t j = bounds[b]; j < bounds[b + 1]; ++j) {
        const uint64_t r = perm[j];
        double s = 0.0;
        uint64_t c = 0;
        for (uint64_t i = 0; i < n; ++i) {
          if (keys[i] == keys[r] && !inside[i]) {
            s += y[i];
            ++c;
          }
        }
        // With no same-key rows outside the block, s and c are 0 and the statistic is exactly the
        // prior.
        out.statistic[r] += (prior * smooth + s) / (smooth + static_cast<double>(c));
        out.count[r] += std::log1p(static_cast<double>(c));
      }
    }
  }
  if (perms != 1) {
    for (double& v : out.statistic) v /= static_cast<double>(perms);
    for (double& v : out.count) v /= static_cast<double>(perms);
  }
  return out;
}

TEST(OrderedCtr, PermutationStatistics) {
  // One row: the first block is empty, the row's statistic is the prior and
  // no draw is made.
  Rng rng(5), fresh(5);
  const OrderedCtrStats one = ordered_ctr_permutation_stats(0.5, 2.0, std::vector<int64_t>{7},
                                                            std::vector<double>{1.0}, 1, 1, rng);
  EXPECT_EQ(one.statistic, (std::vector<double>{0.5}));
  EXPECT_EQ(one.count, (std::vector<double>{0.0}));
  EXPECT_EQ(rng.next_u64(), fresh.next_u64());
  // The maps are fitted on all rows: (0.5 * 2 + 1) / 3 for the single row with target 1.
  EXPECT_EQ(one.statistic_map.at(7), (0.5 * 2.0 + 1.0) / 3.0);
  EXPECT_EQ(one.count_map.at(7), std::log1p(1.0));

  // Seven rows of one key with targets 1: a row of a block of s rows sees
  // the 7 - s others (blocks of 1, 1, 2, 1, 2 rows).
  Rng r7(9);
  const OrderedCtrStats seven = ordered_ctr_permutation_stats(0.5, 3.0, std::vector<int64_t>(7, 1),
                                                              std::vector<double>(7, 1.0), 7, 1, r7);
  std::vector<double> sorted = seven.statistic;
  std::sort(sorted.begin(), sorted.end());
  // prior * smooth is 1.5. A row in a block of two sees 5 others; a row alone in its block sees 6.
  const double two = (1.5 + 5.0) / (3.0 + 5.0), single = (1.5 + 6.0) / (3.0 + 6.0);
  EXPECT_EQ(sorted, (std::vector<double>{two, two, two, two, single, single, single}));
  // The map uses all seven rows: (1.5 + 7) / (3 + 7).
  EXPECT_EQ(seven.statistic_map.at(1), (1.5 + 7.0) / 10.0);

  // The partition is the slice shuffle's, pinned: with targets 2^r each
  // row's statistic names the rows of its block.
  const std::vector<double> powers{1, 2, 4, 8, 16, 32, 64};
  Rng pinned(9);
  const OrderedCtrStats blocks = ordered_ctr_permutation_stats(0.5, 3.0, std::vector<int64_t>(7, 1), powers, 7, 1,
                                                               pinned);
  // This partition is fixed by seed 9. The targets sum to 127, so each row's statistic is (1.5 +
  // 127 minus its block's sum) over (3 + the rows outside its block).
  const std::vector<std::vector<uint32_t>> partition{{5}, {3}, {1, 0}, {6}, {2, 4}};
  for (const std::vector<uint32_t>& block : partition) {
    double inside = 0.0;
    for (const uint32_t r : block) inside += powers[r];
    const double want = (1.5 + (127.0 - inside)) / (3.0 + static_cast<double>(7 - block.size()));
    for (const uint32_t r : block) EXPECT_EQ(blocks.statistic[r], want) << r;
  }

  // Several keys and permutations against the literal replay; the generator
  // advances by exactly one slice shuffle per permutation.
  const std::vector<int64_t> keys = {1, 2, 1, 3, 2, 1, kMin, 2, 1, 3, 1};
  const std::vector<double> y = {1, 0, 0, 1, 1, 1, 0, 0, 1, 1, 0};
  for (const uint64_t perms : {1u, 3u}) {
    Rng a(21);
    // Three permutations also exercise the averaging; the replay starts from a fresh Rng with the
    // same seed.
    const OrderedCtrStats got = ordered_ctr_permutation_stats(0.4, 1.5, keys, y, 11, perms, a);
    const OrderedCtrStats want = replay(0.4, 1.5, keys, y, perms, Rng(21));
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_DOUBLE_EQ(got.statistic[i], want.statistic[i]) << perms << " " << i;
      EXPECT_DOUBLE_EQ(got.count[i], want.count[i]) << perms << " " << i;
    }
    Rng b(21);
    std::vector<uint64_t> scratch(11);
    // A twin generator advances by one 11-element slice shuffle per permutation; equal next draws
    // show the fit consumed exactly that many.
    for (uint64_t p = 0; p < perms; ++p) b.slice_shuffle(std::span<uint64_t>(scratch));
    EXPECT_EQ(a.next_u64(), b.next_u64());
  }
}

// ---- fitting ----

struct Data {
  std::vector<double> x, y;
  uint64_t rows = 0, cols = 3;
};

// Columns 0 and 1 categorical and informative together, column 2 numeric.
Data make_data(uint64_t rows, const std::string& task) {
  Data d;
  d.rows = rows;
  Rng rng(17);
  for (uint64_t i = 0; i < rows; ++i) {
    // a in 0..3 and b in 0..2 drive every target; column 2 is noise.
    const uint64_t a = rng.uniform_below(4), b = rng.uniform_below(3);
    d.x.insert(d.x.end(), {static_cast<double>(a), static_cast<double>(b), rng.uniform_f64()});
    const double u = rng.uniform_f64();
    if (task == "binary") {
      // Binary: the positive rate is 0.15 + 0.2 a, plus 0.1 when a + b is even.
      d.y.push_back(u < 0.15 + 0.2 * a + ((a + b) % 2 == 0 ? 0.1 : 0.0) ? 1.0 : 0.0);
    } else if (task == "multiclass") {
      // Multiclass: a mod 3, shifted by one class for about a fifth of the rows.
      d.y.push_back(static_cast<double>((a + (u < 0.2 ? 1 : 0)) % 3));
    } else {
      // Regression: a, plus 2 when a equals b, plus uniform noise.
      d.y.push_back(static_cast<double>(a) + (a == b ? 2.0 : 0.0) + u);
    }
  }
  return d;
}

VelloxModel ctr_model(const std::string& task) {
  VelloxModel m;
  m.task = task;
  m.ordered_ctr = true;
  m.cat_features = {true, true, false};
  // The fixed seed lets repeated fits compare bit for bit.
  m.seed = 4;
  return m;
}

TEST(OrderedCtr, FitClearsAndSkips) {
  const Data d = make_data(50, "regression");
  VelloxModel off = ctr_model("regression");
  // A fit with the encoder disabled must clear stale fitted state, the prior included.
  off.ordered_ctr = false;
  off.ordered_ctr_prior = 3.0;
  off.ordered_ctr_features = {1};
  off.ordered_ctr_maps = {OrderedCtrMap{{1, 1.0}}};
  EXPECT_TRUE(fit_ordered_ctr(off, d.x, d.y, d.rows, d.cols).empty());
  EXPECT_EQ(off.ordered_ctr_prior, 0.0);
  EXPECT_TRUE(off.ordered_ctr_features.empty() && off.ordered_ctr_maps.empty());

  // A NaN target: every score is non-finite, the prior is NaN.
  Data bad = d;
  bad.y[3] = kNaN;
  VelloxModel m = ctr_model("regression");
  EXPECT_TRUE(fit_ordered_ctr(m, bad.x, bad.y, bad.rows, bad.cols).empty());
  EXPECT_TRUE(std::isnan(m.ordered_ctr_prior));
  // A single-valued categorical column is never kept.
  Data flat = d;
  // Both categorical columns become the constant 2.0.
  for (uint64_t i = 0; i < flat.rows; ++i) flat.x[i * 3] = flat.x[i * 3 + 1] = 2.0;
  VelloxModel f = ctr_model("regression");
  EXPECT_TRUE(fit_ordered_ctr(f, flat.x, flat.y, flat.rows, flat.cols).empty());
}

TEST(OrderedCtr, FitLayoutsByTask) {
  struct Case {
    const char* task;
    size_t columns, singles, pairs, triples;
  };
  // Regression: 2 + 2 + 3; binary adds no triple with two kept features.
  for (const Case c : {Case{"regression", 7, 2, 1, 0}, Case{"binary", 7, 2, 1, 0}, Case{"multiclass", 12, 6, 0, 0}}) {
    const Data d = make_data(400, c.task);
    VelloxModel m = ctr_model(c.task);
    const ColumnList cols = fit_ordered_ctr(m, d.x, d.y, d.rows, d.cols);
    EXPECT_EQ(cols.size(), c.columns) << c.task;
    EXPECT_EQ(m.ordered_ctr_features.size(), c.singles) << c.task;
    EXPECT_EQ(m.ordered_ctr_pair_features.size(), c.pairs) << c.task;
    EXPECT_EQ(m.ordered_ctr_triple_features.size(), c.triples) << c.task;
    // The column count and a fresh apply must both match the fit, so fitting and inference share
    // one layout.
    EXPECT_EQ(ordered_ctr_column_count(m, d.cols), cols.size()) << c.task;
    EXPECT_EQ(apply_ordered_ctr(m, d.x, d.rows, d.cols).size(), cols.size()) << c.task;
    for (const auto& col : cols) EXPECT_EQ(col.size(), d.rows);
    // Two fits give the same bits.
    VelloxModel again = ctr_model(c.task);
    EXPECT_EQ(fit_ordered_ctr(again, d.x, d.y, d.rows, d.cols), cols) << c.task;
    EXPECT_EQ(again.ordered_ctr_maps, m.ordered_ctr_maps) << c.task;
  }
}

TEST(OrderedCtr, MulticlassEntriesAndPriors) {
  Data d = make_data(300, "multiclass");
  d.y[0] = 2.4;  // class 2 target, but counted for no prior or score
  d.y[1] = kNaN; // no class
  VelloxModel m = ctr_model("multiclass");
  const ColumnList cols = fit_ordered_ctr(m, d.x, d.y, d.rows, d.cols);
  ASSERT_EQ(cols.size(), 12u);
  ASSERT_EQ(m.ordered_ctr_features.size(), 6u);
  // One feature's class entries sit next to each other: entries 0 to 2 share a feature, and entry
  // 3 starts the next one.
  EXPECT_EQ(m.ordered_ctr_features[0], m.ordered_ctr_features[2]);
  EXPECT_NE(m.ordered_ctr_features[0], m.ordered_ctr_features[3]);
  // The global multiclass prior is one over the class count.
  EXPECT_EQ(m.ordered_ctr_prior, 1.0 / 3.0);
  std::vector<double> counts(3, 0.0);
  double n = 0.0;
  // Rows 0 and 1 are left out of the expected class frequencies, matching the per-class priors
  // checked below.
  for (uint64_t i = 2; i < d.rows; ++i) {
    counts[static_cast<size_t>(d.y[i])] += 1.0;
    n += 1.0;
  }
  for (int k = 0; k < 2; ++k) {
    // The per-class priors repeat for each feature, at index 3 * k + c.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(m.ordered_ctr_priors[3 * k + c], counts[c] / n);
  }
  // The 2.4 row's key carries class-2 evidence in the class-2 map.
  const int64_t key0 = category_key(d.x[m.ordered_ctr_features[2]]);
  EXPECT_GT(m.ordered_ctr_maps[2].at(key0), 0.0);
  // One class only: nothing, the prior stays 0.
  VelloxModel zero = ctr_model("multiclass");
  EXPECT_TRUE(fit_ordered_ctr(zero, d.x, std::vector<double>(d.rows, 0.0), d.rows, d.cols).empty());
  EXPECT_EQ(zero.ordered_ctr_prior, 0.0);
}

TEST(OrderedCtr, BinaryTriples) {
  Data d = make_data(600, "binary");
  // A third categorical column that adds to the other two.
  Data wide;
  wide.rows = d.rows;
  wide.cols = 4;
  Rng rng(3);
  for (uint64_t i = 0; i < d.rows; ++i) {
    const double c = static_cast<double>(rng.uniform_below(2));
    wide.x.insert(wide.x.end(), {d.x[i * 3], d.x[i * 3 + 1], c, d.x[i * 3 + 2]});
    wide.y.push_back(c == 1.0 && d.y[i] == 0.0 && rng.uniform_f64() < 0.5 ? 1.0 : d.y[i]);
  }
  VelloxModel m = ctr_model("binary");
  m.cat_features = {true, true, true, false};
  const ColumnList cols = fit_ordered_ctr(m, wide.x, wide.y, wide.rows, wide.cols);
  EXPECT_EQ(m.ordered_ctr_features.size(), 3u);
  EXPECT_FALSE(m.ordered_ctr_triple_features.empty());
  // Three single entries give 6 columns, and each pair and each triple adds 3.
  EXPECT_EQ(cols.size(), 6 + 3 * (m.ordered_ctr_pair_features.size() + m.ordered_ctr_triple_features.size()));
  EXPECT_EQ(apply_ordered_ctr(m, wide.x, wide.rows, wide.cols).size(), cols.size());
  VelloxModel reg = ctr_model("regression");
  reg.cat_features = m.cat_features;
  fit_ordered_ctr(reg, wide.x, wide.y, wide.rows, wide.cols);
  // A regression fit on the same data keeps no triple, as in the layout test.
  EXPECT_TRUE(reg.ordered_ctr_triple_features.empty());
}

}  // namespace
}  // namespace vellox
