/*
 * Tests for the functions that query and edit a model: tree and class counts, task name, per-kind
 * split and lookup counts, per-feature split counts, DART tree weights, leaf corrections and the
 * soft prediction bandwidth. inspected_model holds two copies of mixed_tree, which has five splits
 * of different kinds, and turns the root of the second copy into a score node. Each edit is
 * checked for its exact error text, and for leaving the model unchanged when it fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/model_queries.h"
#include "tree_fixtures.h"
#include "util/errors.h"

namespace vellox {
namespace {

using testing::cat_pair_split;
using testing::cat_split;
using testing::numeric_split;
using testing::oblique_split;

// Tree: 0 numeric on f0, 1 categorical on f1 (categorical), 2 categorical
// mask on f0 (numeric), 3 oblique (f2, f3), 4 pair (f1, f2); leaves 5..10.
DecisionTree mixed_tree() {
  // Each split adds two children, so splitting nodes 0..4 gives 11 nodes: 5 internal and 6 leaves.
  TreeBuilder b = tree_builder_with_capacity(16);
  add_node(b);
  apply_split_to_node(b, 0, numeric_split(0, 3), 0.0);
  apply_split_to_node(b, 1, cat_split(1, {1}), 0.0);
  apply_split_to_node(b, 2, cat_split(0, {1}), 0.0);
  apply_split_to_node(b, 3, oblique_split(2, 3, 1.0f, 1.0f, 1.0f), 0.0);
  apply_split_to_node(b, 4, cat_pair_split(1, 2, {0}, {0}, 1, 1), 0.0);
  return tree_from_builder(std::move(b));
}

VelloxModel inspected_model() {
  VelloxModel m;
  m.n_features = 4;
  m.binned = BinnedData{};
  m.binned->is_categorical = {false, true, false, false};
  m.trees = {mixed_tree(), mixed_tree()};
  // A root of SCORE_FEATURE counts as a numeric split by kind but adds to no feature.
  m.trees[1].split_features[0] = SCORE_FEATURE;
  return m;
}

TEST(ModelInspect, FreshModelAnswersEmpty) {
  const VelloxModel m;
  EXPECT_EQ(n_trees(m), 0u);
  EXPECT_EQ(n_classes(m), 0u);
  // A default model reports "regression" as its task.
  EXPECT_EQ(task_name(m), "regression");
  EXPECT_TRUE(tree_info(m).empty());
  EXPECT_TRUE(tree_weights(m).empty());
  EXPECT_EQ(split_op_counts(m), (std::array<uint64_t, 5>{}));
  EXPECT_EQ(lookup_op_counts(m), (std::array<uint64_t, 5>{}));
  // Even with no features, feature_split_counts returns a single 0.0 entry.
  EXPECT_EQ(feature_split_counts(m), std::vector<double>{0.0});
}

TEST(ModelInspect, CountsByKind) {
  VelloxModel m = inspected_model();
  EXPECT_EQ(tree_info(m), (std::vector<std::pair<uint64_t, uint64_t>>{{6, 5}, {6, 5}}));
  // Tree 1's root is a score node: a numeric split by kind.
  EXPECT_EQ(split_op_counts(m), (std::array<uint64_t, 5>{2, 2, 2, 2, 2}));
  // Per feature: f0 numeric + mask, f1 categorical + pair, oblique f2 and f3;
  // the score node adds nothing.
  EXPECT_EQ(feature_split_counts(m), (std::vector<double>{3, 4, 2, 2}));
  // Without binned data there are no categorical flags, so split counts by kind fall to zero.
  m.binned.reset();
  EXPECT_EQ(split_op_counts(m), (std::array<uint64_t, 5>{}));
  // Lookup tables are counted without bins.
  CatLookup single{0, NO_FEATURE, NO_FEATURE, {1, 2, 3}, 0, false, 0, 0, 0};
  CatLookup pair{0, 1, NO_FEATURE, {1, 2}, 0, false, 0, 0, 0};
  CatLookup triple{0, 1, 2, {1}, 0, false, 0, 0, 0};
  CatLookup numeric{0, 1, 2, {1, 2, 3, 4}, 0, true, 4, 0, 0};
  m.trees[0].cat_lookups[5] = single;
  m.trees[0].cat_lookups[6] = pair;
  m.trees[1].cat_lookups[7] = triple;
  m.trees[1].cat_lookups[8] = numeric;
  EXPECT_EQ(lookup_op_counts(m), (std::array<uint64_t, 5>{1, 1, 1, 1, 10}));
}

TEST(ModelInspect, SetTreeWeights) {
  VelloxModel m = inspected_model();
  // -0.0 is accepted and kept with its sign.
  set_tree_weights(m, {0.5, -0.0});
  EXPECT_EQ(tree_weights(m), (std::vector<double>{0.5, -0.0}));
  try {
    set_tree_weights(m, {1.0});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "tree weight length (1) must equal number of trees (2)");
  }
  EXPECT_THROW(set_tree_weights(m, {1.0, std::nan("")}), ValueError);
  EXPECT_THROW(set_tree_weights(m, {1.0, -1.0}), ValueError);
  EXPECT_THROW(set_tree_weights(m, {1.0, INFINITY}), ValueError);
  // The failed calls above left the earlier weights in place.
  EXPECT_EQ(tree_weights(m), (std::vector<double>{0.5, -0.0}));
  // An empty list clears the weights, even though the model has two trees.
  set_tree_weights(m, {});
  EXPECT_TRUE(tree_weights(m).empty());
}

TEST(ModelInspect, LeafCorrectionsAreAllOrNothing) {
  VelloxModel m = inspected_model();
  const auto texts = [&](std::vector<uint32_t> t, std::vector<uint32_t> n, std::vector<double> d) {
    try {
      add_leaf_corrections(m, t, n, d);
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Checks run in order: equal lengths, tree range, node range, leaf-ness, then a finite delta.
  // Every entry is checked before any is applied.
  EXPECT_EQ(texts({0}, {0, 1}, {1.0}), "tree_idx, node_idx and delta must have equal lengths");
  EXPECT_EQ(texts({0, 2}, {5, 5}, {1.0, 1.0}), "tree_idx 2 out of range (2 trees)");
  EXPECT_EQ(texts({1}, {11}, {1.0}), "node_idx 11 out of range for tree 1");
  EXPECT_EQ(texts({0}, {0}, {1.0}), "node 0 of tree 0 is not a leaf");
  EXPECT_EQ(texts({0, 0}, {5, 6}, {1.0, std::nan("")}), "delta 1 must be finite");
  // Nothing was applied by the failed calls.
  EXPECT_EQ(m.trees[0].values[5], 0.0);
  add_leaf_corrections(m, std::vector<uint32_t>{0, 0, 1}, std::vector<uint32_t>{5, 5, 6},
                       std::vector<double>{1.0, 0.5, -2.0});
  EXPECT_EQ(m.trees[0].values[5], 1.5);
  EXPECT_EQ(m.trees[1].values[6], -2.0);
}

TEST(ModelInspect, SoftBandwidthClamp) {
  VelloxModel m;
  // The setter clamps into [0, 10] and keeps NaN. Its upper bound of 10 differs from the 5 that
  // normalise_parameters uses.
  set_soft_predict_bandwidth(m, -1.0);
  EXPECT_EQ(m.soft_predict_bandwidth, 0.0);
  set_soft_predict_bandwidth(m, 25.0);
  EXPECT_EQ(m.soft_predict_bandwidth, 10.0);
  set_soft_predict_bandwidth(m, 2.5);
  EXPECT_EQ(m.soft_predict_bandwidth, 2.5);
  set_soft_predict_bandwidth(m, std::nan(""));
  EXPECT_TRUE(std::isnan(m.soft_predict_bandwidth));
}

}  // namespace
}  // namespace vellox
