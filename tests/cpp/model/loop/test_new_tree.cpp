// Post-growth leaf factors: leave-one-out and fold margins follow what
// post-processing did to each leaf after growth.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "model/fit_fixture.h"
#include "model/loop/new_tree.h"
#include "model/post/post_training.h"
#include "tree/walk/score_update.h"
#include "tree_fixtures.h"

namespace vellox {
namespace {

using vellox::testing::make_bins;
using vellox::testing::numeric_split;
using vellox::testing::stump;

TEST(PostGrowthRatios, OnePerNodeOrNoneWhenNothingChanged) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(post_growth_ratios(std::vector<double>{0.5, -1.0, 0.0},
                                 std::vector<double>{0.5, -1.0, 0.0}).empty());
  // v0 = 0 and a non-finite ratio give NaN: those leaves' rows take the plain update.
  const std::vector<double> r = post_growth_ratios(std::vector<double>{0.25, -0.5, 3.0, inf},
                                                   std::vector<double>{0.5, -1.0, 0.0, 2.0});
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], 0.5);
  EXPECT_EQ(r[1], 0.5);
  EXPECT_TRUE(std::isnan(r[2]));
  EXPECT_TRUE(std::isnan(r[3]));
}

TEST(PostGrowthRatios, LeaveOneOutValuesFollowTheirLeaf) {
  // Rows 0..2 reach the left leaf, row 3 the right one; the left leaf was
  // halved after growth.
  const BinnedData d = make_bins({{1, 2, 3, 4}}, {false}, {1, 2, 2, 4}, 4);
  const DecisionTree t = stump(numeric_split(0, 1), 5.0, 20.0);
  const std::vector<double> g{1, 2, 4, 8}, h{1, 1, 1, 1};
  const std::vector<uint32_t> subset{0, 1, 2, 3};
  const std::vector<double> ratio{1.0, 0.5, 1.0};
  std::vector<double> scores(4, 0.0), plain(4, 0.0);
  leave_one_out_outputs(t, d, scores, g, h, 1.0, 1.0, 0.0, subset, {}, ratio);
  leave_one_out_outputs(t, d, plain, g, h, 1.0, 1.0, 0.0, subset);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(scores[i], plain[i] * 0.5) << i;
  EXPECT_EQ(scores[3], 20.0);  // alone in its leaf: the leaf's own value
}

// Sequential honest out-of-bag trees grow on their row sample and estimate
// on the rest; refinement must leave each tree's sample out of its refit.
TEST(NewTree, SequentialHonestOutOfBagTreesKeepTheirSampleForRefinement) {
  constexpr uint64_t n = 300, cols = 3;
  std::mt19937_64 rng(5);
  const std::vector<double> x = testing::random_rows(rng, n, cols);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<double> y(n);
  for (uint64_t r = 0; r < n; ++r) {
    y[r] = (std::isnan(x[r * cols]) ? 50.0 : x[r * cols]) / 25.0 + noise(rng);
  }
  const auto fit = [&](uint64_t n_refine) {
    VelloxModel m;
    m.honest = true;
    m.honest_fraction = 0.0;
    m.subsample_rate = 0.5;
    m.max_depth = 3;
    m.seed = 4;
    m.n_refine = n_refine;
    run_fit(m, x, n, cols, y, 6);
    return m;
  };
  const VelloxModel refined = fit(1);
  ASSERT_EQ(refined.tree_in_sample.size(), refined.trees.size());
  for (size_t t = 0; t < refined.tree_in_sample.size(); ++t) {
    const std::vector<uint64_t>& bits = refined.tree_in_sample[t];
    ASSERT_EQ(bits.size(), (n + 63) / 64);
    uint64_t set = 0;
    for (const uint64_t word : bits) set += static_cast<uint64_t>(std::popcount(word));
    EXPECT_EQ(set, n / 2) << "tree " << t << ": floor(0.5 n) sampled rows";
    EXPECT_EQ(bits.back() >> (n % 64), 0u) << "no bit past the last row";
    if (t > 0) {
      EXPECT_NE(bits, refined.tree_in_sample[t - 1]) << "a fresh sample per tree";
    }
  }

  // Without refinement nothing is kept, and the same trees grow. Refining
  // them with the recorded samples gives the fit's refined trees; refining
  // them on every row does not.
  const VelloxModel grown = fit(0);
  EXPECT_TRUE(grown.tree_in_sample.empty());
  ASSERT_EQ(grown.trees.size(), refined.trees.size());
  PostTrainingInputs in;
  in.y = y;
  in.n_rows = n;
  VelloxModel skipping = grown, every_row = grown;
  skipping.n_refine = every_row.n_refine = 1;
  skipping.tree_in_sample = refined.tree_in_sample;
  refine_phase(skipping, *grown.binned, in);
  refine_phase(every_row, *grown.binned, in);
  bool differs = false;
  for (size_t t = 0; t < refined.trees.size(); ++t) {
    EXPECT_EQ(skipping.trees[t].split_features, refined.trees[t].split_features) << t;
    EXPECT_EQ(skipping.trees[t].values, refined.trees[t].values) << t;
    differs = differs || every_row.trees[t].values != refined.trees[t].values;
  }
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace vellox
