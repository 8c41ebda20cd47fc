/*
 * Tests the automatic interaction search. It covers the budgets for pairs and probe trees, the
 * code that fuses two categorical values, and the ranking of feature pairs by how often they split
 * as parent and child in probe trees. It also checks the order of equal scores and the merge of
 * screened and probe-ranked pairs. The end-to-end tests call run_interaction_probe inside a
 * WorkerPool on synthetic data, where the label depends on the product of columns 0 and 1 and on
 * whether the two categorical columns match. They then check which pairs the model records and
 * which columns are appended to the binned data, with the same edges stored in the model.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "model/fit/eval_set_build.h"
#include "model/fit/interaction_probe.h"
#include "model/params.h"
#include "tree/bins/binning.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A hand-built tree from (feature, left, right) per node; NO_FEATURE = leaf.
DecisionTree tree_of(std::vector<std::array<uint32_t, 3>> nodes) {
  DecisionTree t;
  // Each node becomes one entry in three parallel arrays, so a node's children are indices into
  // those same arrays.
  for (const auto& [f, l, r] : nodes) {
    t.split_features.push_back(f);
    t.left_children.push_back(l);
    t.right_children.push_back(r);
  }
  return t;
}

// Short alias so the leaf rows in the tree tables line up.
constexpr uint32_t L = NO_FEATURE;

TEST(InteractionProbe, BudgetsAndTreeCounts) {
  // A budget of 0 falls back to 10 pairs, and other values pass through.
  EXPECT_EQ(interaction_pair_budget(0), 10u);
  EXPECT_EQ(interaction_pair_budget(3), 3u);
  // Fewer rows give more probe trees here: 6 at 6000 rows and 15 at 4999, with the same 100. A
  // second argument of 0 gives none.
  EXPECT_EQ(interaction_probe_tree_count(6000, 100), 6u);
  EXPECT_EQ(interaction_probe_tree_count(4999, 100), 15u);
  EXPECT_EQ(interaction_probe_tree_count(4999, 0), 0u);
}

TEST(InteractionProbe, CategoricalCodesSaturateAndWrap) {
  EXPECT_EQ(categorical_interaction_code(2.7, -1.2), 25.0);
  // A NaN input gives a NaN code.
  EXPECT_TRUE(std::isnan(categorical_interaction_code(kNaN, 1.0)));
  // Huge magnitudes of opposite sign still give a code inside 0..255.
  const double big = categorical_interaction_code(1e300, -1e300);
  EXPECT_GE(big, 0.0);
  EXPECT_LE(big, 255.0);
}

TEST(InteractionProbe, RankingWeighsParentChildPairsBySplitCounts) {
  // Pair (1, 2) is seen 3 times as parent and child; C[1] = 4, C[2] = 9 in all.
  std::vector<DecisionTree> trees;
  trees.push_back(tree_of({{1, 1, 2}, {2, 3, 4}, {2, 5, 6}, {L, 0, 0}, {L, 0, 0}, {L, 0, 0}, {L, 0, 0}}));
  trees.push_back(tree_of({{2, 1, 2}, {1, 3, 4}, {L, 0, 0}, {L, 0, 0}, {L, 0, 0}}));
  trees.push_back(tree_of({{1, 1, 2}, {L, 0, 0}, {L, 0, 0}}));
  trees.push_back(tree_of({{1, 1, 2}, {L, 0, 0}, {L, 0, 0}}));
  for (int i = 0; i < 6; ++i) trees.push_back(tree_of({{2, 1, 2}, {L, 0, 0}, {L, 0, 0}}));
  // Features 0 and 3 pair twice (under a root on 0: its left child 3).
  trees.push_back(tree_of({{0, 1, 2}, {3, 3, 4}, {0, 5, 6}, {L, 0, 0}, {L, 0, 0}, {L, 0, 0}, {L, 0, 0}}));
  trees.push_back(tree_of({{3, 1, 2}, {L, 0, 0}, {L, 0, 0}}));
  // A node splitting on a feature beyond the raw columns pairs with nobody.
  trees.push_back(tree_of({{9, 1, 2}, {0, 3, 4}, {L, 0, 0}, {L, 0, 0}, {L, 0, 0}}));

  const std::vector<bool> all(5, true);
  // Only two pairs come back, best first. The candidate mask and the raw column count of 5 decide
  // which features may appear.
  const std::vector<ScoredPair> ranked = rank_probe_pairs(trees, 5, all);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].a, 1u);
  EXPECT_EQ(ranked[0].b, 2u);
  EXPECT_EQ(ranked[0].score, 18.0);
  EXPECT_EQ(ranked[1].a, 0u);
  EXPECT_EQ(ranked[1].b, 3u);
  // The candidate set filters pairs.
  std::vector<bool> some(5, false);
  some[0] = some[3] = true;
  // Masking all but features 0 and 3 leaves only their pair.
  EXPECT_EQ(rank_probe_pairs(trees, 5, some).size(), 1u);
}

TEST(InteractionProbe, EqualScoresOrderByFirstThenSecondIndex) {
  std::vector<ScoredPair> pairs = {{2, 5, 1.0}, {1, 7, 1.0}, {1, 3, 1.0}, {0, 9, 2.0}};
  // Higher scores come first. Ties go to the smaller first index, then the smaller second index.
  sort_scored_pairs(pairs);
  EXPECT_EQ(pairs[0].a, 0u);
  EXPECT_EQ((std::pair(pairs[1].a, pairs[1].b)), (std::pair<uint64_t, uint64_t>(1, 3)));
  EXPECT_EQ((std::pair(pairs[2].a, pairs[2].b)), (std::pair<uint64_t, uint64_t>(1, 7)));
  EXPECT_EQ(pairs[3].a, 2u);
}

TEST(InteractionProbe, SelectionTakesFewScreenedPairsAndNoneTwice) {
  // Pair (0, 1) is in both lists, so the result must hold it only once.
  const std::vector<ScoredPair> screened = {{0, 1, 3.0}, {2, 3, 2.0}, {4, 5, 1.0}};
  const std::vector<ScoredPair> probe = {{0, 1, 9.0}, {6, 7, 8.0}, {2, 3, 7.0}, {8, 9, 6.0}};
  // M = 3: one screened pair, then the probe ranking without (0, 1) again.
  EXPECT_EQ(select_numeric_pairs(screened, probe, 3),
            (std::vector<U64Pair>{{0, 1}, {6, 7}, {2, 3}}));
  // M = 4: two screened pairs.
  EXPECT_EQ(select_numeric_pairs(screened, probe, 4),
            (std::vector<U64Pair>{{0, 1}, {2, 3}, {6, 7}, {8, 9}}));
}

TEST(InteractionProbe, ScreenCorrelationNeedsEightFiniteRows) {
  std::vector<double> u = {1, 2, 3, 4, 5, 6, 7}, v = {2, 4, 6, 8, 10, 12, 14};
  // Seven points, though perfectly correlated, are below the minimum and score 0.
  EXPECT_EQ(screen_correlation(u, v), 0.0);
  u.push_back(8);
  v.push_back(16);
  EXPECT_NEAR(screen_correlation(u, v), 1.0, 1e-12);
  // The row with a NaN is dropped, so its 1e9 partner does not disturb the correlation.
  u.push_back(kNaN);
  v.push_back(1e9);
  EXPECT_NEAR(screen_correlation(u, v), 1.0, 1e-12);
  // A column with no variance is reported as 0.
  EXPECT_EQ(screen_correlation(std::vector<double>(9, 1.0), u), 0.0);  // constant column
}

// Row-major feature matrix with n rows and cols columns, plus one label per row.
struct ProbeData {
  std::vector<double> x, y;
  uint64_t n = 0, cols = 0;
};

// y = x0 * x1 plus small noise; columns 2.. are noise, the last two
// categorical codes 0..4.
ProbeData product_rows(uint64_t n, uint64_t numeric, bool binary) {
  // A fixed seed keeps the data, and so the chosen pairs, the same on every run.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  ProbeData d;
  d.n = n;
  d.cols = numeric + 2;
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t c = 0; c < numeric; ++c) d.x.push_back(u(rng));
    d.x.push_back(static_cast<double>(rng() % 5));
    d.x.push_back(static_cast<double>(rng() % 5));
    // Row r starts at r * cols in the row-major buffer, and the two categorical codes are its last
    // two entries.
    const double* row = &d.x[r * d.cols];
    const double cat = row[numeric] == row[numeric + 1] ? 1.0 : 0.0;
    const double f = 3.0 * row[0] * row[1] + cat + 0.05 * u(rng);
    // For binary, the product-plus-match signal is thresholded at 0.3 into a 0/1 label.
    d.y.push_back(binary ? (f > 0.3 ? 1.0 : 0.0) : f);
  }
  return d;
}

// Marks the last two columns as categorical to match product_rows, so cols must be at least 2.
VelloxModel probe_model(const std::string& task, uint64_t cols) {
  VelloxModel m;
  normalise_parameters(m);
  m.task = task;
  m.cat_features.assign(cols, false);
  m.cat_features[cols - 1] = m.cat_features[cols - 2] = true;
  return m;
}

TEST(InteractionProbe, ScreenAloneFindsTheProductWithoutProbeTrees) {
  const ProbeData d = product_rows(400, 4, false);
  VelloxModel m = probe_model("regression", d.cols);
  m.auto_interactions = true;
  m.max_interaction_features = 1;
  // Raw columns are binned first, and the probe may append its interaction columns to this
  // BinnedData.
  BinnedData bins = binned_data_from_columns(d.x, d.n, d.cols, 32, m.cat_features, 32);
  WorkerPool pool(2);
  // run_interaction_probe runs within pool.run on the two-worker pool.
  pool.run([&] { run_interaction_probe(m, bins, d.x, d.y, d.n, d.cols, 0, 32); });
  EXPECT_EQ(m.numeric_interaction_pairs, (std::vector<U64Pair>{{0, 1}}));
  // The one accepted pair adds exactly one binned column, and the model stores the same edges as
  // that column.
  EXPECT_EQ(bins.n_features, d.cols + 1);
  EXPECT_EQ(m.numeric_interaction_edges.size(), 1u);
  EXPECT_EQ(m.numeric_interaction_edges[0], bins.bin_edges.back());
  // "regression" never builds categorical pairs.
  EXPECT_TRUE(m.categorical_interaction_pairs.empty());
}

TEST(InteractionProbe, ManyNumericCandidatesSkipTheScreen) {
  // With 129 numeric columns the screen is skipped; no pair is found here and no column is
  // appended.
  const ProbeData d = product_rows(200, 129, false);
  VelloxModel m = probe_model("regression", d.cols);
  m.auto_interactions = true;
  BinnedData bins = binned_data_from_columns(d.x, d.n, d.cols, 32, m.cat_features, 32);
  WorkerPool pool(2);
  pool.run([&] { run_interaction_probe(m, bins, d.x, d.y, d.n, d.cols, 0, 32); });
  EXPECT_TRUE(m.numeric_interaction_pairs.empty());
  EXPECT_EQ(bins.n_features, d.cols);
}

TEST(InteractionProbe, CategoricalCodesAppendAsCategoricalColumns) {
  // Binary labels with both categorical columns; 10 is passed where the other end-to-end tests
  // pass 0.
  const ProbeData d = product_rows(600, 3, true);
  VelloxModel m = probe_model("binary", d.cols);
  m.auto_cat_interactions = true;
  m.max_interaction_features = 20;
  BinnedData bins = binned_data_from_columns(d.x, d.n, d.cols, 32, m.cat_features, 32);
  // Records the size of cll_is_categorical, because appending a categorical interaction must not
  // grow it.
  const size_t keyed = bins.cll_is_categorical.size();
  WorkerPool pool(2);
  pool.run([&] { run_interaction_probe(m, bins, d.x, d.y, d.n, d.cols, 10, 32); });
  // Columns 3 and 4 are the categorical pair, since product_rows puts them after the three numeric
  // columns.
  ASSERT_EQ(m.categorical_interaction_pairs, (std::vector<U64Pair>{{3, 4}}));
  ASSERT_EQ(bins.n_features, d.cols + 1);
  EXPECT_TRUE(bins.is_categorical.back());
  EXPECT_EQ(bins.cll_is_categorical.size(), keyed);
  // Edges are the distinct codes, bins their positions.
  const std::vector<double>& edges = bins.bin_edges.back();
  EXPECT_EQ(m.categorical_interaction_edges[0], edges);
  for (uint64_t r = 0; r < d.n; ++r) {
    const double code = categorical_interaction_code(d.x[r * d.cols + 3], d.x[r * d.cols + 4]);
    // Bin indices are column-major, so appended column d.cols starts at d.cols * n. Each row's bin
    // must point back to its own code in the edge list.
    const uint16_t b = bins.bin_indices[d.cols * d.n + r];
    ASSERT_LT(b, edges.size());
    ASSERT_EQ(edges[b], code);
  }
}

}  // namespace
}  // namespace vellox
