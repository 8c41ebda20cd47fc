/*
 * Exercises the binned tree walks, which route a row through a DecisionTree by comparing uint16
 * bin codes. The walks come in feature-major (stride) and row-major layouts, alongside the flat
 * PlainTree copies and group walks built by compile_plain_tree. A leaf's output is its value plus
 * ramp, pair and quadratic terms, unless a CatLookup replaces all of it with a table cell keyed by
 * bins. Malformed trees must raise InternalError rather than loop, and every form must agree with
 * leaf_index_bins on random trees.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tree/plain_tree.h"
#include "tree/walk/walk_binned.h"
#include "tree_fixtures.h"
#include "util/errors.h"

namespace vellox {
namespace {

using testing::cat_split;
using testing::numeric_split;
using testing::stump;

// Builds a one-node tree, so every walk stops at the root leaf and only the leaf terms vary.
DecisionTree single_leaf(double value) {
  TreeBuilder b = tree_builder_with_capacity(1);
  add_node(b);
  b.values[0] = value;
  return tree_from_builder(std::move(b));
}

// Cell i holds the value i, so a lookup's answer is the cell index it computed; -7 marks the
// default.
CatLookup table(bool numeric, uint32_t f1, uint32_t f2, uint32_t f3, size_t cells) {
  CatLookup t;
  t.feature = f1;
  t.feature2 = f2;
  t.feature3 = f3;
  t.is_numeric = numeric;
  t.default_value = -7.0;
  for (size_t i = 0; i < cells; ++i) t.bin_values.push_back(static_cast<double>(i));
  return t;
}

// One row of three features as a feature-major matrix of stride 1.
double on_bins(const DecisionTree& t, std::vector<uint16_t> bins,
               std::vector<uint16_t> keys = {}) {
  return predict_value_bins(t, bins, 1, 0, keys);
}

TEST(WalkBinned, LeafTermsAddToTheValue) {
  DecisionTree t = single_leaf(1.0);
  // ramp_k of 2 gives each leaf two ramp entries; the NO_FEATURE entry adds nothing, so its 9.0
  // slope never shows in the sums.
  t.ramp_k = 2;
  t.ramp_features = {0, NO_FEATURE};
  t.ramp_slopes = {0.5, 9.0};
  t.leaf_pair_features = {1, 2};
  t.leaf_pair_slopes = {0.25};
  t.quad_n_interactions = 2;
  t.quad_pairs = {{0, 1}, {1, 2}};
  t.quad_slopes = {0.125, 1.0};
  // bins 3, 2, 4: 1 + 0.5*3 + 0.25*2*4 + 0.125*3*2 + 1*2*4
  EXPECT_EQ(on_bins(t, {3, 2, 4}), 1.0 + 1.5 + 2.0 + 0.75 + 8.0);
  // A missing bin drops only the terms that read it.
  EXPECT_EQ(on_bins(t, {MISSING_BIN, 2, 4}), 1.0 + 2.0 + 8.0);
  EXPECT_EQ(leaf_additive_terms(t, 0, std::vector<uint16_t>{3, 2, 4}, 1, 0), 1.5 + 2.0 + 0.75 + 8.0);
  EXPECT_EQ(leaf_additive_terms(t, 0, std::vector<uint16_t>{3, 2, 4}, 1, 1), 0.0);
  // Row-major form reads the same terms; a feature outside the row adds nothing.
  EXPECT_EQ(predict_value_rowbins(t, std::vector<uint16_t>{3, 2, 4}, 3, 0), 13.25);
  // Width 2 leaves feature 2 outside the row. That drops the 0.25*2*4 pair term and the 1*2*4
  // quadratic term, giving 1 + 1.5 + 0.75.
  EXPECT_EQ(predict_value_rowbins(t, std::vector<uint16_t>{3, 2}, 2, 0), 1.0 + 1.5 + 0.75);
  // Term arrays too short for the leaf are skipped.
  t.ramp_features = {0};
  // With ramp_k still 2, a single ramp entry is too few, so the whole 1.5 ramp term goes while the
  // other terms stay: 11.75.
  EXPECT_EQ(on_bins(t, {3, 2, 4}), 1.0 + 2.0 + 0.75 + 8.0);
}

TEST(WalkBinned, LookupTableReplacesValueAndTerms) {
  DecisionTree t = single_leaf(100.0);
  t.ramp_k = 1;
  t.ramp_features = {0};
  t.ramp_slopes = {1000.0};
  t.cat_lookups[0] = table(false, 1, NO_FEATURE, NO_FEATURE, 10);
  // The table on feature 1 answers cell 4, so 4.0; the leaf value 100 and the 1000 ramp slope are
  // both ignored.
  EXPECT_EQ(on_bins(t, {3, 4, 0}), 4.0);
  EXPECT_EQ(on_bins(t, {3, MISSING_BIN, 0}), -7.0);
  EXPECT_EQ(on_bins(t, {3, 12, 0}), -7.0);  // beyond the table
  // Keys come from the key matrix when one is given.
  EXPECT_EQ(on_bins(t, {3, 4, 0}, {0, 6, 0}), 6.0);
  // A key feature beyond the key matrix answers the default.
  EXPECT_EQ(on_bins(t, {3, 4, 0}, {0}), -7.0);
}

TEST(WalkBinned, NumericTableCoarseBins) {
  DecisionTree t = single_leaf(0.0);
  CatLookup tab = table(true, 0, NO_FEATURE, NO_FEATURE, 16);
  tab.n_coarse_bins = 16;
  t.cat_lookups[0] = tab;
  // The expected cells fit floor(b * 16 / 256) capped at 15: 255 gives 15, 16 gives 1, and 300 is
  // capped at 15.
  EXPECT_EQ(on_bins(t, {255}), 15.0);
  EXPECT_EQ(on_bins(t, {16}), 1.0);
  EXPECT_EQ(on_bins(t, {300}), 15.0);
  EXPECT_EQ(on_bins(t, {MISSING_BIN}), -7.0);
  // Pair without a stride: c(b2) + c(b1) * K.
  tab = table(true, 0, 1, NO_FEATURE, 64);
  tab.n_coarse_bins = 4;
  t.cat_lookups[0] = tab;
  // With four coarse bins, c(70) = 1 and c(200) = 3, so the cell is 1 + 3 * 4 = 13.
  EXPECT_EQ(on_bins(t, {200, 70}), 1.0 + 3.0 * 4.0);
  // Here an absent numeric key faults, whereas a categorical key feature beyond the key matrix
  // answered the default above.
  EXPECT_THROW(on_bins(t, {200}), InternalError);  // numeric key beyond the bins
}

TEST(WalkBinned, CategoricalTableKeys) {
  DecisionTree t = single_leaf(0.0);
  t.cat_lookups[0] = table(false, 0, 1, NO_FEATURE, 10);
  EXPECT_EQ(on_bins(t, {3, 4}), 5.0);  // (3 * 257 + 4) mod 10
  CatLookup exact = table(false, 0, 1, NO_FEATURE, 40);
  exact.pair_stride = 5;
  t.cat_lookups[0] = exact;
  EXPECT_EQ(on_bins(t, {3, 4}), 19.0);
  CatLookup triple = table(false, 0, 1, 2, 200);
  triple.pair_stride = 5;
  triple.triple_stride = 3;
  t.cat_lookups[0] = triple;
  EXPECT_EQ(on_bins(t, {2, 1, 2}), 3.0 * (2 * 5 + 1) + 2);
  triple.triple_stride = 0;
  t.cat_lookups[0] = triple;
  // Without a triple stride the three bins are combined as shown and reduced mod the table size:
  // 533 mod 200 = 133.
  EXPECT_EQ(on_bins(t, {2, 1, 2}), static_cast<double>((2 * 257 + 1 * 17 + 2) % 200));
  EXPECT_EQ(on_bins(t, {2, 1, MISSING_BIN}), -7.0);
}

TEST(WalkBinned, ScoredWalkComparesTheRunningScore) {
  DecisionTree t = stump(numeric_split(0, 0, false));
  // SCORE_FEATURE makes the root compare the running score, passed as the last argument, against
  // oblique_thresholds[0].
  t.split_features[0] = SCORE_FEATURE;
  t.oblique_thresholds[0] = 0.5f;
  const std::vector<uint16_t> bins{0};
  // 0.5 is not above 0.5, so the row goes left to -1, while 0.6 goes right.
  EXPECT_EQ(predict_value_bins_scored(t, bins, 1, 0, {}, 0.5), -1.0);
  EXPECT_EQ(predict_value_bins_scored(t, bins, 1, 0, {}, 0.6), 1.0);
  // Non-finite scores take the right child, including -inf even though it is below the threshold.
  EXPECT_EQ(predict_value_bins_scored(t, bins, 1, 0, {}, std::nan("")), 1.0);
  EXPECT_EQ(predict_value_bins_scored(t, bins, 1, 0, {}, -INFINITY), 1.0);
  // Only the scored walk takes score nodes.
  EXPECT_THROW(predict_value_bins(t, bins, 1, 0, {}), InternalError);
}

TEST(WalkBinned, MalformedTreesFaultInsteadOfLooping) {
  const std::vector<uint16_t> bins{0, 0};
  DecisionTree loop = stump(numeric_split(0, 5));
  loop.left_children[0] = 0;
  EXPECT_THROW(predict_value_bins(loop, bins, 1, 0, {}), InternalError);
  DecisionTree beyond = stump(numeric_split(0, 5));
  // Child 9 does not exist in a three-node stump.
  beyond.left_children[0] = 9;
  EXPECT_THROW(leaf_index_bins(beyond, bins, 1, 0), InternalError);
  DecisionTree backwards = stump(numeric_split(0, 5));
  backwards.split_features[1] = 0;  // node 1 split, its children point back
  backwards.left_children[1] = 1;
  EXPECT_THROW(predict_value_rowbins_plain(backwards, bins, 2, 0), InternalError);
  // Only features 0 and 1 exist in two bins at stride 1.
  DecisionTree wide = stump(numeric_split(5, 5));
  EXPECT_THROW(predict_value_bins_plain(wide, bins, 1, 0), InternalError);
  DecisionTree short_arrays = stump(numeric_split(0, 5));
  short_arrays.split_bins.clear();
  EXPECT_THROW(predict_value_bins(short_arrays, bins, 1, 0, {}), InternalError);
  EXPECT_THROW(predict_value_bins(DecisionTree{}, bins, 1, 0, {}), InternalError);
  // The flat copies refuse such trees, so the checked walkers handle them.
  EXPECT_TRUE(compile_plain_tree(loop, 2).empty());
  EXPECT_TRUE(compile_plain_tree(beyond, 2).empty());
  EXPECT_TRUE(compile_plain_tree(wide, 2).empty());
  EXPECT_FALSE(compile_plain_tree(stump(numeric_split(0, 5)), 2).empty());
}

TEST(WalkBinned, AllFormsAgreeOnPlainTrees) {
  std::mt19937_64 rng(7);
  const size_t n_rows = 300, n_cols = 6;
  // The same bins are stored in row-major (rowb) and feature-major (colb) order.
  std::vector<uint16_t> rowb(n_rows * n_cols), colb(n_rows * n_cols);
  std::uniform_int_distribution<int> bin(0, 20);
  for (size_t r = 0; r < n_rows; ++r) {
    for (size_t f = 0; f < n_cols; ++f) {
      // The first draw marks the bin missing with odds of 1 in 21; a second draw supplies the bin
      // itself.
      const uint16_t b = bin(rng) == 20 ? MISSING_BIN : static_cast<uint16_t>(bin(rng));
      rowb[r * n_cols + f] = b;
      colb[f * n_rows + r] = b;
    }
  }
  for (int k = 0; k < 20; ++k) {
    DecisionTree t = testing::random_tree(rng, n_cols, 20, 5);
    // Turn a few splits categorical to cover masks in every form.
    for (size_t v = 0; v < t.n_nodes(); v += 5) {
      if (t.is_leaf(v)) continue;
      t.is_cat_split[v] = true;
      t.cat_left_masks[v] = {rng()};
    }
    const PlainTree flat_row = compile_plain_tree(t, n_cols);
    ASSERT_FALSE(flat_row.empty());
    for (size_t r = 0; r < n_rows; ++r) {
      // leaf_index_bins gives the reference leaf, and all six forms must return that leaf's value.
      const double want = t.values[leaf_index_bins(t, colb, n_rows, r)];
      EXPECT_EQ(predict_value_bins_plain(t, colb, n_rows, r), want);
      EXPECT_EQ(predict_value_bins(t, colb, n_rows, r, {}), want);
      EXPECT_EQ(predict_value_rowbins_plain(t, rowb, n_cols, r), want);
      EXPECT_EQ(predict_value_rowbins(t, rowb, n_cols, r), want);
      EXPECT_EQ(plain_walk_rowbins(flat_row, rowb.data() + r * n_cols), want);
      EXPECT_EQ(plain_walk_bins(flat_row, colb.data(), n_rows, r), want);
    }
  }
}

TEST(WalkBinned, GroupWalksMatchSingleRows) {
  std::mt19937_64 rng(9);
  const size_t n_rows = 203, n_cols = 4;
  std::vector<uint16_t> rowb(n_rows * n_cols);
  // Numeric trees; a third of the nodes categorical; and categorical masks
  // of one to three words with bins up to 199, so bins fall inside and past
  // a node's mask. Missing bins throughout.
  for (const int kind : {0, 1, 2}) {
    const bool categorical = kind > 0;
    const int top = kind == 2 ? 200 : 16;
    std::uniform_int_distribution<int> bin(0, top);
    for (auto& b : rowb) b = bin(rng) == top ? MISSING_BIN : static_cast<uint16_t>(bin(rng));
    DecisionTree t = testing::random_tree(rng, n_cols, 16, 6);
    t.split_bins[0] = 0xFFFF;  // every present bin left, missing by its flag
    if (categorical) {
      for (size_t v = 1; v < t.n_nodes(); v += 3) {
        if (t.is_leaf(v)) continue;
        t.is_cat_split[v] = true;
        t.cat_left_masks[v] = {rng()};
        // Kind 2 widens the mask to one to three words, with any new words all set to one random
        // value.
        if (kind == 2) t.cat_left_masks[v].resize(1 + rng() % 3, rng());
      }
    }
    const PlainTree flat = compile_plain_tree(t, n_cols);
    ASSERT_FALSE(flat.empty());
    EXPECT_EQ(flat.numeric_only, !categorical);
    EXPECT_EQ(flat.depth, 6u);
    // 203 rows leave a short last group, which must match the single-row walks too.
    for (size_t r = 0; r < n_rows; r += kPlainGroup) {
      const size_t n = std::min(kPlainGroup, n_rows - r);
      double out[kPlainGroup];
      // The group walker pulls bins through the lambda, where k is the row within the group and f
      // is the feature.
      plain_walk_group(flat, n, out,
                       [&](size_t k, uint32_t f) { return rowb[(r + k) * n_cols + f]; });
      for (size_t k = 0; k < n; ++k) {
        EXPECT_EQ(out[k], predict_value_rowbins_plain(t, rowb, n_cols, r + k));
        EXPECT_EQ(out[k], predict_value_rowbins(t, rowb, n_cols, r + k));
      }
    }
  }
}

}  // namespace
}  // namespace vellox
