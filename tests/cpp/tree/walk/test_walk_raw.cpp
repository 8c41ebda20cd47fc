#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tree/plain_tree.h"
#include "tree/walk/walk_binned.h"
#include "tree/walk/walk_raw.h"
#include "tree_fixtures.h"
#include "util/errors.h"

namespace vellox {
namespace {

using testing::cat_split;
using testing::make_bins;
using testing::numeric_split;
using testing::stump;

const double NaN = std::nan("");

// Column 0 numeric (edges 0, 10, 20), column 1 categorical (codes 2, 3).
BinnedData two_columns() { return make_bins({{0, 10, 20}, {2, 3}}, {false, true}, {0, 2}, 1); }

TEST(WalkRaw, UnknownCategoryBlendsByCountsThenHessians) {
  const BinnedData d = two_columns();
  DecisionTree t = stump(cat_split(1, {0b1}), 2.0, 6.0, 30, 10);
  t.values[0] = 100.0;
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{0, 2}), 2.0);
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{0, 7}), 0.75 * 2.0 + 0.25 * 6.0);
  t.node_count = {0, 0, 0};
  t.node_h_sum = {0.0, 3.0, 1.0};
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{0, 7}), 0.75 * 2.0 + 0.25 * 6.0);
  t.node_h_sum = {0.0, -1.0, 0.0};
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{0, 7}), 100.0);
  t.node_h_sum = {0.0, NaN, 0.0};
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{0, 7}), 100.0);
}

TEST(WalkRaw, NumericSplitsCompareTheEdge) {
  const BinnedData d = two_columns();
  const DecisionTree t = stump(numeric_split(0, 1, false));
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{10, 2}), -1.0);
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{10.5, 2}), 1.0);
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{NaN, 2}), 1.0);
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{5}), -1.0);  // width 1: column 1 unused
  // A feature beyond the row is missing.
  EXPECT_EQ(predict_raw(stump(numeric_split(1, 0, false)), d, std::vector<double>{5}), 1.0);
  const DecisionTree beyond = stump(numeric_split(0, 7));
  EXPECT_EQ(predict_raw(beyond, d, std::vector<double>{1e9, 2}), -1.0);
  EXPECT_EQ(predict_raw_plain(beyond, d, std::vector<double>{1e9, 2}), -1.0);
}

TEST(WalkRaw, ScoreNodesUseTheRunningScore) {
  const BinnedData d = two_columns();
  DecisionTree t = stump(numeric_split(0, 0, false));
  t.split_features[0] = SCORE_FEATURE;
  t.oblique_thresholds[0] = -0.25f;
  const std::vector<double> x{0, 2};
  EXPECT_EQ(predict_raw_scored(t, d, x, -0.25), -1.0);
  EXPECT_EQ(predict_raw_scored(t, d, x, 0.0), 1.0);
  EXPECT_EQ(predict_raw_scored(t, d, x, NaN), 1.0);
  EXPECT_EQ(predict_raw_scored(t, d, x, INFINITY), 1.0);
  // Without a score the node's value is missing.
  EXPECT_EQ(predict_raw(t, d, x), 1.0);
}

TEST(WalkRaw, SoftRoutingSplitsWeight) {
  const BinnedData d = make_bins({{0, 10}}, {false}, {0}, 1);
  const DecisionTree t = stump(numeric_split(0, 0), 2.0, 4.0);
  const std::vector<double> one{1.0};
  EXPECT_EQ(predict_soft(t, d, std::vector<double>{0.0}, one, 1.0), 3.0);
  const double wl = 1.0 / (1.0 + std::exp(-(0.0 - 1.5) / (2.0 * 1.0)));
  EXPECT_EQ(predict_soft(t, d, std::vector<double>{1.5}, one, 2.0), wl * 2.0 + (1.0 - wl) * 4.0);
  // The scale divides the distance; a non-positive scale counts as 1.
  const double ws = 1.0 / (1.0 + std::exp(-(0.0 - 1.5) / (2.0 * 3.0)));
  EXPECT_EQ(predict_soft(t, d, std::vector<double>{1.5}, std::vector<double>{3.0}, 2.0),
            ws * 2.0 + (1.0 - ws) * 4.0);
  EXPECT_EQ(predict_soft(t, d, std::vector<double>{1.5}, std::vector<double>{-3.0}, 2.0),
            predict_soft(t, d, std::vector<double>{1.5}, one, 2.0));
  // A branch of weight 1e-4 or less is dropped.
  const double far = 1.0 / (1.0 + std::exp(-(0.0 - -20.0) / 1.0));
  EXPECT_EQ(predict_soft(t, d, std::vector<double>{-20.0}, one, 1.0), far * 2.0);
  EXPECT_EQ(predict_soft(t, d, std::vector<double>{NaN}, one, 1.0), 2.0);
  // A one-leaf tree: its value plus ramp terms from the raw row.
  TreeBuilder b = tree_builder_with_capacity(1);
  add_node(b);
  b.values[0] = 0.5;
  DecisionTree leaf = tree_from_builder(std::move(b));
  leaf.ramp_features = {0};
  leaf.ramp_slopes = {0.25};
  EXPECT_EQ(predict_soft(leaf, d, std::vector<double>{5.0}, one, 1.0), 0.5 + 0.25 * 1.0);
}

TEST(WalkRaw, SoftRoutingBlendsUnknownCategories) {
  const BinnedData d = two_columns();
  DecisionTree t = stump(cat_split(1, {0b1}), 2.0, 6.0, 1, 3);
  const std::vector<double> one{1.0, 1.0};
  EXPECT_EQ(predict_soft(t, d, std::vector<double>{0, 2}, one, 1.0), 2.0);
  EXPECT_EQ(predict_soft(t, d, std::vector<double>{0, 9}, one, 1.0), 0.25 * 2.0 + 0.75 * 6.0);
  t.node_count = {0, 0, 0};
  t.values[0] = -3.0;
  EXPECT_EQ(predict_soft(t, d, std::vector<double>{0, 9}, one, 1.0), -3.0);
}

TEST(WalkRaw, PrunedWalkShrinksTowardAncestors) {
  const BinnedData d = two_columns();
  DecisionTree t = stump(numeric_split(0, 1), -1.0, 1.0);
  t.values[0] = 0.5;
  t.node_h_sum = {3.0, 0.0, 0.0};
  EXPECT_EQ(predict_raw_pruned(t, d, std::vector<double>{0, 2}, 1.0), 0.75 * -1.0 + 0.25 * 0.5);
  // The depth factor is capped at 2^20: a chain of confident nodes down to
  // depth 22, where hessian 2^20 meets 2^20 rather than 2^22.
  TreeBuilder b = tree_builder_with_capacity(64);
  add_node(b);
  uint32_t node = 0;
  for (int depth = 0; depth <= 22; ++depth) {
    const auto [l, r] = apply_split_to_node(b, node, numeric_split(0, 7), 0.0);
    b.node_h_sum[node] = depth < 22 ? 1e300 : 1048576.0;
    b.values[node] = depth < 22 ? 9.0 : 1.0;
    b.values[r] = 9.0;
    node = l;
  }
  const DecisionTree chain = tree_from_builder(std::move(b));
  EXPECT_EQ(predict_raw_pruned(chain, d, std::vector<double>{0, 2}, 1.0), 0.5);
}

TEST(WalkRaw, SynthesisedColumnsAreEvaluatedFromTheRow) {
  // Raw columns 0 and 1; feature 2 is x0 * x1 with edges 0, 10, 100.
  BinnedData d = make_bins({{0, 10, 20}, {0, 10, 20}, {0, 10, 100}}, {false, false, false},
                           {0, 0, 0}, 1);
  d.virtual_first_id = 2;
  d.virtual_defs = {vdef::Product{0, 1}};
  const DecisionTree t = stump(numeric_split(2, 1, false));
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{2, 5}), -1.0);   // 10 <= 10
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{3, 5}), 1.0);    // 15 > 10
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{NaN, 5}), 1.0);  // missing
  // An infinite product is missing too, as in the training bins: it goes to
  // the missing side (right here), not by comparison (left for -inf).
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{-1e200, 1e200}), 1.0);
  EXPECT_EQ(predict_raw_plain(t, d, std::vector<double>{-1e200, 1e200}), 1.0);
  EXPECT_EQ(predict_raw_plain(t, d, std::vector<double>{2, 5}), -1.0);
  EXPECT_EQ(leaf_index_raw(t, d, std::vector<double>{3, 5}), 2u);
  const PlainTree flat = compile_raw_plain_tree(t, d, 2);
  ASSERT_FALSE(flat.empty());
  EXPECT_FALSE(flat.direct);
  EXPECT_EQ(plain_walk_raw(flat, d, std::vector<double>{2, 5}), -1.0);
  // A full group walks in lockstep, with the row-by-row answers.
  ASSERT_TRUE(flat.stepped);
  std::vector<double> rows;
  for (size_t k = 0; k < kPlainGroup; ++k) {
    const bool infinite = k == 5;  // -1e200 * 1e200 = -inf
    rows.insert(rows.end(), {infinite ? -1e200 : static_cast<double>(k),
                             infinite ? 1e200 : k % 3 == 0 ? NaN : 5.0});
  }
  double out[kPlainGroup];
  plain_walk_raw_group(flat, d, rows.data(), 2, 0, kPlainGroup, out);
  for (size_t k = 0; k < kPlainGroup; ++k) {
    EXPECT_EQ(out[k], plain_walk_raw(flat, d, std::span<const double>(rows).subspan(2 * k, 2))) << k;
  }
  // A plain column beyond the row's width keeps the tree on the checked walk.
  const PlainTree narrow = compile_raw_plain_tree(stump(numeric_split(1, 1, true)), d, 1);
  ASSERT_FALSE(narrow.empty());
  EXPECT_FALSE(narrow.stepped);
  // A definition reading beyond the row is a fault.
  EXPECT_THROW(predict_raw(t, d, std::vector<double>{2}), InternalError);
  // A synthesised index without a definition is missing.
  const DecisionTree undefined = stump(numeric_split(3, 1, true));
  EXPECT_EQ(predict_raw(undefined, d, std::vector<double>{2, 5}), -1.0);
}

TEST(WalkRaw, LeafOutputFromRawValues) {
  BinnedData d = two_columns();
  TreeBuilder b = tree_builder_with_capacity(1);
  add_node(b);
  b.values[0] = 1.0;
  DecisionTree t = tree_from_builder(std::move(b));
  t.ramp_features = {0};
  t.ramp_slopes = {0.5};
  t.leaf_pair_features = {0, 1};
  t.leaf_pair_slopes = {2.0};
  // 1 + 0.5 * bin(15) + 2 * bin(15) * bin(code 3)
  EXPECT_EQ(leaf_value_raw(t, 0, d, std::vector<double>{15, 3}), 1.0 + 0.5 * 2 + 2.0 * 2 * 1);
  EXPECT_EQ(leaf_value_raw(t, 0, d, std::vector<double>{NaN, 3}), 1.0);
  // Categorical lookup: the key is the category match; unknown answers the default.
  CatLookup tab;
  tab.feature = 1;
  tab.bin_values = {10.0, 20.0};
  tab.default_value = -1.0;
  t.cat_lookups[0] = tab;
  EXPECT_EQ(leaf_value_raw(t, 0, d, std::vector<double>{15, 2.8}), 20.0);
  // The match takes the first code not below the value: 3.2 matches nothing.
  EXPECT_EQ(leaf_value_raw(t, 0, d, std::vector<double>{15, 3.2}), -1.0);
  EXPECT_THROW(leaf_value_raw(t, 0, d, std::vector<double>{15}), InternalError);
  // A declared-categorical numeric column gives hashed keys (top 8 bits).
  d.cll_is_categorical = {true, true};
  const uint64_t key = (static_cast<uint64_t>(int64_t{15}) * 0x9E3779B97F4A7C15ull) >> 56;
  EXPECT_EQ(raw_value_to_cat_bin(0, std::vector<double>{15.9, 0}, d), std::optional<uint64_t>(key));
  EXPECT_FALSE(raw_value_to_cat_bin(0, std::vector<double>{NaN, 0}, d).has_value());
}

TEST(WalkRaw, PlainFormsAgreeWithTheGeneralWalk) {
  std::mt19937_64 rng(11);
  const size_t n_cols = 5, n_rows = 200;
  const auto edges = testing::even_edges(n_cols, 16);
  const auto x = testing::random_rows(rng, n_rows, n_cols, 0.1);
  const BinnedData d = make_bins(edges, {}, x, n_rows);
  for (int k = 0; k < 10; ++k) {
    const DecisionTree t = testing::random_tree(rng, n_cols, 20, 6);
    const PlainTree flat = compile_raw_plain_tree(t, d, n_cols);
    ASSERT_FALSE(flat.empty());
    ASSERT_TRUE(flat.direct);
    for (size_t r = 0; r < n_rows; r += kPlainGroup) {
      // Groups: lockstep for full groups, row by row for the last one.
      const size_t n = std::min(kPlainGroup, n_rows - r);
      double out[kPlainGroup];
      plain_walk_raw_group(flat, d, x.data(), n_cols, r, n, out);
      for (size_t k = 0; k < n; ++k) {
        EXPECT_EQ(out[k], t.values[leaf_index_binned(t, d, r + k)]);
      }
    }
    for (size_t r = 0; r < n_rows; ++r) {
      const std::span<const double> row(x.data() + r * n_cols, n_cols);
      const double want = t.values[leaf_index_binned(t, d, r)];
      EXPECT_EQ(predict_raw(t, d, row), want);
      EXPECT_EQ(predict_raw_plain(t, d, row), want);
      EXPECT_EQ(plain_walk_raw(flat, d, row), want);
      EXPECT_EQ(leaf_index_raw(t, d, row), leaf_index_binned(t, d, r));
    }
  }
}

TEST(WalkRaw, DeepBlendsAreRefusedNotOverflowed) {
  const BinnedData d = two_columns();
  TreeBuilder b = tree_builder_with_capacity(2 * kMaxRawWalkDepth + 8);
  add_node(b);
  uint32_t node = 0;
  for (uint32_t depth = 0; depth <= kMaxRawWalkDepth + 1; ++depth) {
    const auto [l, r] = apply_split_to_node(b, node, cat_split(1, {0b1}), 0.0);
    b.node_count[l] = 1;
    b.node_count[r] = 1;
    node = l;
  }
  const DecisionTree t = tree_from_builder(std::move(b));
  EXPECT_THROW(predict_raw(t, d, std::vector<double>{0, 7}), InternalError);
  EXPECT_EQ(predict_raw(t, d, std::vector<double>{0, 3}), 0.0);  // known: no recursion
}

}  // namespace
}  // namespace vellox
