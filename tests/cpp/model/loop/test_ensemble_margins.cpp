/*
 * Checks both ensemble margin routines against a row-by-row replay. Each row starts from its start
 * margin, or from base_score when none is given, and adds every tree's output times
 * tree_prediction_factor in tree order. Trees that split on the running score are walked with the
 * margin from the trees before them, so the order of additions matters. Binned margins must match
 * exactly at one and four workers, and raw margins must match for both hard and soft walks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "model/loop/ensemble_margins.h"
#include "model/predict/predict_context.h"
#include "tree/walk/walk_binned.h"
#include "tree/walk/walk_raw.h"
#include "tree_fixtures.h"
#include "util/parallel.h"

namespace vellox {
namespace {

// Random plain trees, one with a categorical node, and a tree whose root
// splits on the running score (left while the score so far is at most 0.3).
struct Ensemble {
  // Row-major, three columns per row; the third holds category codes r % 4.
  std::vector<double> x;
  BinnedData bins;
  VelloxModel m;
  uint64_t n = 0;
};

// The fixed seed 17 fixes the rows and trees for a given n.
Ensemble ensemble(uint64_t n) {
  std::mt19937_64 rng(17);
  Ensemble e;
  e.n = n;
  e.x = testing::random_rows(rng, n, 3);
  for (uint64_t r = 0; r < n; ++r) e.x[r * 3 + 2] = static_cast<double>(r % 4);
  e.bins = testing::make_bins({testing::even_edges(2, 10)[0], testing::even_edges(2, 10)[1],
                               {0.0, 1.0, 2.0, 3.0}},
                              {false, false, true}, e.x, n);
  e.m.learning_rate = 0.3;
  e.m.base_score = 0.2;
  // These weights cover only the first two trees. Tree 1 predicts with 0.5 × 0.3, and trees past
  // the list use the learning rate 0.3 alone.
  e.m.dart_tree_weights = {1.0, 0.5};
  for (int i = 0; i < 3; ++i) e.m.trees.push_back(testing::random_tree(rng, 2, 10, 3));
  e.m.trees.push_back(testing::stump(testing::cat_split(2, {0b0101}), -0.25, 0.75));
  DecisionTree scored = testing::stump(testing::numeric_split(0, 3), 1.0, -1.0);
  // SCORE_FEATURE makes splits_on_score true for this tree, so its walk reads the margin
  // accumulated from the trees before it.
  scored.split_features[0] = SCORE_FEATURE;
  scored.oblique_thresholds = {0.3f, 0.0f, 0.0f};
  e.m.trees.push_back(scored);
  return e;
}

TEST(EnsembleMargins, BinnedMarginsAddTreesAsPredictionDoes) {
  const Ensemble e = ensemble(3000);
  std::vector<double> start(e.n);
  for (uint64_t r = 0; r < e.n; ++r) start[r] = 0.001 * static_cast<double>(r % 13);
  std::vector<double> expected(e.n);
  for (uint64_t r = 0; r < e.n; ++r) {
    double acc = start[r];
    for (size_t t = 0; t < e.m.trees.size(); ++t) {
      const DecisionTree& tree = e.m.trees[t];
      // acc holds the margin from the earlier trees only, which the score split compares with 0.3.
      const double o = splits_on_score(tree)
                           ? predict_value_bins_scored(tree, e.bins.bin_indices, e.n, r,
                                                       e.bins.cll_hash_bins, acc)
                           : predict_value_binned(tree, e.bins, r);
      acc = acc + o * tree_prediction_factor(e.m, t);
    }
    expected[r] = acc;
  }
  // Exact equality at 1 and 4 workers requires that spreading rows over workers leaves each row's
  // sum unchanged.
  for (const size_t threads : {1u, 4u}) {
    WorkerPool pool(threads);
    const std::vector<double> got = pool.run(
        [&] { return binned_ensemble_margins(e.m, e.bins, e.n, std::span<const double>(start)); });
    EXPECT_EQ(got, expected) << threads;
  }
  // Without start margins every row starts at base_score.
  const std::vector<double> from_base = binned_ensemble_margins(e.m, e.bins, e.n, std::nullopt);
  std::vector<double> zero(e.n, e.m.base_score);
  // A start vector filled with base_score must give the same margins as passing no start.
  EXPECT_EQ(from_base, binned_ensemble_margins(e.m, e.bins, e.n, std::span<const double>(zero)));
  EXPECT_EQ(tree_prediction_factor(e.m, 1), 0.5 * 0.3);
  EXPECT_EQ(tree_prediction_factor(e.m, 4), 0.3) << "beyond the weight list";
}

TEST(EnsembleMargins, RawMarginsWalkHardSoftOrScored) {
  const Ensemble e = ensemble(500);
  const std::vector<double> widths = soft_scales_for(e.bins, 3);
  // Bandwidth 0 uses hard walks and 0.6 uses soft walks with widths from soft_scales_for.
  // Score-splitting trees take the scored raw walk in both cases.
  for (const double bandwidth : {0.0, 0.6}) {
    const std::vector<double> got =
        raw_ensemble_margins(e.m, e.bins, e.x, e.n, 3, std::nullopt, widths, bandwidth);
    for (uint64_t r = 0; r < e.n; ++r) {
      const std::span<const double> row(&e.x[r * 3], 3);
      double acc = e.m.base_score;
      for (size_t t = 0; t < e.m.trees.size(); ++t) {
        const DecisionTree& tree = e.m.trees[t];
        const double o = splits_on_score(tree) ? predict_raw_scored(tree, e.bins, row, acc)
                         : bandwidth > 0.0     ? predict_soft(tree, e.bins, row, widths, bandwidth)
                                               : predict_raw(tree, e.bins, row);
        acc = acc + o * tree_prediction_factor(e.m, t);
      }
      ASSERT_EQ(got[r], acc) << bandwidth << " row " << r;
    }
  }
}

}  // namespace
}  // namespace vellox
