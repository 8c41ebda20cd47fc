/*
 * Checks node_ancestor_features(t, k), which returns k entries per node in node order. Each node's
 * entries list the split features of its ancestors nearest first, padded with NO_FEATURE once the
 * root is passed, and k = 0 gives an empty vector. Children are numbered in split order, and the
 * expected vectors rely on that numbering.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tree/leaf/node_ancestor_features.h"
#include "tree/tree_builder.h"
#include "tree_fixtures.h"

namespace vellox {
namespace {

// Root on feature 5; its left child (1) on feature 7, whose right child (4)
// on feature 9; node 2 and the others are leaves.
DecisionTree three_level_tree() {
  TreeBuilder b = tree_builder_with_capacity(7);
  add_node(b);
  // Each split appends the node's two children, so split(0), split(1) and split(4) number them
  // 1-2, 3-4 and 5-6.
  const auto split = [&](uint32_t node, uint32_t feature) {
    SplitCandidate c;
    c.gain = 1.0;
    c.feature = feature;
    apply_split_to_node(b, node, std::move(c), 0.0);
  };
  split(0, 5);
  split(1, 7);
  split(4, 9);
  return tree_from_builder(std::move(b));
}

TEST(NodeAncestorFeatures, ListsTheAncestorsNearestFirstPaddedWithNoFeature) {
  const DecisionTree t = three_level_tree();
  const uint32_t X = NO_FEATURE;
  // With k = 1 each node lists only its parent's feature; node 5's parent is node 4, which splits
  // on 9.
  EXPECT_EQ(node_ancestor_features(t, 1), (std::vector<uint32_t>{X, 5, 5, 7, 7, 9, 9}));
  EXPECT_EQ(node_ancestor_features(t, 3), (std::vector<uint32_t>{
                                              X, X, X,  // root
                                              5, X, X,  // 1
                                              5, X, X,  // 2
                                              7, 5, X,  // 3: depth 2, two entries
                                              7, 5, X,  // 4
                                              9, 7, 5,  // 5
                                              9, 7, 5,  // 6
                                          }));
  EXPECT_TRUE(node_ancestor_features(t, 0).empty());
}

TEST(NodeAncestorFeatures, KeepsRepeatedFeatures) {
  // 0 splits on 5 into 1, 2; node 1 splits on 5 again into 3, 4; node 4 on 2 into 5, 6.
  TreeBuilder b = tree_builder_with_capacity(7);
  add_node(b);
  apply_split_to_node(b, 0, testing::numeric_split(5, 1), 0.0);
  apply_split_to_node(b, 1, testing::numeric_split(5, 2), 0.0);
  apply_split_to_node(b, 4, testing::numeric_split(2, 3), 0.0);
  const DecisionTree t = tree_from_builder(std::move(b));
  constexpr uint32_t N = NO_FEATURE;
  // Nodes 3 and 4 list 5 twice, once for node 1 and once for the root, so repeated features are
  // not merged.
  EXPECT_EQ(node_ancestor_features(t, 1), (std::vector<uint32_t>{N, 5, 5, 5, 5, 2, 2}));
  EXPECT_EQ(node_ancestor_features(t, 3),
            (std::vector<uint32_t>{N, N, N, 5, N, N, 5, N, N, 5, 5, N, 5, 5, N, 2, 5, 5, 2, 5, 5}));
  EXPECT_TRUE(node_ancestor_features(t, 0).empty());
}

}  // namespace
}  // namespace vellox
