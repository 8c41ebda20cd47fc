/*
 * Checks resplit_leaves, which takes one row list per leaf, splits each leaf at most once and
 * returns how many leaves it split. The fixture is a single root leaf with value 0.7 and a
 * one-cell table. Its eight rows have a gradient that jumps where feature 0 changes bin.
 */
#include <gtest/gtest.h>

#include <vector>

#include "test_grow_fixture.h"
#include "tree/leaf/resplit_leaves.h"
#include "tree/tree_builder.h"

namespace vellox {
namespace {

// Root leaf over 8 rows; feature 0 separates rows 0-3 (bin 0) from 4-7 (bin 1).
struct OneLeaf {
  BinnedData data = grow_fixture::bins_from_columns({{0, 0, 0, 0, 1, 1, 1, 1}}, {2});
  DecisionTree tree;
  std::vector<double> g{-0.5, -0.5, -0.5, -0.5, 1.0, 1.0, 1.0, 1.0};
  std::vector<double> h = std::vector<double>(8, 1.0);
  OneLeaf() {
    TreeBuilder b = tree_builder_with_capacity(1);
    add_node(b);
    b.values[0] = 0.7;
    CatLookup tab;
    tab.bin_values = {1.0};
    b.cat_lookups[0] = tab;
    tree = tree_from_builder(std::move(b));
  }
};

TEST(ResplitLeaves, SplitsEachLeafOnceWithDampedChildValues) {
  OneLeaf s;
  const std::vector<std::vector<uint32_t>> rows{{0, 1, 2, 3, 4, 5, 6, 7}};
  EXPECT_EQ(resplit_leaves(s.tree, s.data, s.g, s.h, rows, 1.0, 1.0, 0.0), 1u);
  ASSERT_EQ(s.tree.n_nodes(), 3u);
  EXPECT_EQ(s.tree.split_features[0], 0u);
  EXPECT_EQ(s.tree.values[0], 0.7);  // the old leaf keeps its value
  EXPECT_FALSE(s.tree.cat_lookups[0].has_value());
  EXPECT_EQ(s.tree.node_count, (std::vector<uint32_t>{8, 4, 4}));
  // Left: 4 rows, H = 4, G = -2: 2 / (1 + 4 + 1 / sqrt(4)) = 0.3636...
  EXPECT_DOUBLE_EQ(s.tree.values[1], 2.0 / 5.5);
  // Right side: G = 4 and H = 4, so -4 / (1 + 4 + 0.5).
  EXPECT_DOUBLE_EQ(s.tree.values[2], -4.0 / 5.5);
  EXPECT_FALSE(s.tree.cat_lookups[1].has_value());
  EXPECT_TRUE(s.tree.ramp_slopes.empty());  // no leaf terms appended
}

TEST(ResplitLeaves, LeavesWithoutRowsOrHessianStayLeaves) {
  OneLeaf s;
  EXPECT_EQ(resplit_leaves(s.tree, s.data, s.g, s.h, {}, 1.0, 1.0, 0.0), 0u);
  // Row 3 alone cannot fill both sides. The four-row list gives no split once the second numeric
  // argument is raised to 10.
  EXPECT_EQ(resplit_leaves(s.tree, s.data, s.g, s.h, {{3}}, 1.0, 1.0, 0.0), 0u);
  EXPECT_EQ(resplit_leaves(s.tree, s.data, s.g, s.h, {{0, 1, 4, 5}}, 1.0, 10.0, 0.0), 0u);
  EXPECT_EQ(s.tree.n_nodes(), 1u);
  EXPECT_TRUE(s.tree.cat_lookups[0].has_value());
}

}  // namespace
}  // namespace vellox
