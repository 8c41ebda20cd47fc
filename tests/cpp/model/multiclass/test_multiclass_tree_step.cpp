#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/leaf_post_fixture.h"
#include "model/multiclass/multiclass_state.h"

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
}

}  // namespace
}  // namespace vellox
