/*
 * Builds trees through a TreeBuilder and checks the DecisionTree that tree_from_builder returns.
 * add_node appends a default leaf, apply_split_to_node turns a node into a split and appends its
 * two children, and set_node_split rewrites a node's split in place. The checks read the per-node
 * parallel arrays: defaults on a fresh leaf, the fields each split kind writes, node statistics
 * that survive a split, and node or bin indices out of range that throw InternalError without
 * growing the tree.
 */
#include <gtest/gtest.h>

#include "tree/tree_builder.h"
#include "tree_fixtures.h"
#include "util/errors.h"

namespace vellox {
namespace {

using testing::cat_pair_split;
using testing::cat_split;
using testing::numeric_split;
using testing::oblique_split;

TEST(TreeBuilder, FreshNodeIsADefaultLeaf) {
  // The capacity only reserves space: one add_node call gives a tree of exactly one node.
  TreeBuilder b = tree_builder_with_capacity(8);
  EXPECT_EQ(add_node(b), 0u);
  const DecisionTree t = tree_from_builder(std::move(b));
  ASSERT_EQ(t.n_nodes(), 1u);
  EXPECT_EQ(t.split_features[0], NO_FEATURE);
  EXPECT_EQ(t.values[0], 0.0);
  EXPECT_TRUE(t.missing_goes_left[0]);
  EXPECT_EQ(t.left_children[0], 0u);
  // Oblique features and weights take two slots per node, so a single node gives vectors of size
  // 2.
  EXPECT_EQ(t.oblique_features.size(), 2u);
  EXPECT_EQ(t.oblique_weights.size(), 2u);
  EXPECT_EQ(t.cat_pair_feat2[0], NO_FEATURE);
  EXPECT_FALSE(t.cat_lookups[0].has_value());
  EXPECT_EQ(t.ramp_k, 1u);
  EXPECT_EQ(t.quad_n_interactions, 0u);
  EXPECT_TRUE(t.ramp_slopes.empty());
}

TEST(TreeBuilder, ChildrenAreAppendedInOrder) {
  TreeBuilder b = tree_builder_with_capacity(1);
  add_node(b);
  // Capacity 1 does not limit growth: splitting node 0 appends its children as nodes 1 and 2.
  auto [l0, r0] = apply_split_to_node(b, 0, numeric_split(3, 7, false), 0.25);
  EXPECT_EQ(l0, 1u);
  EXPECT_EQ(r0, 2u);
  // Node 1 stays a leaf; splitting node 2 appends 3 and 4 at the end rather than after node 2's
  // parent.
  auto [l2, r2] = apply_split_to_node(b, 2, numeric_split(1, 2), -0.5);
  EXPECT_EQ(l2, 3u);
  EXPECT_EQ(r2, 4u);
  const DecisionTree t = tree_from_builder(std::move(b));
  EXPECT_EQ(t.n_nodes(), 5u);
  EXPECT_EQ(t.split_features[0], 3u);
  EXPECT_EQ(t.split_bins[0], 7u);
  EXPECT_EQ(t.values[0], 0.25);
  EXPECT_FALSE(t.missing_goes_left[0]);
  EXPECT_EQ(t.left_children[2], 3u);
  EXPECT_EQ(t.right_children[2], 4u);
  // A numeric split writes an empty mask and leaves the pair fields alone.
  EXPECT_TRUE(t.cat_left_masks[0].empty());
  EXPECT_EQ(t.cat_pair_feat2[0], NO_FEATURE);
}

TEST(TreeBuilder, KindsWriteTheirFields) {
  TreeBuilder b = tree_builder_with_capacity(1);
  add_node(b);
  // The three splits append children 1 and 2, then 3 and 4 under node 1, then 5 and 6 under node
  // 2, which gives seven nodes.
  apply_split_to_node(b, 0, cat_split(2, {0b1010}), 0.0);
  apply_split_to_node(b, 1, oblique_split(4, 5, 0.5f, -2.0f, 3.0f, false), 0.0);
  apply_split_to_node(b, 2, cat_pair_split(6, 7, {1, 2}, {0, 1}, 0x5, 3, false), 1.5);
  const DecisionTree t = tree_from_builder(std::move(b));
  EXPECT_TRUE(t.is_cat_split[0]);
  EXPECT_EQ(t.cat_left_masks[0], (std::vector<uint64_t>{0b1010}));
  EXPECT_TRUE(t.is_oblique_split[1]);
  // Node v's oblique pair sits at slots 2v and 2v+1, so node 1 reads slots 2 and 3.
  EXPECT_EQ(t.oblique_features[2], 4u);
  EXPECT_EQ(t.oblique_features[3], 5u);
  EXPECT_EQ(t.oblique_weights[3], -2.0f);
  EXPECT_EQ(t.oblique_thresholds[1], 3.0f);
  // A categorical-pair split: first feature, bin 0, flags off, pair fields set.
  EXPECT_EQ(t.split_features[2], 6u);
  EXPECT_EQ(t.split_bins[2], 0u);
  EXPECT_EQ(t.values[2], 1.5);
  EXPECT_FALSE(t.is_cat_split[2]);
  EXPECT_FALSE(t.is_oblique_split[2]);
  EXPECT_TRUE(t.cat_left_masks[2].empty());
  EXPECT_EQ(t.oblique_features[4], NO_FEATURE);
  EXPECT_EQ(t.oblique_features[5], NO_FEATURE);
  EXPECT_EQ(t.cat_pair_feat2[2], 7u);
  EXPECT_EQ(t.cat_pair_bucket_map_a[2], (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(t.cat_pair_cell_mask[2], 0x5u);
  EXPECT_EQ(t.cat_pair_k_buckets[2], 3u);
  EXPECT_FALSE(t.missing_goes_left[2]);
  // Leaves keep child index 0, so every child index, split or leaf, must stay below the node
  // count.
  for (size_t v = 0; v < t.n_nodes(); ++v) EXPECT_GT(t.n_nodes(), t.right_children[v]);
}

TEST(TreeBuilder, SplitKeepsStatisticsAndPairFieldsOfTheNode) {
  TreeBuilder b = tree_builder_with_capacity(1);
  add_node(b);
  b.node_h_sum[0] = 4.0;
  b.node_count[0] = 9;
  // Rewrites node 0's split directly; the hessian sum and row count set just before must remain
  // unchanged.
  set_node_split(b, 0, 1, 2, true, false, {NO_FEATURE, NO_FEATURE}, {0.0f, 0.0f}, 0.1, 0.0f,
                 false, {});
  EXPECT_EQ(b.node_h_sum[0], 4.0);
  EXPECT_EQ(b.node_count[0], 9u);
  EXPECT_EQ(b.cat_pair_feat2[0], NO_FEATURE);
}

TEST(TreeBuilder, WritingBeyondTheNodesIsAFault) {
  TreeBuilder b = tree_builder_with_capacity(1);
  add_node(b);
  // Node 5 does not exist yet, and bin 70000 is refused on a node that does exist.
  EXPECT_THROW(apply_split_to_node(b, 5, numeric_split(0, 1), 0.0), InternalError);
  EXPECT_THROW(apply_split_to_node(b, 0, numeric_split(0, 70000), 0.0), InternalError);
  // Neither refused call appended children.
  EXPECT_EQ(b.n_nodes(), 1u);
}

}  // namespace
}  // namespace vellox
