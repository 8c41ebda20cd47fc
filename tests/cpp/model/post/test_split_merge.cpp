#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/post/split_merge.h"
#include "tree/tree_builder.h"
#include "tree_fixtures.h"

namespace vellox {
namespace {

using testing::numeric_split;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A stump (leaves 1 and 2) with the given values and hessian masses.
DecisionTree weighted_stump(double v_left, double v_right, double h_left, double h_right) {
  DecisionTree t = testing::stump(numeric_split(0, 3), v_left, v_right, 5, 7);
  t.node_h_sum = {h_left + h_right, h_left, h_right};
  return t;
}

// Depth two: root 0 splits into 1 and 2, node 1 into leaves 3 and 4, node 2
// into leaves 5 and 6; every node has hessian mass 1.
DecisionTree depth_two(std::vector<double> leaf_values) {
  TreeBuilder b = tree_builder_with_capacity(7);
  add_node(b);
  apply_split_to_node(b, 0, numeric_split(0, 1), 0.0);
  apply_split_to_node(b, 1, numeric_split(1, 2), 0.0);
  apply_split_to_node(b, 2, numeric_split(2, 3), 0.0);
  for (size_t i = 0; i < 4; ++i) b.values[3 + i] = leaf_values[i];
  DecisionTree t = tree_from_builder(std::move(b));
  t.node_h_sum.assign(7, 1.0);
  t.node_count.assign(7, 1u);
  return t;
}

TEST(SplitMerge, StumpStatisticAgainstThreshold) {
  struct Case {
    const char* name;
    double v_left, v_right, h_left, h_right, lambda, threshold;
    bool merges;
  };
  // With lambda 1 and unit masses F = (vL - vR)^2 / (1/2 + 1/2).
  const Case cases[] = {
      {"equal values", 0.7, 0.7, 3.0, 2.0, 1.0, 0.75, true},
      {"F = 4 at threshold 4", 0.0, 2.0, 1.0, 1.0, 1.0, 4.0, true},
      {"F = 4 at threshold 3.99", 0.0, 2.0, 1.0, 1.0, 1.0, 3.99, false},
      {"zero mass on one side", 0.5, 0.5, 0.0, 1.0, 1.0, 4.0, false},
      {"NaN mass counts as zero", 0.5, 0.5, kNaN, 1.0, 1.0, 4.0, false},
      {"negative mass counts as zero", 0.5, 0.5, 1.0, -2.0, 1.0, 4.0, false},
      {"infinite value", std::numeric_limits<double>::infinity(), 0.0, 1.0, 1.0, 1.0, 4.0, false},
      {"NaN value", kNaN, 0.0, 1.0, 1.0, 1.0, 4.0, false},
  };
  for (const Case& c : cases) {
    DecisionTree t = weighted_stump(c.v_left, c.v_right, c.h_left, c.h_right);
    EXPECT_EQ(merge_insignificant_splits(t, 0, c.lambda, c.threshold), c.merges) << c.name;
    EXPECT_EQ(t.is_leaf(0), c.merges) << c.name;
  }
}

TEST(SplitMerge, MergedNodeTakesWeightedMeanAndStatistics) {
  DecisionTree t = weighted_stump(1.0, 2.0, 3.0, 1.0);
  t.ramp_k = 2;
  t.ramp_slopes = {0.5, 0.25, 1.0, 1.0, 2.0, 2.0};
  t.ramp_features = {0, 1, 0, 1, 0, 1};
  t.cat_lookups.resize(3);
  t.cat_lookups[0] = CatLookup{};
  t.node_count = {1, std::numeric_limits<uint32_t>::max() - 1, 5};
  // F = 1 / (1/4 + 1/2) = 4/3 with lambda 1.
  ASSERT_TRUE(merge_insignificant_splits(t, 0, 1.0, 1.5));
  EXPECT_DOUBLE_EQ(t.values[0], (3.0 * 1.0 + 1.0 * 2.0) / 4.0);
  EXPECT_EQ(t.node_h_sum[0], 4.0);
  EXPECT_EQ(t.node_count[0], std::numeric_limits<uint32_t>::max()) << "saturating sum";
  EXPECT_EQ(t.left_children[0], 0u);
  EXPECT_EQ(t.right_children[0], 0u);
  EXPECT_FALSE(t.cat_lookups[0].has_value());
  EXPECT_EQ(t.ramp_slopes, (std::vector<double>{0.0, 0.0, 1.0, 1.0, 2.0, 2.0}));
  // The merged-away children stay where they were.
  EXPECT_EQ(t.n_nodes(), 3u);
  EXPECT_EQ(t.values[1], 1.0);
  EXPECT_EQ(t.values[2], 2.0);
}

TEST(SplitMerge, MergesCascadeAndBothSubtreesAlwaysRun) {
  DecisionTree all_equal = depth_two({0.3, 0.3, 0.3, 0.3});
  EXPECT_TRUE(merge_insignificant_splits(all_equal, 0, 1.0, 0.75));
  EXPECT_TRUE(all_equal.is_leaf(0));
  EXPECT_EQ(all_equal.values[0], 0.3);
  EXPECT_EQ(all_equal.node_h_sum[0], 4.0);
  EXPECT_EQ(all_equal.node_count[0], 4u);

  // The left pair differs a lot and keeps its split; the right pair merges
  // all the same, and the root stays a split whatever its own statistic.
  DecisionTree mixed = depth_two({-5.0, 5.0, 0.2, 0.2});
  EXPECT_FALSE(merge_insignificant_splits(mixed, 0, 1.0, 4.0));
  EXPECT_FALSE(mixed.is_leaf(0));
  EXPECT_FALSE(mixed.is_leaf(1));
  EXPECT_TRUE(mixed.is_leaf(2));
  EXPECT_EQ(mixed.values[2], 0.2);
}

TEST(SplitMerge, MissingStatisticsAndOutOfRangeNodesKeepSplits) {
  DecisionTree no_stats = weighted_stump(0.5, 0.5, 1.0, 1.0);
  no_stats.node_h_sum.resize(2);  // the right child has no entry
  EXPECT_FALSE(merge_insignificant_splits(no_stats, 0, 1.0, 4.0));

  DecisionTree t = weighted_stump(0.5, 0.5, 1.0, 1.0);
  EXPECT_TRUE(merge_insignificant_splits(t, 9, 1.0, 4.0)) << "beyond the tree";
  EXPECT_FALSE(t.is_leaf(0));
  t.right_children[0] = 7;  // a child beyond the tree
  EXPECT_FALSE(merge_insignificant_splits(t, 0, 1.0, 4.0));
}

TEST(SplitMerge, RefinePhaseSettings) {
  EXPECT_EQ(merge_threshold(0.0, 10.0), 4.0);
  EXPECT_EQ(merge_threshold(0.0, 0.0), 0.75);
  EXPECT_EQ(merge_threshold(0.25, kNaN), 1.75);
  EXPECT_EQ(merge_threshold(0.0, -3.0), 0.75);
  EXPECT_EQ(merge_lambda(kNaN), 1e-12);
  EXPECT_EQ(merge_lambda(-1.0), 1e-12);
  EXPECT_EQ(merge_lambda(2.0), 2.0);
}

}  // namespace
}  // namespace vellox
