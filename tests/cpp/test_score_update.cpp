/*
 * Tests the routines that add a tree's scaled output to a score vector. Three binned paths, one of
 * which reads a per-row leaf cache, are checked bit for bit against the single-row walker. Further
 * cases cover a cache of the wrong length or with out-of-range leaves, splits on the current
 * score, leave-one-out outputs, rewriting splits into score splits, and results on one and eight
 * threads.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tree/score_update.h"
#include "tree/walk_binned.h"
#include "tree_fixtures.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using testing::make_bins;
using testing::numeric_split;
using testing::stump;

struct Fixture {
  BinnedData d;
  std::vector<DecisionTree> trees;
};

// Six numeric columns with 32 even edges each and four random trees; tree 1 also gets a ramp on
// feature 2 with slope 0.01 at every node, so the ramp path is exercised too.
Fixture random_fixture(size_t n_rows, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const size_t n_cols = 6;
  Fixture f;
  f.d = make_bins(testing::even_edges(n_cols, 32), {}, testing::random_rows(rng, n_rows, n_cols),
                  n_rows);
  for (int k = 0; k < 4; ++k) f.trees.push_back(testing::random_tree(rng, n_cols, 32, 5));
  f.trees[1].ramp_features.assign(f.trees[1].n_nodes(), 2);
  f.trees[1].ramp_slopes.assign(f.trees[1].n_nodes(), 0.01);
  return f;
}

TEST(ScoreUpdate, BinnedUpdatesMatchTheWalkers) {
  // Row counts on both sides of 4096; the count doubles as the seed.
  for (const size_t n : {100u, 4095u, 4096u, 20000u}) {
    const Fixture f = random_fixture(n, n);
    for (const DecisionTree& t : f.trees) {
      std::vector<double> scores(n, 0.5), by_bins(n, 0.5), by_cache(n, 0.5);
      predict_binned_parallel(t, f.d, scores, 0.3);
      predict_bins_parallel(t, f.d.bin_indices, n, by_bins, f.d.cll_hash_bins, 0.3);
      std::vector<uint32_t> cache(n);
      // Every seventh row gets NO_FEATURE instead of a leaf; the checks below still expect the
      // walked result for those rows.
      for (size_t i = 0; i < n; ++i) cache[i] = i % 7 == 0 ? NO_FEATURE : leaf_index_binned(t, f.d, i);
      predict_by_leaf_index_parallel(t, f.d, cache, by_cache, 0.3);
      for (size_t i = 0; i < n; ++i) {
        const double want = 0.5 + 0.3 * predict_value_binned(t, f.d, i);
        // Exact equality: every path must give 0.5 + 0.3 * leaf value with the same rounding.
        ASSERT_EQ(scores[i], want) << n << " " << i;
        ASSERT_EQ(by_bins[i], want);
        ASSERT_EQ(by_cache[i], want);
      }
    }
  }
}

TEST(ScoreUpdate, LeafCacheOfWrongLengthFallsBackToTheWalk) {
  const Fixture f = random_fixture(500, 3);
  const DecisionTree& t = f.trees[0];
  std::vector<double> scores(500, 0.0), want(500, 0.0);
  // A cache one entry short is ignored, so the result equals the plain binned update; leaf 100000
  // with a valid length throws instead.
  const std::vector<uint32_t> bogus(499, 1);
  predict_by_leaf_index_parallel(t, f.d, bogus, scores, 1.0);
  predict_binned_parallel(t, f.d, want, 1.0);
  EXPECT_EQ(scores, want);
  const std::vector<uint32_t> out_of_range(500, 100000);
  EXPECT_THROW(predict_by_leaf_index_parallel(t, f.d, out_of_range, scores, 1.0), InternalError);
}

TEST(ScoreUpdate, ScoredUpdateSeesTheScoreBeforeTheTree) {
  DecisionTree t = stump(numeric_split(0, 0), -1.0, 1.0);
  // The root compares each row's current score with 0: scores -0.5 and 0.0 take the left leaf (-1)
  // and 0.5 the right leaf (+1), scaled by 2.0, giving -2.5, -2.0 and 2.5.
  t.split_features[0] = SCORE_FEATURE;
  t.oblique_thresholds[0] = 0.0f;
  const std::vector<uint16_t> bins(3, 0);
  std::vector<double> scores{-0.5, 0.0, 0.5};
  predict_bins_scored_parallel(t, bins, 3, scores, {}, 2.0);
  EXPECT_EQ(scores, (std::vector<double>{-2.5, -2.0, 2.5}));
}

TEST(ScoreUpdate, LeaveOneOutRemovesTheRowsOwnGradient) {
  // Rows 0..2 reach the left leaf, row 3 the right one.
  const BinnedData d = make_bins({{1, 2, 3, 4}}, {false}, {1, 2, 2, 4}, 4);
  const DecisionTree t = stump(numeric_split(0, 1), 10.0, 20.0);
  const std::vector<double> g{1, 2, 4, 8}, h{1, 1, 1, 1};
  const std::vector<uint32_t> subset{0, 1, 3};
  std::vector<double> scores(4, 0.0);
  // Row 0 leaves G = 2 and row 1 leaves G = 1, each divided by 2; row 2 keeps leaf value 10 and
  // row 3 keeps 20.
  leave_one_out_outputs(t, d, scores, g, h, 1.0, 1.0, 0.0, subset);
  // Left: G = 3, H = 2, N = 2. Row 2 is outside the subset, row 3 alone in its leaf.
  EXPECT_EQ(scores, (std::vector<double>{-(3.0 - 1.0) / 2.0, -(3.0 - 2.0) / 2.0, 10.0, 20.0}));
  std::vector<double> shrunk(4, 0.0);
  // Row 0's leave-one-out value of -1 is weighted by 1/3 and then scaled by 2.0; row 2, outside
  // the subset, gets 2.0 * 10.
  leave_one_out_outputs(t, d, shrunk, g, h, 2.0, 1.0, 2.0, subset);
  EXPECT_EQ(shrunk[0], 2.0 * ((1.0 / 3.0) * -1.0));
  EXPECT_EQ(shrunk[2], 20.0);
  // A subset entry past the row count (9 of 4 rows) throws.
  const std::vector<uint32_t> bad{9};
  EXPECT_THROW(leave_one_out_outputs(t, d, scores, g, h, 1.0, 1.0, 0.0, bad), InternalError);
}

TEST(ScoreUpdate, MarkScoreSplits) {
  TreeBuilder b = tree_builder_with_capacity(8);
  add_node(b);
  apply_split_to_node(b, 0, numeric_split(4, 1), 0.0);
  apply_split_to_node(b, 1, numeric_split(4, 9), 0.0);   // bin beyond the table
  apply_split_to_node(b, 2, testing::cat_split(4, {1}), 0.0);  // categorical: kept
  DecisionTree t = tree_from_builder(std::move(b));
  const std::vector<double> table{0.1, 0.7, 1.3};
  // No split uses feature 3, so nothing changes and the call reports false.
  EXPECT_FALSE(mark_score_splits(t, 3, table));
  EXPECT_TRUE(mark_score_splits(t, 4, table));
  EXPECT_EQ(t.split_features[0], SCORE_FEATURE);
  // Node 0 split on bin 1 of feature 4, so it takes table[1] as its score threshold.
  EXPECT_EQ(t.oblique_thresholds[0], 0.7f);
  EXPECT_EQ(t.split_features[1], 4u);
  EXPECT_EQ(t.split_features[2], 4u);
}

// Four trees applied in turn must give exactly the same scores on one worker and on eight.
TEST(ScoreUpdate, SameResultOnOneAndEightThreads) {
  const size_t n = 100000;
  const Fixture f = random_fixture(n, 5);
  const auto run = [&](size_t threads) {
    WorkerPool pool(threads);
    return pool.run([&] {
      std::vector<double> s(n, 0.0);
      for (const DecisionTree& t : f.trees) predict_binned_parallel(t, f.d, s, 0.1);
      return s;
    });
  };
  EXPECT_EQ(run(1), run(8));
}

}  // namespace
}  // namespace vellox
