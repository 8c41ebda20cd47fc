#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "test_leaf_fixture.h"
#include "tree/leaf/leaf_lookup_fit.h"

namespace vellox {
namespace {

using leaf_fixture::leaf_problem;
using leaf_fixture::LeafProblem;

// Two cells of equal hessian Hk whose means sit +-delta around the pooled mean.
double strength_for_spread(double delta, double base, bool adaptive) {
  const double Hk = 1e8;
  const std::vector<double> cg{-(1.0 + delta) * Hk, -(1.0 - delta) * Hk};
  const std::vector<double> ch{Hk, Hk};
  return shrink_lookup_values(cg, ch, cg[0] + cg[1], 2 * Hk, 0.0, 1.0, base, adaptive);
}

TEST(ShrinkLookupValues, AdaptsToTheSpreadOfTheCellMeansWithinItsBounds) {
  // No spread: min(250 base, 5000).
  EXPECT_EQ(strength_for_spread(0.0, 10.0, true), 2500.0);
  EXPECT_EQ(strength_for_spread(0.0, 100.0, true), 5000.0);
  // Spread v (delta^2 less the cells' own noise 1/Hk): 1/v inside [1, 500].
  EXPECT_NEAR(strength_for_spread(std::sqrt(0.01 + 1e-8), 2.0, true), 100.0, 1e-6);
  EXPECT_EQ(strength_for_spread(std::sqrt(0.0001 + 1e-8), 2.0, true), 500.0);
  // Off, or without a base: the base itself.
  EXPECT_EQ(strength_for_spread(0.1, 2.0, false), 2.0);
  EXPECT_EQ(strength_for_spread(0.1, -1.0, true), 0.0);
  EXPECT_EQ(strength_for_spread(0.1, NAN, true), 0.0);
}

TEST(InitLookupValues, BlendsUsedCellsTowardTheDefaultAndKeepsTheOthersAtIt) {
  LookupCandidate c;
  c.cell_grad = {-4.0, 2.0, -1.0};
  c.cell_hess = {3.0, 1.0, 0.5};
  c.n_cells = 3;
  c.feature = 2;
  const CatLookup blended = init_lookup_values(c, 0.25, 2.0, 1.0, 1.0);
  EXPECT_DOUBLE_EQ(blended.bin_values[0], (2.0 * 0.25 - 3.0 * -4.0 / 4.0) / (2.0 + 3.0));
  EXPECT_DOUBLE_EQ(blended.bin_values[1], (2.0 * 0.25 - 1.0 * 2.0 / 2.0) / (2.0 + 1.0));
  EXPECT_EQ(blended.bin_values[2], 0.25);  // H below the minimum cell hessian
  EXPECT_EQ(blended.default_value, 0.25);
  EXPECT_EQ(blended.feature2, NO_FEATURE);
  const CatLookup plain = init_lookup_values(c, 0.25, 0.0, 1.0, 1.0);
  EXPECT_DOUBLE_EQ(plain.bin_values[0], 1.0);
}

// (s D + H v) / (s + H) overflows in s D once s nears f64::MAX, which made
// every used cell infinite or NaN; the blend must stay at D instead.
TEST(InitLookupValues, HugeSmoothingKeepsUsedCellsAtTheDefault) {
  LookupCandidate c;
  c.cell_grad = {-4.0, 2.0};
  c.cell_hess = {3.0, 1.0};
  c.n_cells = 2;
  for (const double smooth : {1e308, std::numeric_limits<double>::max()}) {
    const CatLookup t = init_lookup_values(c, -3.0, smooth, 1.0, 1.0);
    EXPECT_EQ(t.bin_values[0], -3.0) << smooth;
    EXPECT_EQ(t.bin_values[1], -3.0) << smooth;
  }
  // Both cell weights at the extremes: the blend is a weighted mean of D
  // and v, so it lies between them.
  struct Case {
    double D, v, H, s;
  };
  const Case cases[] = {{2.0, -1e300, 1.0, 1e308}, {-1e300, 1e300, 1e300, 1e300},
                        {5.0, 7.0, 1e-300, 1e-300}, {0.25, 1.0, 3.0, 2.0}};
  for (const Case& k : cases) {
    const double b = lookup_cell_blend(k.D, k.v, k.H, k.s);
    EXPECT_TRUE(std::isfinite(b)) << k.D << " " << k.v << " " << k.H << " " << k.s;
    EXPECT_GE(b, std::min(k.D, k.v));
    EXPECT_LE(b, std::max(k.D, k.v));
  }
  EXPECT_DOUBLE_EQ(lookup_cell_blend(0.25, 1.0, 3.0, 2.0), (2.0 * 0.25 + 3.0 * 1.0) / 5.0);
}

TEST(BestLookupFeature, NeedsTwoUsedCellsAndKeepsTheLowerIndexOnTies) {
  // Features 0 and 1 carry the same keys; feature 2 has one key per row
  // pattern but only one used cell; feature 3 has no key count.
  const std::vector<uint16_t> k{0, 0, 1, 1, 0, 0, 1, 1};
  const std::vector<uint16_t> one(8, 0);
  LeafProblem p = leaf_problem({k, k, one, k}, {2, 2, 1, 2}, {}, 0, {1, 1, -1, -1, 1, 1, -1, -1});
  p.data.cll_n_bins[3] = 0;
  const std::optional<LookupCandidate> best = best_lookup_feature(p.data, p.leaf(), 1.0, 0.0, 1.0);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->feature, 0u);
  EXPECT_EQ(best->n_used_cells, 2u);
  EXPECT_DOUBLE_EQ(best->gain, 0.5 * (16.0 / 5.0 + 16.0 / 5.0));
  // Only the one-cell feature: nothing.
  LeafProblem q = leaf_problem({one}, {1}, {}, 0, {1, 1, -1, -1, 1, 1, -1, -1});
  EXPECT_FALSE(best_lookup_feature(q.data, q.leaf(), 1.0, 0.0, 1.0).has_value());
  // A penalty above the gain: nothing, even though nothing else qualifies.
  EXPECT_FALSE(best_lookup_feature(p.data, p.leaf(), 1.0, 3.0, 1.0).has_value());
}

// Keys (k1, k2) cycling through the four pairs; g = +1 when they agree.
LeafProblem xor_problem(size_t n) {
  std::vector<uint16_t> a, b;
  std::vector<double> g;
  for (size_t r = 0; r < n; ++r) {
    a.push_back(r % 2);
    b.push_back((r / 2) % 2);
    g.push_back(a.back() == b.back() ? 1.0 : -1.0);
  }
  return leaf_problem({a, b}, {2, 2}, {}, 0, g);
}

TEST(FitCatLookup, PairSearchRunsFromTwentyFourRows) {
  const LookupFitParams params{1.0, 0.1, 1.0, 1.0, false};
  const CatTupleSettings tuples;  // pair search only
  const LeafProblem small = xor_problem(23);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      fit_cat_lookup(small.data, small.leaf(), 0.0, params, std::nullopt, &tuples)));
  const LeafProblem enough = xor_problem(24);
  const LeafModelFit fit = fit_cat_lookup(enough.data, enough.leaf(), 0.0, params, std::nullopt, &tuples);
  ASSERT_TRUE(std::holds_alternative<LookupFit>(fit));
  const CatLookup& t = std::get<LookupFit>(fit).table;
  EXPECT_EQ(t.feature, 0u);
  EXPECT_EQ(t.feature2, 1u);
  EXPECT_EQ(t.bin_values.size(), 64u);
  EXPECT_EQ(t.pair_stride, 0u);
  // Without tuple settings there is no pair search at all.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      fit_cat_lookup(enough.data, enough.leaf(), 0.0, params, std::nullopt, nullptr)));
}

// Three two-key features, each with a main effect, plus their parity.
LeafProblem parity_problem(size_t n) {
  std::vector<uint16_t> a, b, c;
  std::vector<double> g;
  for (size_t r = 0; r < n; ++r) {
    a.push_back(r % 2);
    b.push_back((r / 2) % 2);
    c.push_back((r / 4) % 2);
    const double parity = (a.back() + b.back() + c.back()) % 2 == 0 ? 1.0 : -1.0;
    g.push_back((2.0 * a.back() - 1) + 0.8 * (2.0 * b.back() - 1) + 0.6 * (2.0 * c.back() - 1) + 2.0 * parity);
  }
  return leaf_problem({a, b, c}, {2, 2, 2}, {}, 0, g);
}

// Tuple search on, for leaves of 16 rows or more.
CatTupleSettings tuples_up_to(uint64_t max_order) {
  CatTupleSettings t;
  t.enabled = true;
  t.min_leaf = 16;
  t.max_order = max_order;
  return t;
}

TEST(FitCatLookup, TuplesGetTriplesOnlyFromFortyEightRows) {
  const LookupFitParams params{1.0, 0.1, 1.0, 1.0, false};
  CatTupleSettings tuples = tuples_up_to(3);
  const LeafProblem p47 = parity_problem(47);
  const LeafModelFit f47 = fit_cat_lookup(p47.data, p47.leaf(), 0.0, params, std::nullopt, &tuples);
  ASSERT_TRUE(std::holds_alternative<LookupFit>(f47));
  EXPECT_NE(std::get<LookupFit>(f47).table.feature2, NO_FEATURE);
  EXPECT_EQ(std::get<LookupFit>(f47).table.feature3, NO_FEATURE);
  const LeafProblem p48 = parity_problem(48);
  const LeafModelFit f48 = fit_cat_lookup(p48.data, p48.leaf(), 0.0, params, std::nullopt, &tuples);
  ASSERT_TRUE(std::holds_alternative<LookupFit>(f48));
  const CatLookup& t = std::get<LookupFit>(f48).table;
  EXPECT_EQ(t.feature3, 2u);
  EXPECT_EQ(t.bin_values.size(), 8u);  // exact: 2 x 2 x 2 keys
  EXPECT_EQ(t.pair_stride, 2u);
  EXPECT_EQ(t.triple_stride, 2u);
  // max_order 2: pairs only.
  tuples.max_order = 2;
  const LeafModelFit pairs = fit_cat_lookup(p48.data, p48.leaf(), 0.0, params, std::nullopt, &tuples);
  ASSERT_TRUE(std::holds_alternative<LookupFit>(pairs));
  EXPECT_EQ(std::get<LookupFit>(pairs).table.feature3, NO_FEATURE);
}

// Two key features with n1 x n2 keys, three rows per key pair, and a
// target no additive or (k1 + k2)-keyed table captures.
LeafProblem table_problem(uint16_t n1, uint16_t n2) {
  std::vector<uint16_t> a, b;
  std::vector<double> g;
  for (size_t r = 0; r < 3u * n1 * n2; ++r) {
    a.push_back(r % n1);
    b.push_back((r / n1) % n2);
    g.push_back(static_cast<double>((7 * a.back() + 13 * b.back()) % 11) - 5.0);
  }
  return leaf_problem({a, b}, {n1, n2}, {}, 0, g);
}

TEST(FitCatLookup, HashBinsAreClampedToEightAndFiveHundredTwelve) {
  const LookupFitParams params{1.0, 0.1, 1.0, 1.0, false};
  CatTupleSettings tuples = tuples_up_to(2);
  const auto table_with = [&](const LeafProblem& p, uint64_t hash_bins) {
    tuples.hash_bins = hash_bins;
    const LeafModelFit f = fit_cat_lookup(p.data, p.leaf(), 0.0, params, std::nullopt, &tuples);
    return std::holds_alternative<LookupFit>(f) ? std::get<LookupFit>(f).table : CatLookup{};
  };
  // 2 x 4 keys: exact within 8 bins (4 counts as 8).
  const CatLookup small = table_with(table_problem(2, 4), 4);
  EXPECT_EQ(small.bin_values.size(), 8u);
  EXPECT_NE(small.pair_stride, 0u);  // exact
  // 30 x 20 keys: hashed into 512 cells (1000 counts as 512).
  const CatLookup large = table_with(table_problem(30, 20), 1000);
  EXPECT_EQ(large.bin_values.size(), 512u);
  EXPECT_EQ(large.pair_stride, 0u);
}

TEST(FitCatLookup, TupleMustBeatTheCurrentTableByTheMargin) {
  EXPECT_FALSE(tuple_table_wins(true, 10.0, 10.4, 0.05));
  EXPECT_TRUE(tuple_table_wins(true, 10.0, 10.6, 0.05));
  EXPECT_TRUE(tuple_table_wins(false, 0.0, 0.1, 0.05));
  EXPECT_FALSE(tuple_table_wins(false, 0.0, -0.1, 0.05));
  EXPECT_TRUE(tuple_table_wins(true, 10.0, 10.1, -1.0));  // a negative margin counts as 0
}

TEST(FitCatLookup, WithoutSmoothingOnlyRampsAndProductsAreFitted) {
  // Key feature 0 separates the rows perfectly; numeric feature 1 follows it.
  std::vector<uint16_t> key, x;
  std::vector<double> g;
  for (uint16_t r = 0; r < 16; ++r) {
    key.push_back(r < 8 ? 0 : 1);
    x.push_back(r);
    g.push_back(r < 8 ? 1.0 : -1.0);
  }
  const LeafProblem p = leaf_problem({key}, {2}, {x}, 16, g);
  LookupFitParams params{1.0, 0.0, 1.0, 0.0, false};
  EXPECT_TRUE(std::holds_alternative<LeafRamp>(fit_cat_lookup(p.data, p.leaf(), 0.0, params, std::nullopt, nullptr)));
  params.smooth = 1.0;
  const LeafModelFit table = fit_cat_lookup(p.data, p.leaf(), 0.0, params, std::nullopt, nullptr);
  ASSERT_TRUE(std::holds_alternative<LookupFit>(table));
  EXPECT_EQ(std::get<LookupFit>(table).table.feature, 0u);
}

TEST(FitCatLookup, RefitsAGivenShapeAndSkipsExactKeysBeyondItsCells) {
  const LeafProblem p = xor_problem(40);
  const LookupFitParams params{1.0, 0.0, 1.0, 1.0, false};
  // An exact pair shape with too few cells: keys (1, 1) fall beyond them.
  const LookupShape shape{3, 2, 0, 1};
  const LeafModelFit fit = fit_cat_lookup(p.data, p.leaf(), 0.0, params, shape, nullptr);
  ASSERT_TRUE(std::holds_alternative<LookupFit>(fit));
  const CatLookup& t = std::get<LookupFit>(fit).table;
  EXPECT_EQ(t.bin_values.size(), 3u);
  EXPECT_EQ(t.pair_stride, 2u);
  EXPECT_LT(t.bin_values[0], 0.0);  // (0, 0): g = +1
  EXPECT_GT(t.bin_values[1], 0.0);  // (0, 1): g = -1
  // A shape on a feature that is not a key gives nothing.
  const LookupShape invalid{2, 0, 7, NO_FEATURE};
  EXPECT_TRUE(std::holds_alternative<std::monostate>(fit_cat_lookup(p.data, p.leaf(), 0.0, params, invalid, nullptr)));
}

TEST(FitCatLookup, CoarseNumericTableUsesTheSavedKeyRule) {
  // One numeric feature of 256 bins, alternating by coarse cell (no ramp
  // fits it): K = 4 cells of 64 bins.
  std::vector<uint16_t> x;
  std::vector<double> g;
  for (uint16_t r = 0; r < 64; ++r) {
    x.push_back(static_cast<uint16_t>(r * 4));
    g.push_back((r / 16) % 2 == 0 ? 2.0 : -2.0);
  }
  LeafProblem p = leaf_problem({}, {}, {x}, 256, g);
  const LookupFitParams params{1.0, 0.0, 1.0, 5.0, false};
  const LeafModelFit fit = fit_cat_lookup(p.data, p.leaf(), 0.0, params, std::nullopt, nullptr);
  ASSERT_TRUE(std::holds_alternative<LookupFit>(fit));
  const CatLookup& t = std::get<LookupFit>(fit).table;
  EXPECT_TRUE(t.is_numeric);
  EXPECT_EQ(t.n_coarse_bins, 4u);
  EXPECT_DOUBLE_EQ(t.bin_values[0], (0.0 - 16.0 * 32.0 / 17.0) / (5.0 + 16.0));
}

}  // namespace
}  // namespace vellox
