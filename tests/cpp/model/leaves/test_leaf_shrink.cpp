/*
 * Checks the post-processing steps that rescale a freshly grown tree, then their use inside
 * shrink_new_tree and finish_new_tree. The steps are Stein shrinkage (pooled over leaves or per
 * level), empirical-Bayes scaling from the ensemble's values, sibling smoothing, sign-confidence
 * scaling, the Newton-decrement cap and lookup-table admission. Trees come from complete_tree over
 * one numeric feature, and RowSet puts the rows of its j-th list into bin j, so each leaf's
 * gradient and hessian sums are known by construction. Most tests rebuild the expected value from
 * the same formula in plain code and compare exactly or within a tight tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/leaf_post_fixture.h"
#include "model/fit/eval_set.h"
#include "model/leaves/leaf_shrink.h"
#include "model/loop/new_tree.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;
using grow_fixture::expect_same_tree;
using leaf_post::add_terms;
using leaf_post::all_rows;
using leaf_post::complete_tree;
using leaf_post::default_model;
using leaf_post::first_leaf;
using leaf_post::node_terms;

// Rows listed leaf by leaf: leaf_rows[j] gradients of the rows in bin j.
struct RowSet {
  BinnedData bins;
  std::vector<double> g, h;
  // Every row gets the same hessian. n_bins may exceed the number of lists, which leaves the
  // rightmost leaves without rows.
  RowSet(const std::vector<std::vector<double>>& leaf_g, double hess, uint64_t n_bins) {
    std::vector<uint16_t> col;
    for (size_t j = 0; j < leaf_g.size(); ++j) {
      for (double x : leaf_g[j]) {
        col.push_back(static_cast<uint16_t>(j));
        g.push_back(x);
        h.push_back(hess);
      }
    }
    bins = bins_from_columns({col}, {n_bins});
  }
};

// ---- Stein, pooled ----------------------------------------------------------

TEST(SteinPooled, ThreeLeavesWithRowsChangeNothing) {
  // Depth 2 has four leaves but only three are reached, and with three the pooled step leaves
  // every bit in place.
  const RowSet s({{-1, -2}, {1, 3}, {0.5, 0.2}}, 1.0, 4);
  DecisionTree t = complete_tree(2);
  for (size_t v = 0; v < t.n_nodes(); ++v) t.values[v] = 0.1 * static_cast<double>(v);
  const DecisionTree before = t;
  // After the rows come lambda and then the bounded and per_level flags, both off for the plain
  // pooled form.
  stein_shrink_leaves(t, s.bins, s.g, s.h, all_rows(s.g.size()), 1.0, false, false);
  expect_same_tree(before, t);
}

TEST(SteinPooled, EqualNewtonValuesTakeThePooledValueAndLeavesWithoutRowsKeepTheirs) {
  // Four leaves with G = -2, H = 3 (lambda 1): between-leaf signal 0, so
  // B = 0 and every reached leaf takes -S1 / SH = 8 / 16.
  const RowSet s({{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}, 1.5, 8);
  DecisionTree t = complete_tree(3);
  for (size_t v = 0; v < t.n_nodes(); ++v) t.values[v] = 7.0 + static_cast<double>(v);
  const DecisionTree before = t;
  stein_shrink_leaves(t, s.bins, s.g, s.h, all_rows(s.g.size()), 1.0, false, false);
  for (uint32_t j = 0; j < 8; ++j) {
    const uint32_t leaf = first_leaf(3) + j;
    EXPECT_EQ(t.values[leaf], j < 4 ? 0.5 : before.values[leaf]) << j;
  }
  // Internal nodes are not rewritten by the pooled step.
  for (uint32_t v = 0; v < first_leaf(3); ++v) EXPECT_EQ(t.values[v], before.values[v]);
}

TEST(SteinPooled, ShrinksTowardThePooledValueWithTheNoiseOfTheRows) {
  const std::vector<std::vector<double>> leaf_g{{-1, -1.2}, {1, 1.1}, {-0.5, -0.4}, {0.2, 0.3}};
  const RowSet s(leaf_g, 1.0, 4);
  const double lambda = 1.0;
  // Reference: leaf sums, signal, noise (residuals about each leaf's G / H).
  double s2sum = 0, s1 = 0, sh = 0, rss = 0, hs = 0;
  std::vector<double> G;
  for (const auto& rows : leaf_g) {
    G.push_back(rows[0] + rows[1]);
    s2sum += G.back() * G.back() / (lambda + 2);
    s1 += G.back();
    sh += lambda + 2;
    for (double x : rows) {
      rss += (x - G.back() / 2) * (x - G.back() / 2);
      hs += 1;
    }
  }
  // The signal is sum G^2/(lambda+H) minus S1^2/SH, about 3.42 here, so the blend weight b stays
  // just under 1 in both modes.
  const double signal = s2sum - s1 * s1 / sh;
  const double noise = rss / hs;  // 0.004375, below the bounded floor 0.02
  for (const bool bounded : {false, true}) {
    DecisionTree t = complete_tree(2);
    for (uint32_t j = 0; j < 4; ++j) t.values[first_leaf(2) + j] = -G[j] / (lambda + 2);
    stein_shrink_leaves(t, s.bins, s.g, s.h, all_rows(s.g.size()), lambda, bounded, false);
    // Bounded mode swaps the noise estimate for its floor 0.02. Each leaf then keeps weight b on
    // its Newton value and moves the rest of the way toward the pooled -S1 / SH.
    const double b = 1.0 - (bounded ? 0.02 : noise) / signal;
    for (uint32_t j = 0; j < 4; ++j) {
      EXPECT_NEAR(t.values[first_leaf(2) + j], (-s1 / sh) * (1 - b) + b * (-G[j] / (lambda + 2)), 1e-14)
          << bounded << " " << j;
    }
  }
}

// ---- Stein, per level -------------------------------------------------------

TEST(SteinPerLevel, AStumpChangesNothing) {
  // A stump has a single level below the root, and with bounded and per_level both on its values
  // stay bitwise as they were.
  const RowSet s({{-1, -2}, {3, 1}}, 1.0, 2);
  DecisionTree t = complete_tree(1);
  t.values = {0.1, 0.2, 0.3};
  const DecisionTree before = t;
  stein_shrink_leaves(t, s.bins, s.g, s.h, all_rows(s.g.size()), 1.0, true, true);
  expect_same_tree(before, t);
}

TEST(SteinPerLevel, WithoutNoiseEveryLeafTakesItsNewtonValueWhateverItHeld) {
  // Gradients proportional to the hessian inside each leaf: no residual noise,
  // factors 1 up to 1e-12, and the steps from the root add up to -G / (lambda + H).
  const std::vector<std::vector<double>> leaf_g{{-2, -2}, {1, 1, 1}, {4}, {-0.5, -0.5}};
  const RowSet s(leaf_g, 0.5, 4);
  DecisionTree t = complete_tree(2);
  // Every node starts at 99, which shows that leaves are recomputed from the rows rather than
  // scaled from what they held.
  for (double& v : t.values) v = 99.0;
  stein_shrink_leaves(t, s.bins, s.g, s.h, all_rows(s.g.size()), 2.0, false, true);
  for (uint32_t j = 0; j < 4; ++j) {
    const double G = leaf_g[j][0] * static_cast<double>(leaf_g[j].size());
    const double H = 0.5 * static_cast<double>(leaf_g[j].size());
    // For leaf 0: G = -4, H = 1 and lambda 2, so -G / (2 + H) = 4/3.
    EXPECT_NEAR(t.values[first_leaf(2) + j], -G / (2.0 + H), 1e-9) << j;
  }
  // Internal nodes keep their 99.
  for (uint32_t v = 0; v < first_leaf(2); ++v) EXPECT_EQ(t.values[v], 99.0);
}

TEST(SteinPerLevel, TwoLevelsOfTwoAndFourNodesShareOneBandFactor) {
  const std::vector<std::vector<double>> leaf_g{{-2, -1, -3}, {1, 0.5, 0}, {2, 3, 2.5}, {-1, 1, 0.5}};
  const RowSet s(leaf_g, 1.0, 4);
  const double lambda = 1.0;
  // Reference sums per node (level order), noise from the leaves.
  std::vector<double> G(7, 0.0), H(7, 0.0);
  double rss = 0, hs = 0;
  for (uint32_t j = 0; j < 4; ++j) {
    for (double x : leaf_g[j]) G[3 + j] += x;
    H[3 + j] = 3;
    for (double x : leaf_g[j]) {
      rss += (x - G[3 + j] / 3) * (x - G[3 + j] / 3);
      hs += 1;
    }
  }
  G[1] = G[3] + G[4], G[2] = G[5] + G[6], G[0] = G[1] + G[2];
  H[1] = H[2] = 6, H[0] = 12;
  const double s2 = rss / hs;
  const std::vector<uint32_t> parent{0, 0, 0, 1, 1, 2, 2};
  const auto newton = [&](uint32_t v) { return -G[v] / (lambda + H[v]); };
  double band = 0;
  for (uint32_t v = 1; v < 7; ++v) {
    const double step = newton(v) - newton(parent[v]);
    // Every non-root node adds its curvature-weighted squared step from its parent's Newton value
    // to one band total shared by both levels.
    band += (lambda + H[v]) * step * step;
  }
  const double f = std::fmax(1 - s2 * 4 / band, 0.0);
  // Both bounds hold, so the case covers a factor that shrinks the steps without zeroing them.
  ASSERT_GT(f, 0.0);
  ASSERT_LT(f, 1.0);
  std::vector<double> want(7);
  want[0] = newton(0);
  // A node's expected value is its parent's plus f times its own Newton step, so each leaf sums
  // the shrunk steps from the root.
  for (uint32_t v = 1; v < 7; ++v) want[v] = want[parent[v]] + f * (newton(v) - newton(parent[v]));

  DecisionTree t = complete_tree(2);
  stein_shrink_leaves(t, s.bins, s.g, s.h, all_rows(s.g.size()), lambda, false, true);
  // Only the leaves are compared.
  for (uint32_t v = 3; v < 7; ++v) EXPECT_NEAR(t.values[v], want[v], 1e-12) << v;
}

TEST(Stein, TheLeafCacheGivesTheSameBitsAsTheWalk) {
  const RowSet s({{-2, -1, -3}, {1, 0.5, 0}, {2, 3, 2.5}, {-1, 1, 0.5}, {0.3}}, 1.0, 8);
  // Cache entries hold leaf node indices for even rows, while odd rows carry NO_FEATURE and must
  // reach the same leaf by the walk; both modes need bitwise equal trees.
  std::vector<uint32_t> cache(s.g.size(), NO_FEATURE);
  for (size_t r = 0; r < cache.size(); r += 2) cache[r] = first_leaf(3) + s.bins.bin_indices[r];
  for (const bool per_level : {false, true}) {
    DecisionTree walked = complete_tree(3), cached = complete_tree(3);
    stein_shrink_leaves(walked, s.bins, s.g, s.h, all_rows(s.g.size()), 1.0, true, per_level);
    stein_shrink_leaves(cached, s.bins, s.g, s.h, all_rows(s.g.size()), 1.0, true, per_level, cache);
    expect_same_tree(walked, cached);
  }
}

// ---- empirical Bayes ---------------------------------------------------------

VelloxModel model_with_trees(const std::vector<std::vector<double>>& values) {
  VelloxModel m = default_model();
  m.leaf_eb = true;
  for (const auto& v : values) {
    DecisionTree t = complete_tree(1);
    t.values = v;
    m.trees.push_back(t);
  }
  return m;
}

TEST(LeafEb, ScalesTheWholeTreeByTheEnsembleFactor) {
  struct Case {
    const char* name;
    size_t n_trees;
    std::vector<double> values;  // every tree's three node values
    double scale;
    double factor;  // 1: unchanged
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values are pooled over every node of every tree with the population variance. {0, 1, 1} has
  // mean 2/3 and variance 2/9, so scale 2 gives 4/9 and a factor of 4/13. Zero variance or zero
  // scale gives 0.1, and {NaN, 1, 3} counts only 1 and 3 (variance 1, factor 0.5). Nine trees fall
  // short of the default minimum; ten do not.
  const Case cases[] = {
      {"fewer trees than leaf_eb_min_trees", 9, {0.0, 1.0, 1.0}, 1.0, 1.0},
      {"all values equal", 10, {0.2, 0.2, 0.2}, 1.0, 0.1},
      // v / (v + 1) as 1 / (1 + 1 / v): the same value up to rounding.
      {"variance 2/9 times scale 2", 10, {0.0, 1.0, 1.0}, 2.0, 1.0 / (1.0 + 1.0 / (4.0 / 9))},
      {"scale 0", 10, {0.0, 1.0, 1.0}, 0.0, 0.1},
      // Variance 200/9 times 1e308 overflows to infinity: factor 1, not NaN.
      {"an overflowing variance times scale", 10, {0.0, 10.0, 10.0}, 1e308, 1.0},
      {"non-finite values do not count", 10, {nan, 1.0, 3.0}, 1.0, 0.5},
  };
  for (const Case& c : cases) {
    VelloxModel m = model_with_trees(std::vector<std::vector<double>>(c.n_trees, c.values));
    m.leaf_eb_scale = c.scale;
    DecisionTree t = complete_tree(1);
    t.values = {1.0, -2.0, 4.0};
    // Two ramp slots, one product slot and a table on node 2, all 0.5, so the test also sees the
    // terms and the table scaled by the same factor.
    add_terms(t, 2, 1, 0.5, 2);
    DecisionTree want = t;
    if (c.factor != 1.0) {
      for (double& v : want.values) v *= c.factor;
      for (auto* list : {&want.ramp_slopes, &want.leaf_pair_slopes, &want.quad_slopes}) {
        for (double& v : *list) v *= c.factor;
      }
      for (double& v : want.cat_lookups[2]->bin_values) v *= c.factor;
      want.cat_lookups[2]->default_value *= c.factor;
    }
    leaf_eb_shrink(m, t);
    for (size_t v = 0; v < 3; ++v) EXPECT_DOUBLE_EQ(t.values[v], want.values[v]) << c.name;
    // Node 1 stands for the term slots, and the table lives on node 2.
    EXPECT_EQ(node_terms(t, 1), node_terms(want, 1)) << c.name;
    EXPECT_EQ(t.cat_lookups[2]->bin_values, want.cat_lookups[2]->bin_values) << c.name;
    EXPECT_EQ(t.cat_lookups[2]->default_value, want.cat_lookups[2]->default_value) << c.name;
  }
}

TEST(LeafEb, FewerThanFourFiniteValuesGiveFactorOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<double>> trees(10, {nan, nan, nan});
  // Only the first tree is finite, giving three values, so the factor stays 1 even though ten
  // trees meet the minimum.
  trees[0] = {1.0, 2.0, 5.0};
  VelloxModel m = model_with_trees(trees);
  DecisionTree t = complete_tree(1);
  const DecisionTree before = t;
  leaf_eb_shrink(m, t);
  expect_same_tree(before, t);
}

TEST(LeafEb, RunningSumsGiveTheBitsOfAFullScan) {
  VelloxModel m = default_model();
  m.leaf_eb = true;
  m.leaf_eb_min_trees = 5;
  // Running sums carried across calls; each result must match a fresh scan of m.trees bit for bit.
  EnsembleValueStats stats;
  std::mt19937_64 rng(3);
  std::normal_distribution<double> value(0.0, 0.3);
  for (int k = 0; k < 30; ++k) {
    DecisionTree next = complete_tree(2);
    for (double& v : next.values) v = value(rng);
    DecisionTree running = next, fresh = next;
    leaf_eb_shrink(m, running, stats);
    leaf_eb_shrink(m, fresh);
    expect_same_tree(fresh, running);
    // The shrunk tree joins the ensemble, so the next call sees one more counted tree.
    m.trees.push_back(running);
    if (k == 20) m.trees.resize(12);  // a cut ensemble is counted anew
  }
  // A rewrite of counted trees needs reset(); after it the sums match again.
  for (DecisionTree& t : m.trees) t.values[0] += 1.0;
  stats.reset();
  DecisionTree running = complete_tree(2), fresh = complete_tree(2);
  // A tree of equal values, shrunk once with the reset sums and once by a full scan.
  running.values.assign(running.values.size(), 0.25);
  fresh.values = running.values;
  leaf_eb_shrink(m, running, stats);
  leaf_eb_shrink(m, fresh);
  expect_same_tree(fresh, running);
}

// ---- siblings, sign confidence, Newton cap -------------------------------------

TEST(SiblingSmooth, PullsSiblingLeavesAndTheirTermsTogether) {
  DecisionTree t = complete_tree(1);
  t.values = {9.0, 1.0, 3.0};
  // The terms are then set to each leaf's own value, so they must blend exactly like the values.
  add_terms(t, 2, 1, 0.0, 0);
  for (size_t v : {1, 2}) {
    const double x = v == 1 ? 1.0 : 3.0;
    for (size_t i = 0; i < 2; ++i) t.ramp_slopes[v * 2 + i] = x;
    t.leaf_pair_slopes[v] = x;
    t.quad_slopes[v] = x;
  }
  const DecisionTree before = t;
  // A weight of 0 leaves the tree bitwise unchanged.
  smooth_sibling_leaves(t, 0.0);
  expect_same_tree(before, t);
  // With 0.5, each leaf moves a quarter of the gap toward its sibling: 1 + 0.25 * (3 - 1) = 1.5
  // and 3 - 0.5 = 2.5. The root and the table stay put.
  smooth_sibling_leaves(t, 0.5);
  EXPECT_EQ(t.values, (std::vector<double>{9.0, 1.5, 2.5}));
  EXPECT_EQ(node_terms(t, 1), (std::vector<double>{1.5, 1.5, 1.5, 1.5}));
  EXPECT_EQ(node_terms(t, 2), (std::vector<double>{2.5, 2.5, 2.5, 2.5}));
  EXPECT_EQ(t.cat_lookups[0]->bin_values, before.cat_lookups[0]->bin_values);
}

TEST(SiblingSmooth, OnlyPairsOfLeavesAreBlendedAndShortTermListsAreSkipped) {
  DecisionTree t = complete_tree(2);
  // Nodes 1 and 2 are siblings but not leaves, so 10 and 20 remain. Leaves 3-4 and 5-6 are blended
  // pairwise, so 5 and 9 become 6 and 8.
  t.values = {0, 10, 20, 1, 3, 5, 9};
  t.ramp_k = 1;
  t.ramp_slopes = {0, 0, 0, 0, 0, 1};  // node 6's slot lies beyond the list
  smooth_sibling_leaves(t, 0.5);
  EXPECT_EQ(t.values, (std::vector<double>{0, 10, 20, 1.5, 2.5, 6, 8}));
  // Node 5 keeps slope 1 because its sibling has no slot in the list.
  EXPECT_EQ(t.ramp_slopes, (std::vector<double>{0, 0, 0, 0, 0, 1}));
}

TEST(SignConfidence, ScalesLeavesByTheAgreementOfTheirGradientSigns) {
  // Leaf 1: +, +, +, - (agreement 0.5); leaf 2: +, - (agreement 0).
  const BinnedData bins = bins_from_columns({{0, 0, 0, 0, 1, 1}}, {2});
  const std::vector<double> g{0.3, 0.1, 0.2, -0.4, 0.5, -0.5};
  struct Case {
    const char* task;
    double gamma;
    double left, right;  // factors
  };
  // Factors are the agreement raised to gamma, so leaf 1's 0.5 becomes 0.25 with gamma 2. Gamma 0
  // gives 1 for both leaves even at agreement 0, and a regression task is left alone.
  const Case cases[] = {{"binary", 1.0, 0.5, 0.0}, {"binary", 2.0, 0.25, 0.0},
                        {"regression", 1.0, 1.0, 1.0}, {"binary", 0.0, 1.0, 1.0}};
  for (const Case& c : cases) {
    VelloxModel m = default_model();
    m.task = c.task;
    m.sign_confidence_gamma = c.gamma;
    DecisionTree t = complete_tree(1);
    t.values = {2.0, 2.0, 2.0};
    add_terms(t, 1, 1, 4.0, 1);
    // The last argument is how many leading rows are counted; here all six.
    sign_confidence_shrink(m, t, bins, g, 6);
    EXPECT_EQ(t.values, (std::vector<double>{2.0, 2.0 * c.left, 2.0 * c.right})) << c.task << c.gamma;
    EXPECT_EQ(node_terms(t, 1), std::vector<double>(3, 4.0 * c.left));
    EXPECT_EQ(node_terms(t, 2), std::vector<double>(3, 4.0 * c.right));
    EXPECT_EQ(t.cat_lookups[1]->bin_values, (std::vector<double>{4.0, 8.0}));  // tables untouched
  }
}

TEST(SignConfidence, CountsOnlyTheFirstNRowsAndAgreesWithTheLeafCache) {
  VelloxModel m = default_model();
  m.task = "binary";
  m.sign_confidence_gamma = 1.0;
  const BinnedData bins = bins_from_columns({{0, 0, 1, 1, 0, 1}}, {2});
  const std::vector<double> g{1, 1, -1, -1, -1, 1};
  DecisionTree t = complete_tree(1);
  t.values = {1, 1, 1};
  // Counting four rows gives each leaf two rows of one sign, agreement 1, so nothing changes.
  sign_confidence_shrink(m, t, bins, g, 4);
  EXPECT_EQ(t.values, (std::vector<double>{1, 1, 1}));  // rows 4 and 5 are not counted
  DecisionTree walked = complete_tree(1), cached = complete_tree(1);
  walked.values = cached.values = {1, 1, 1};
  // Rows 1 and 4 carry NO_FEATURE and are found by the walk; the others name their leaf directly.
  const std::vector<uint32_t> cache{1, NO_FEATURE, 2, 2, NO_FEATURE, 2};
  sign_confidence_shrink(m, walked, bins, g, 6);
  sign_confidence_shrink(m, cached, bins, g, 6, cache);
  expect_same_tree(walked, cached);
  // With all six rows each leaf holds two signs against one, so both leaves take 1/3.
  EXPECT_EQ(walked.values, (std::vector<double>{1, 1.0 / 3, 1.0 / 3}));
}

TEST(NewtonCap, CapsEveryNodeByItsCurvatureWithTermsAndTable) {
  DecisionTree t = complete_tree(1);
  t.values = {2.0, -0.4, 2.0};
  t.node_h_sum = {3.0, 3.0, 3.0};
  add_terms(t, 2, 1, 1.0, 0);
  const DecisionTree before = t;
  for (const double cap : {0.0, -1.0}) {
    // A cap of 0 or below switches the step off.
    cap_newton_decrement(t, 1.0, cap);
    expect_same_tree(before, t);
  }
  cap_newton_decrement(t, 1.0, 1.0);  // limit 1 / sqrt(4) = 0.5
  // Values beyond the limit are cut to it, a factor of 0.25 from 2, while -0.4 lies inside and
  // stays. The same factor multiplies that node's term slots and table cells.
  EXPECT_EQ(t.values, (std::vector<double>{0.5, -0.4, 0.5}));
  EXPECT_EQ(node_terms(t, 0), std::vector<double>(4, 0.25));  // internal node too
  EXPECT_EQ(node_terms(t, 1), std::vector<double>(4, 1.0));
  EXPECT_EQ(node_terms(t, 2), std::vector<double>(4, 0.25));
  EXPECT_EQ(t.cat_lookups[0]->bin_values, (std::vector<double>{0.25, 0.5}));
  EXPECT_EQ(t.cat_lookups[0]->default_value, 0.25);
}

TEST(NewtonCap, MissingCurvatureCountsAsZeroAndTinyDenominatorsAreSkipped) {
  DecisionTree t = complete_tree(1);
  t.values = {2.0, 2.0, 2.0};
  t.node_h_sum = {0.0, -1.0};  // node 2 beyond the list: H = 0
  cap_newton_decrement(t, 1.0, 1.0);
  // Node 0 has H = 0 and limit 1, and node 2 beyond the list counts as H = 0 too. Node 1's lambda
  // + H is 0, so it is skipped and keeps its 2.
  EXPECT_EQ(t.values, (std::vector<double>{1.0, 2.0, 1.0}));
  t.node_h_sum.clear();
  t.values = {5.0, 5.0, 5.0};
  // An empty curvature list leaves every value as it was, unlike a short one.
  cap_newton_decrement(t, 1.0, 1.0);
  EXPECT_EQ(t.values, (std::vector<double>{5.0, 5.0, 5.0}));
}

// ---- lookup admission ----------------------------------------------------------

TEST(LookupAdmission, TheMarginGrowsWithTheTableSize) {
  struct Case {
    double with, without, base;
    uint64_t cells;
    bool keep;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.30, 0.31, 0.5, 100, true},      // margin about 6.2e-5
      {0.30, 0.30005, 0.5, 100, false},
      {0.30, 0.30007, 0.5, 100, true},
      {0.30, 0.30006, 0.5, 1, true},     // margin about 5.2e-5
      {0.30, 0.30006, 0.5, 100, false},
      {inf, 0.31, 0.5, 100, false},      // the tables break the loss
      {0.30, inf, 0.5, 100, true},       // nothing to compare with: they stay
      {0.0, 2e-7, 0.0, 1, true},         // base floored at 1e-6
  };
  // Tables stay when the loss with them beats the loss without by more than a margin that grows
  // with the cell count. A gain of 6e-5 passes with one cell and fails with 100.
  for (const Case& c : cases) {
    EXPECT_EQ(lookup_tables_admitted(c.with, c.without, c.base, c.cells), c.keep)
        << c.with << " " << c.without << " " << c.cells;
  }
}

// A stump on feature 0 whose right leaf has a table on categorical feature 1,
// and evaluation rows whose labels follow (or oppose) the table.
struct AdmissionCase {
  VelloxModel m = default_model();
  DecisionTree tree = complete_tree(1);
  EvalSet eval;
  std::vector<double> margins;
  // Row 0 falls in the left leaf with label 0, and the others follow the right leaf's table, sign
  // flipped for -1. Bins are stored feature by feature: all of f0, then all of f1.
  explicit AdmissionCase(double label_sign) {
    m.adaptive_leaf_experts = true;
    m.cat_lookup_smooth = 1.0;
    tree.values = {0.0, 0.0, 0.5};
    CatLookup tab;
    tab.feature = 1;
    tab.bin_values = {-1.0, 0.0, 2.0};
    tab.default_value = 0.5;
    tree.cat_lookups[2] = tab;
    const std::vector<uint16_t> f0{0, 1, 1, 1, 1, 1}, f1{0, 0, 1, 2, 0, 2};
    eval.n_eval_rows = 6;
    eval.bins = f0;
    eval.bins.insert(eval.bins.end(), f1.begin(), f1.end());
    for (size_t r = 0; r < 6; ++r) {
      eval.eval_y.push_back(f0[r] == 0 ? 0.0 : label_sign * tab.bin_values[f1[r]]);
    }
    margins.assign(6, 0.0);
  }
};

TEST(LookupAdmission, KeepsTablesThatLowerTheEvaluationLossAndEmptiesTheOthers) {
  AdmissionCase helps(1.0), hurts(-1.0);
  admit_cat_lookups(helps.m, helps.tree, &helps.eval, helps.margins, 1.0);
  EXPECT_TRUE(helps.tree.cat_lookups[2].has_value());
  admit_cat_lookups(hurts.m, hurts.tree, &hurts.eval, hurts.margins, 1.0);
  // A rejected table is emptied in place: the list keeps one slot per node and the leaf values do
  // not change.
  EXPECT_EQ(hurts.tree.cat_lookups.size(), 3u);
  EXPECT_FALSE(hurts.tree.cat_lookups[2].has_value());
  EXPECT_EQ(hurts.tree.values, (std::vector<double>{0.0, 0.0, 0.5}));
}

TEST(LookupAdmission, GatesLeaveTheTablesAlone) {
  // The case is taken by value, so each check works on its own copy of the tree.
  const auto check = [](AdmissionCase c, const EvalSet* eval, std::span<const double> margins,
                        const char* what) {
    admit_cat_lookups(c.m, c.tree, eval, margins, 1.0);
    EXPECT_TRUE(c.tree.cat_lookups[2].has_value()) << what;
  };
  AdmissionCase off(-1.0);
  off.m.adaptive_leaf_experts = false;
  check(off, &off.eval, off.margins, "adaptive_leaf_experts off");
  AdmissionCase unsmoothed(-1.0);
  unsmoothed.m.cat_lookup_smooth = 0.0;
  check(unsmoothed, &unsmoothed.eval, unsmoothed.margins, "cat_lookup_smooth 0");
  AdmissionCase no_eval(-1.0);
  check(no_eval, nullptr, no_eval.margins, "no evaluation set");
  AdmissionCase short_margins(-1.0);
  check(short_margins, &short_margins.eval, std::span<const double>(short_margins.margins).first(5),
        "margins shorter than the rows");
  AdmissionCase empty_table(-1.0);
  // A table with no cells is kept rather than judged.
  empty_table.tree.cat_lookups[2]->bin_values.clear();
  admit_cat_lookups(empty_table.m, empty_table.tree, &empty_table.eval, empty_table.margins, 1.0);
  EXPECT_TRUE(empty_table.tree.cat_lookups[2].has_value()) << "no cells";
}

TEST(ShrinkNewTree, DefaultOptionsLeaveTheTreeBitwiseAsItWas) {
  // Twelve trees would meet the empirical-Bayes minimum, but `off` turns leaf_eb off, so every
  // step runs at its default.
  const VelloxModel m = model_with_trees(std::vector<std::vector<double>>(12, {0.1, 0.2, 0.3}));
  VelloxModel off = m;
  off.leaf_eb = false;
  const RowSet s({{-1, 1}, {2, -2}}, 1.0, 2);
  DecisionTree t = complete_tree(1);
  t.values = {0.7, -3.0, 5.0};
  t.node_h_sum = {1.0, 0.5, 0.5};
  add_terms(t, 2, 1, 0.3, 2);
  const DecisionTree before = t;
  EnsembleValueStats stats;
  shrink_new_tree(off, t, {&s.bins, s.g, {}, &stats, nullptr, {}, 0.3});
  expect_same_tree(before, t);
  EXPECT_EQ(node_terms(t, 2), node_terms(before, 2));
  // No tree was counted into the running sums.
  EXPECT_EQ(stats.trees_counted, 0u);
}

// ---- the steps inside finish_new_tree ----------------------------------------------

// Binary leave-one-out margins follow the factor a shrinkage step gave each
// leaf; regression margins take the shrunk tree plainly.
TEST(FinishNewTree, ShrinkageReachesTheLeaveOneOutMargins) {
  const std::vector<double> g{-0.5, -0.3, 0.2, 0.4, 0.45, -0.1}, h(6, 0.25);
  BinnedData bins = bins_from_columns({{0, 1, 1, 2, 3, 3}}, {4});
  for (const char* task : {"binary", "regression"}) {
    VelloxModel m = default_model();
    m.task = task;
    m.leaf_sibling_smooth = 0.5;
    DecisionTree tree = complete_tree(1);
    // With split bin 1, bins 0-1 go left and 2-3 go right, so rows 0-2 fill leaf 1 and rows 3-5
    // fill leaf 2.
    tree.split_bins[0] = 1;
    double G[2] = {0, 0}, H[2] = {0, 0};
    for (size_t i = 0; i < 6; ++i) {
      G[i < 3 ? 0 : 1] += g[i];
      H[i < 3 ? 0 : 1] += h[i];
    }
    // For leaf 1, G = -0.6 and H = 0.75, so its value is 0.6 / 1.75.
    tree.values = {0.0, -G[0] / (1 + H[0]), -G[1] / (1 + H[1])};
    const std::vector<double> grown = tree.values;
    std::vector<double> margins(6, 0.0), labels(6, 0.0);
    const std::vector<uint32_t> rows = all_rows(6);
    ProducedTree produced;
    produced.tree = tree;
    produced.rows.grower = rows;
    produced.sampled = rows;
    NewTreeContext c;
    c.model = &m;
    c.bins = &bins;
    c.train_margins = margins;
    c.grad = g;
    c.hess = h;
    // Admission is on only for regression, which selects the plain margin form below.
    c.admission = std::string(task) != "binary";
    c.n_rounds = 1;
    c.labels = labels;
    finish_new_tree(c, std::move(produced));
    const std::vector<double>& v = m.trees.at(0).values;
    // Sibling smoothing at 0.5 moves leaf 1 a quarter of the way to leaf 2.
    EXPECT_EQ(v[1], grown[1] + 0.25 * (grown[2] - grown[1]));
    const double w = m.learning_rate;
    for (size_t i = 0; i < 6; ++i) {
      const size_t leaf = i < 3 ? 1 : 2;
      // Row i's own g and h leave its leaf's sums. For row 0 this gives -(-0.6 + 0.5) / (1 + 0.75
      // - 0.25) = 1/15.
      const double loo = -(G[leaf - 1] - g[i]) / (1 + H[leaf - 1] - h[i]);
      // Binary margins scale that leave-one-out value by the ratio the leaf was shrunk by, then by
      // the learning rate.
      const double want = c.admission ? w * v[leaf] : w * (loo * (v[leaf] / grown[leaf]));
      EXPECT_DOUBLE_EQ(margins[i], want) << task << " row " << i;
    }
  }
}

}  // namespace
}  // namespace vellox
