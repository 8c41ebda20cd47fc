/*
 * Runs the repeated-feature case of node_ancestor_features through node_ancestors.h: ancestors
 * nearest first, k entries per node, NO_FEATURE padding, and nothing for k = 0.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tree/leaf/node_ancestors.h"
#include "tree/tree_builder.h"
#include "tree_fixtures.h"

namespace vellox {
namespace {

TEST(NodeAncestors, NearestFirstPaddedAndRepeatsKept) {
  // 0 splits on 5 into 1, 2; node 1 splits on 5 again into 3, 4; node 4 on 2 into 5, 6.
  TreeBuilder b = tree_builder_with_capacity(7);
  add_node(b);
  apply_split_to_node(b, 0, testing::numeric_split(5, 1), 0.0);
  apply_split_to_node(b, 1, testing::numeric_split(5, 2), 0.0);
  apply_split_to_node(b, 4, testing::numeric_split(2, 3), 0.0);
  const DecisionTree t = tree_from_builder(std::move(b));
  constexpr uint32_t N = NO_FEATURE;
  EXPECT_EQ(node_ancestor_features(t, 1), (std::vector<uint32_t>{N, 5, 5, 5, 5, 2, 2}));
  // Node 5 with k = 3 reads 2, 5, 5: its parent node 4, then node 1, then the root.
  EXPECT_EQ(node_ancestor_features(t, 3),
            (std::vector<uint32_t>{N, N, N, 5, N, N, 5, N, N, 5, 5, N, 5, 5, N, 2, 5, 5, 2, 5, 5}));
  EXPECT_TRUE(node_ancestor_features(t, 0).empty());
}

}  // namespace
}  // namespace vellox
