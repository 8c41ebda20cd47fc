#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/leaf_post_fixture.h"
#include "model/multiclass/multiclass_state.h"
#include "test_grow_fixture.h"
#include "tree/leaf/leaf_scaling.h"

namespace vellox {
namespace {

using leaf_post::complete_tree;
using leaf_post::default_model;

TEST(MulticlassPostTree, DecayCapAndPerTreeFactor) {
  VelloxModel m = default_model();
  m.lr_decay = 0.5;
  DecisionTree t = complete_tree(1);
  t.values = {2.0, 3.0, -0.2};
  DecisionTree last = t, fourth = t;
  post_tree_multiclass(m, last, 9, 10, 1, 0.25);
  EXPECT_DOUBLE_EQ(last.values[1], 1.5);  // the last round gets lr_decay
  post_tree_multiclass(m, fourth, 3, 10, 1, 0.25);
  EXPECT_DOUBLE_EQ(fourth.values[1], 3.0 * (1.0 - 0.5 * 3.0 / 9.0));

  m = default_model();
  m.max_delta_step = 1.0;
  DecisionTree capped = t;
  capped.values[2] = std::nan("");
  post_tree_multiclass(m, capped, 0, 10, 1, 0.25);
  EXPECT_EQ(capped.values[0], 1.0);  // internal nodes are capped too
  EXPECT_EQ(capped.values[1], 1.0);
  EXPECT_TRUE(std::isnan(capped.values[2]));

  m = default_model();
  DecisionTree one = t, two = t;
  post_tree_multiclass(m, one, 0, 10, 1, 0.5);  // one tree per class: no factor
  EXPECT_EQ(one.values, t.values);
  post_tree_multiclass(m, two, 0, 10, 2, 0.5);
  EXPECT_EQ(two.values, (std::vector<double>{1.0, 1.5, -0.1}));

  // Count shrink n / (n + 4) of each leaf, then hierarchical shrinkage from
  // the root, after the per-tree factor.
  DecisionTree counted = t;
  counted.node_count = {12, 4, 8};
  post_tree_multiclass(m, counted, 0, 10, 2, 0.5, 4.0);
  EXPECT_DOUBLE_EQ(counted.values[1], 1.5 * 4.0 / 8.0);
  EXPECT_DOUBLE_EQ(counted.values[2], -0.1 * 8.0 / 12.0);
  m.hierarchical_shrinkage = 3.0;
  DecisionTree shrunk = counted, expected = counted;
  post_tree_multiclass(m, shrunk, 0, 10, 1, 0.5);
  shrink_subtree(expected, 0, expected.values[0], 3.0);
  EXPECT_EQ(shrunk.values, expected.values);
  EXPECT_NE(shrunk.values, counted.values);
}

// Ordered boosting's count shrinkage follows the per-tree factor, and
// hierarchical shrinkage comes last, on the shrunk values.
TEST(MulticlassPostTree, CountShrinkThenHierarchicalShrinkage) {
  VelloxModel m = default_model();
  DecisionTree t = complete_tree(1);
  t.values = {2.0, 3.0, -0.2};
  t.node_count = {8, 4, 4};
  t.node_h_sum = {8.0, 4.0, 4.0};
  DecisionTree counted = t;
  post_tree_multiclass(m, counted, 0, 10, 2, 0.5, 4.0);
  // Leaves: times 0.5, then 4 / (4 + 4); the root is no leaf and keeps its scale.
  EXPECT_EQ(counted.values, (std::vector<double>{1.0, 0.75, -0.05}));

  m.hierarchical_shrinkage = 3.0;
  DecisionTree shrunk = t;
  post_tree_multiclass(m, shrunk, 0, 10, 2, 0.5, 4.0);
  DecisionTree expected = counted;
  shrink_subtree(expected, 0, expected.values[0], 3.0);
  EXPECT_EQ(shrunk.values, expected.values);
  EXPECT_NE(shrunk.values, counted.values);
}

TEST(MulticlassLeaveOneOut, SampledRowsLeaveThemselvesOutOthersTakeTheStoredValue) {
  // Nodes: 0 root, 1 and 2 leaves. Leaf 1 holds rows 0, 1, 2; leaf 2 holds
  // row 3 (sampled once) and row 4 (not sampled).
  const std::vector<double> values = {0.0, 7.0, 9.0};
  const std::vector<double> g = {1.0, 2.0, -4.0, 5.0, 6.0};
  const std::vector<double> h = {1.0, 0.5, 1.5, 1.0, 1.0};
  const std::vector<uint32_t> leaves = {1, 1, 1, 2, 2};
  const std::vector<uint32_t> rows = {0, 1, 2, 2, 3};  // row 2 drawn twice
  std::vector<double> out(5);
  leave_one_out_values(values, g, h, rows, leaves, 1.0, 0.5, out);
  // Leaf 1: G = 1 + 2 - 4 - 4 = -5, H = 1 + 0.5 + 1.5 + 1.5 = 4.5, C = 4.
  EXPECT_DOUBLE_EQ(out[0], -(-5.0 - 1.0) / (1.0 + (4.5 - 1.0)) * 0.5);
  EXPECT_DOUBLE_EQ(out[2], -(-5.0 + 4.0) / (1.0 + (4.5 - 1.5)) * 0.5);  // subtracted once
  // Leaf 2 holds one sampled row: the stored value, also for the row outside.
  EXPECT_EQ(out[3], 9.0);
  EXPECT_EQ(out[4], 9.0);

  // Ordered boosting also shrinks a leave-one-out value by its remaining
  // count: (C - 1) / (c + C - 1) with C = 4, c = 4; stored values stay.
  std::vector<double> shrunk(5);
  leave_one_out_values(values, g, h, rows, leaves, 1.0, 0.5, shrunk, 4.0);
  EXPECT_DOUBLE_EQ(shrunk[0], out[0] * 3.0 / 7.0);
  EXPECT_DOUBLE_EQ(shrunk[2], out[2] * 3.0 / 7.0);
  EXPECT_EQ(shrunk[3], 9.0);
}

// The main-effect slot grows a depthwise tree on the chosen feature alone,
// no deeper than main_effect_depth, whatever the policy.
TEST(MulticlassMainEffect, TreeSplitsOnTheChosenFeatureOnly) {
  auto p = grow_fixture::random_problem(400, 3, 8, 5);
  VelloxModel m = default_model();
  m.task = "multiclass";
  m.grow_policy = "oblivious";
  m.main_effect_interval = 2;
  m.main_effect_depth = 2;
  MulticlassInputs in;
  in.n_features = 3;
  MulticlassState s(m, p.data, in);
  s.n_rows = 400;
  s.g = p.g;
  s.h = p.h;
  s.leaf_budget = 64;
  EXPECT_EQ(main_effect_feature(s, 0), std::nullopt);  // (0 + 1) mod 2 != 0
  const std::optional<uint64_t> f = main_effect_feature(s, 1);
  ASSERT_EQ(f, std::optional<uint64_t>(0));  // feature 0 carries most of the gradient
  const ClassTree t = grow_class_tree(s, p.rows, 1, 0, 1, 4, uint64_t{1});
  EXPECT_FALSE(t.oblivious);
  uint64_t splits = 0;
  for (size_t node = 0; node < t.tree.n_nodes(); ++node) {
    if (t.tree.split_features[node] == NO_FEATURE) continue;
    EXPECT_EQ(t.tree.split_features[node], 1u);
    ++splits;
  }
  EXPECT_GE(splits, 1u);
  EXPECT_LE(splits, 3u);  // depth 2
}

TEST(MulticlassHonestRows, SevenRowsAtHalfEstimateOnTheLastFourShuffled) {
  auto p = grow_fixture::random_problem(7, 2, 4, 3);
  VelloxModel m = default_model();
  m.task = "multiclass";
  m.honest = true;
  m.honest_fraction = 0.5;
  MulticlassInputs in;
  MulticlassState s(m, p.data, in);
  s.n_rows = 7;
  s.g = p.g;
  s.h = p.h;
  s.leaf_budget = 64;
  const std::vector<uint32_t> rows = {0, 1, 2, 3, 4, 5, 6};
  Rng shuffled(0);
  std::vector<uint32_t> order = rows;
  shuffled.slice_shuffle(std::span<uint32_t>(order));
  const ClassTree t = grow_class_tree(s, rows, 0, 0, 1, 1);
  EXPECT_TRUE(t.honest);
  EXPECT_EQ(t.split_rows, std::vector<uint32_t>(order.begin(), order.begin() + 3));
  EXPECT_EQ(t.estimation_rows, std::vector<uint32_t>(order.begin() + 3, order.end()));

  // Out of bag: honest_fraction 0 with subsampled rows estimates on the rows
  // outside the sample, and keeps the in-sample bits when refinement follows.
  m.honest_fraction = 0.0;
  m.subsample_rate = 0.8;
  m.n_refine = 2;
  const std::vector<uint32_t> sample = {1, 3, 4};
  const ClassTree oob = grow_class_tree(s, sample, 0, 0, 1, 1);
  EXPECT_EQ(oob.split_rows, sample);
  EXPECT_EQ(oob.estimation_rows, (std::vector<uint32_t>{0, 2, 5, 6}));
  ASSERT_EQ(m.tree_in_sample.size(), 1u);
  EXPECT_EQ(m.tree_in_sample[0], std::vector<uint64_t>{0b11010});
}

}  // namespace
}  // namespace vellox
