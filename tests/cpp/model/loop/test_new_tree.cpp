// Post-growth leaf factors: leave-one-out and fold margins follow what
// post-processing did to each leaf after growth.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/loop/new_tree.h"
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

}  // namespace
}  // namespace vellox
