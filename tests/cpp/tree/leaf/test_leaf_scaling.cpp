#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/leaf/leaf_scaling.h"
#include "tree/tree_builder.h"

namespace vellox {
namespace {

// Root (value 1) split into leaf 1 (value 3, n1 rows) and leaf 2 (value -1,
// n2 rows); leaf 1 carries a lookup table, a ramp slot and a pair slope.
DecisionTree stump(uint32_t n1, uint32_t n2) {
  TreeBuilder b = tree_builder_with_capacity(3);
  add_node(b);
  SplitCandidate c;
  c.gain = 1.0;
  c.feature = 0;
  apply_split_to_node(b, 0, std::move(c), 1.0);
  b.values = {1.0, 3.0, -1.0};
  b.node_count = {n1 + n2, n1, n2};
  b.node_h_sum = {static_cast<double>(n1 + n2), static_cast<double>(n1), static_cast<double>(n2)};
  CatLookup tab;
  tab.bin_values = {2.0, 4.0};
  tab.default_value = 3.0;
  b.cat_lookups[1] = tab;
  DecisionTree t = tree_from_builder(std::move(b));
  t.ramp_slopes = {0.0, 0.5, 0.0};
  t.ramp_features = {NO_FEATURE, 0, NO_FEATURE};
  t.leaf_pair_slopes = {0.0, 0.25};  // shorter than the node count
  return t;
}

TEST(ShrinkLeavesByCount, PullsSmallLeavesTowardZeroWithTheirTerms) {
  DecisionTree t = stump(2, 2000000);
  shrink_leaves_by_count(t, 2.0);
  EXPECT_EQ(t.values, (std::vector<double>{1.0, 1.5, -1.0}));  // root and the big leaf untouched
  EXPECT_EQ(t.cat_lookups[1]->bin_values, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(t.cat_lookups[1]->default_value, 1.5);
  EXPECT_EQ(t.ramp_slopes[1], 0.25);
  EXPECT_EQ(t.leaf_pair_slopes[1], 0.125);
  DecisionTree same = stump(2, 3);
  shrink_leaves_by_count(same, 0.0);
  EXPECT_EQ(same.values, (std::vector<double>{1.0, 3.0, -1.0}));
}

TEST(ScaleTree, ScalesEveryOutputIncludingLookupDefaults) {
  DecisionTree t = stump(4, 4);
  scale_tree(t, 0.0);
  for (const double v : t.values) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(t.cat_lookups[1]->default_value, 0.0);
  EXPECT_EQ(t.ramp_slopes[1], 0.0);
}

TEST(ShrinkSubtree, KeepsTheRootAndPullsChildrenByTheirSupport) {
  DecisionTree t = stump(1, 400);
  shrink_subtree(t, 0, t.values[0], 10.0);
  EXPECT_EQ(t.values[0], 1.0);
  // Leaf 1: n = 1, H = 1, d = 2: z = 2, f = 1 / (1 + 10 / 3).
  const double f1 = 1.0 / (1.0 + 10.0 / 3.0);
  EXPECT_DOUBLE_EQ(t.values[1], 1.0 + f1 * 2.0);
  // Table re-centred on the new value, slopes times f.
  EXPECT_DOUBLE_EQ(t.cat_lookups[1]->bin_values[0], t.values[1] + f1 * (2.0 - 3.0));
  EXPECT_DOUBLE_EQ(t.ramp_slopes[1], 0.5 * f1);
  // Leaf 2: n = 400, z = min(sqrt(400 * 4), 12) = 12: f = 400 / (400 + 10 / 13).
  const double f2 = 400.0 / (400.0 + 10.0 / 13.0);
  EXPECT_DOUBLE_EQ(t.values[2], 1.0 + f2 * -2.0);
}

TEST(ShrinkSubtree, WalksAHundredThousandLeftTurnsWithoutRecursion) {
  const size_t depth = 100000;
  TreeBuilder b = tree_builder_with_capacity(2 * depth + 1);
  add_node(b);
  uint32_t node = 0;
  for (size_t d = 0; d < depth; ++d) {
    SplitCandidate c;
    c.gain = 1.0;
    node = apply_split_to_node(b, node, std::move(c), 0.0).first;
  }
  for (size_t i = 0; i < b.n_nodes(); ++i) {
    b.values[i] = static_cast<double>(i % 7);
    b.node_count[i] = 0;  // no rows: every node takes its parent's value
  }
  DecisionTree t = tree_from_builder(std::move(b));
  shrink_subtree(t, 0, t.values[0], 1.0);
  for (const double v : t.values) ASSERT_EQ(v, 0.0);
}

TEST(ConfidenceShrinkLeaves, ScalesOnlyTheValueByTheSignConfidence) {
  // Rows 0-1 reach leaf 1 (bin 0), rows 2-4 leaf 2 (bin 1).
  const BinnedData data = grow_fixture::bins_from_columns({{0, 0, 1, 1, 1}}, {2});
  DecisionTree t = stump(2, 3);
  const std::vector<double> g{1.0, -1.0, 2.0, 2.0, 2.0};
  const std::vector<uint32_t> rows{0, 1, 2, 3, 4};
  confidence_shrink_leaves(t, data, g, rows, 1.0);
  EXPECT_EQ(t.values[1], 0.0);   // mean 0: c = 0
  EXPECT_EQ(t.values[2], -1.0);  // no spread: c = 1
  EXPECT_EQ(t.cat_lookups[1]->default_value, 3.0);
  EXPECT_EQ(t.ramp_slopes[1], 0.5);
  DecisionTree lone = stump(2, 3);
  confidence_shrink_leaves(lone, data, g, std::vector<uint32_t>{0, 2}, 1.0);  // one row per leaf
  EXPECT_EQ(lone.values, (std::vector<double>{1.0, 3.0, -1.0}));
}

}  // namespace
}  // namespace vellox
