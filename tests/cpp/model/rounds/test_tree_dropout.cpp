// Tree dropout with its leaf cache, the fold state of fold-ordered boosting
// and the out-of-bag state of ordered boosting.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "model/loop/boosting_loop.h"
#include "model/rounds/fold_state.h"
#include "model/rounds/out_of_bag.h"
#include "model_fixtures.h"
#include "model/rounds/tree_dropout.h"
#include "tree/bins/binning.h"
#include "tree/walk/walk_binned.h"
#include "tree_fixtures.h"

namespace vellox {
namespace {

using vellox::testing::default_model;

using vellox::testing::even_edges;
using vellox::testing::make_bins;
using vellox::testing::numeric_split;
using vellox::testing::random_rows;
using vellox::testing::random_tree;
using vellox::testing::stump;

// Four rows of one feature, bins 0..3; the stump sends bins 0-1 left.
BinnedData four_rows() { return make_bins({{0.0, 1.0, 2.0, 3.0}}, {false}, {0.0, 1.0, 2.0, 3.0}, 4); }

// A seed whose first uniform draw is below `rate`.
uint64_t seed_dropping_first(double rate) {
  // Builds a fresh Rng for each seed from 0 upward and returns the first seed whose first
  // uniform_f64 draw falls below rate, so a drop test knows its single tree will be picked.
  for (uint64_t s = 0;; ++s) {
    Rng r(s);
    if (r.uniform_f64() < rate) return s;
  }
}

TEST(TreeDropout, EmptyEnsembleDrawsNothing) {
  VelloxModel m = default_model();
  TreeDropout dropout(0.5);
  const BinnedData bins = four_rows();
  std::vector<double> margins(4, 0.0);
  // Two generators with the same seed: comparing their next draws at the end shows that drop took
  // no random numbers from an empty ensemble.
  Rng rng(1), fresh(1);
  EXPECT_FALSE(dropout.drop(m, bins, margins, rng));
  EXPECT_EQ(dropout.factor(), 1.0);
  EXPECT_EQ(rng.next_u64(), fresh.next_u64());
}

TEST(TreeDropout, DroppingOneTreeOfWeightOneSplitsItsWeightWithTheNewTree) {
  VelloxModel m = default_model();
  m.learning_rate = 0.5;
  const BinnedData bins = four_rows();
  TreeDropout dropout(0.5);
  m.trees.push_back(stump(numeric_split(0, 1), -2.0, 4.0));
  m.dart_tree_weights.push_back(1.0);
  dropout.append(m.trees[0], bins, {});
  // Rows 0-1 take the left leaf -2.0 and rows 2-3 the right leaf 4.0, each times the learning rate
  // 0.5.
  std::vector<double> margins{-1.0, -1.0, 2.0, 2.0};  // lr * the tree
  Rng rng(seed_dropping_first(0.5));
  // The chosen seed makes the one tree a drop, so drop reports true.
  ASSERT_TRUE(dropout.drop(m, bins, margins, rng));
  // Dropping the only tree takes its whole contribution out of the margins.
  EXPECT_EQ(margins, (std::vector<double>(4, 0.0)));
  // One dropped tree of weight one gives a factor of 0.5, which the test then uses as the new
  // tree's weight.
  EXPECT_EQ(dropout.factor(), 0.5);
  // The new tree is pushed at weight 0.5; then the dropped tree returns at 0.5.
  m.trees.push_back(stump(numeric_split(0, 2), 1.0, 3.0));
  m.dart_tree_weights.push_back(dropout.factor());
  dropout.append(m.trees[1], bins, {});
  std::vector<double> eval_margins(4, 0.0);
  EvalSet eval;
  eval.bins = bins.bin_indices;
  eval.n_eval_rows = 4;
  // rescale updates the stored weights, the training margins and, through the eval set's bins, the
  // evaluation margins in one call.
  dropout.rescale(m, bins, margins, &eval, eval_margins);
  EXPECT_EQ(m.dart_tree_weights, (std::vector<double>{0.5, 0.5}));
  // Only the dropped tree returns to the training margins: 0.5 lr * 0.5 weight * -2.0 = -0.5 and
  // 0.5 * 0.5 * 4.0 = 1.0. The new tree's outputs are not added here.
  EXPECT_EQ(margins, (std::vector<double>{-0.5, -0.5, 1.0, 1.0}));
  // The evaluation margins move by lr * (0.5 - 1) * the dropped tree.
  EXPECT_EQ(eval_margins, (std::vector<double>{0.5, 0.5, -1.0, -1.0}));
  // The dropped list is cleared, so the next round starts with nothing dropped.
  EXPECT_TRUE(dropout.dropped().empty());
}

TEST(TreeDropout, CachedOutputsAreTheWalkedOutputsBitForBit) {
  std::mt19937_64 gen(7);
  const size_t n_rows = 5000, n_features = 3;
  const std::vector<double> x = random_rows(gen, n_rows, n_features, 0.1);
  const BinnedData bins = make_bins(even_edges(n_features, 16), {false, false, false}, x, n_rows);
  // Leaf indices of one, two and four bytes.
  for (const size_t depth : {4, 9, 16}) {
    // A random tree over three features and 16 bins at the given depth.
    DecisionTree t = random_tree(gen, n_features, 16, depth);
    // Ramp terms read the row's bins at the leaf.
    t.ramp_k = 1;
    // A ramp feature and slope on every node make each row's output depend on its own bin, so the
    // cached path must add the ramp term and not only the leaf value.
    t.ramp_features.assign(t.n_nodes(), 1);
    t.ramp_slopes.assign(t.n_nodes(), 0.01);
    TreeDropout dropout(0.3);
    // A partial leaf cache: the rows it does not know are walked.
    std::vector<uint32_t> leaf_of_row(n_rows, NO_FEATURE);
    // Every third row gets its leaf from the binned walk; NO_FEATURE marks the other rows as
    // unknown.
    for (size_t i = 0; i < n_rows; i += 3) leaf_of_row[i] = leaf_index_binned(t, bins, i);
    dropout.append(t, bins, leaf_of_row);
    std::vector<double> out(n_rows, 0.0);
    // Tree index 0 at scale 1.0 writes the plain tree output, which ASSERT_EQ then compares with
    // exact double equality.
    dropout.add_output(0, t, bins, out, 1.0);
    for (size_t i = 0; i < n_rows; ++i) {
      ASSERT_EQ(out[i], predict_value_binned(t, bins, i)) << "depth " << depth << " row " << i;
    }
  }
}

TEST(FoldState, ExistsForEnoughRowsAndDealsRowsEvenly) {
  VelloxModel m = default_model();
  m.fold_ordered = 16;
  // With fold_ordered 16, 60 rows get no fold state but 100 rows do. The third argument set to
  // true turns it off, and so does a nonzero dart_rate.
  EXPECT_FALSE(uses_fold_state(m, 60, false));
  EXPECT_TRUE(uses_fold_state(m, 100, false));
  EXPECT_FALSE(uses_fold_state(m, 100, true));
  m.dart_rate = 0.1;
  EXPECT_FALSE(uses_fold_state(m, 100, false));
  struct Case {
    uint64_t fold_ordered, n, want_k;
  };
  // The fold count is not always the one asked for: 16 folds over 20 rows give 10, while 2 folds
  // over a single row keep 2.
  for (const Case c : {Case{16, 100, 16}, Case{3, 12, 3}, Case{2, 1, 2}, Case{16, 20, 10}}) {
    const std::vector<double> margins(c.n, 0.25);
    const FoldState fs(c.fold_ordered, 5, margins);
    EXPECT_EQ(fs.folds, c.want_k);
    std::vector<uint64_t> per_fold(fs.folds, 0);
    // Counts the rows dealt to each fold; fold ids are bytes, so they index per_fold directly.
    for (uint8_t f : fs.fold) ++per_fold[f];
    for (uint64_t k = 0; k < fs.folds; ++k) {
      // Folds differ by at most one row, with the extra rows in the lowest folds. For example, 100
      // rows in 16 folds give four folds of 7 and twelve of 6.
      EXPECT_EQ(per_fold[k], c.n / c.want_k + (k < c.n % c.want_k ? 1 : 0)) << c.n << " fold " << k;
    }
    EXPECT_EQ(fs.margins, margins);
  }
  // The fold shuffle uses its own generator, seeded from seed + 77178.
  const FoldState fs(3, 5, std::vector<double>(12, 0.0));
  Rng rng(5 + 77178);
  std::vector<uint32_t> order(12);
  std::iota(order.begin(), order.end(), 0u);
  rng.shuffle(std::span<uint32_t>(order));
  // Rows are dealt round-robin in shuffled order, so the i-th row of the shuffle lands in fold i %
  // 3.
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(fs.fold[order[i]], i % 3);
}

TEST(FoldState, RowsMoveByTheLeafValueOfTheOtherFolds) {
  const BinnedData bins = four_rows();
  FoldState fs(2, 0, std::vector<double>(4, 0.0));
  // The fold assignment is set by hand to replace the shuffle, so the expected margins can be
  // worked out.
  fs.fold = {0, 1, 0, 1};
  const DecisionTree t = stump(numeric_split(0, 1), -1.0, 1.0);
  const std::vector<double> g{1.0, 3.0, -2.0, -4.0}, h{1.0, 1.0, 2.0, 2.0};
  // Per the expected values below, 1.0 is the term added to each hessian sum and 0.5 scales each
  // leaf value.
  fs.add_tree(t, bins, g, h, {}, 1.0, 0.5, {});
  // Row 0 (left, fold 0) sees row 1: -0.5 * 3 / (1 + 1); row 1 sees row 0.
  // Row 2 (right, fold 0) sees row 3: -0.5 * -4 / (1 + 2).
  EXPECT_EQ(fs.margins, (std::vector<double>{-0.5 * (3.0 / 2.0), -0.5 * (1.0 / 2.0),
                                             -0.5 * (-4.0 / 3.0), -0.5 * (-2.0 / 3.0)}));
  // Post-growth leaf changes reach the fold margins: values halved after growth.
  FoldState scaled(2, 0, std::vector<double>(4, 0.0));
  scaled.fold = fs.fold;
  const std::vector<double> halved{1.0, 0.5, 0.5};
  // halved holds one value per node of the stump. Row 0's move shrinks from -0.75 to -0.375.
  scaled.add_tree(t, bins, g, h, {}, 1.0, 0.5, halved);
  EXPECT_EQ(scaled.margins[0], -0.5 * ((3.0 / 2.0) * 0.5));
  // A leaf with too little hessian outside the row's fold leaves it alone.
  FoldState thin(2, 0, std::vector<double>(4, 0.0));
  thin.fold = fs.fold;
  // Row 1's hessian is zero. Row 0, in fold 0 on the left, sees only row 1 from the other fold
  // there.
  const std::vector<double> thin_h{1.0, 0.0, 1.0, 1.0};
  thin.add_tree(t, bins, g, thin_h, {}, 1.0, 0.5, {});
  EXPECT_EQ(thin.margins[0], 0.0);
  // Row 1 still moves, because row 0 on its side has hessian 1.
  EXPECT_NE(thin.margins[1], 0.0);
}

TEST(OutOfBag, RowsOutsideTheSampleCollectTheWeightedOutputs) {
  const BinnedData bins = four_rows();
  OutOfBagState oob(4, 0.5);
  // Every row starts with the blended value given to the constructor.
  EXPECT_EQ(oob.blended, (std::vector<double>(4, 0.5)));
  const DecisionTree t = stump(numeric_split(0, 1), -1.0, 2.0);
  // Row 0 is sampled twice and row 3 once, so only rows 1 and 2 are out of bag.
  const std::vector<uint32_t> sampled{0, 0, 3};
  oob.add_tree(t, bins, sampled, 0.5);
  EXPECT_EQ(oob.count, (std::vector<uint32_t>{0, 1, 1, 0}));
  // Weight 0.5 times the leaf: row 1 gets 0.5 * -1.0 and row 2 gets 0.5 * 2.0.
  EXPECT_EQ(oob.sum, (std::vector<double>{0.0, -0.5, 1.0, 0.0}));
  // The squares of the weighted outputs, per row: 0.25 and 1.0.
  EXPECT_EQ(oob.square_sum, (std::vector<double>{0.0, 0.25, 1.0, 0.0}));
}

TEST(OutOfBag, BlendTrustsConfidentRowsLateInTheRun) {
  OutOfBagState oob(3, 0.0);
  oob.count = {0, 2, 4};
  oob.sum = {0.0, 1.0, 2.0};
  oob.square_sum = {0.0, 0.5, 1.0};
  const std::vector<double> train{1.0, 2.0, 3.0};
  // Round 0: c = 1, every b is 0.
  oob.blend(0, 4, 3, 0.0, train);
  EXPECT_EQ(oob.blended, train);
  // At round 2, c = cos(pi * 2 / 4), which is about 0.
  oob.blend(2, 4, 3, 0.0, train);
  // a = |3 * mean - 0| = (1.5, 1.5): tau = 0.75^2; variances 0.
  const double c = std::cos(std::numbers::pi * 2.0 / 4.0);
  // Each weight b is (1 - c) / 2 times a logistic in (count - 3) / 2. Row 1, with two out-of-bag
  // trees, gets about 0.19, and row 2, with four, about 0.31.
  const double b1 = (1.0 - c) * 0.5 * (1.0 / (std::exp(-(2.0 - 3.0) * 0.5) + 1.0));
  const double b2 = (1.0 - c) * 0.5 * (1.0 / (std::exp(-(4.0 - 3.0) * 0.5) + 1.0));
  // Row 0 has no out-of-bag trees and keeps its training margin.
  EXPECT_EQ(oob.blended[0], 1.0);
  EXPECT_EQ(oob.blended[1], 1.5 * b1 + (1.0 - b1) * 2.0);
  EXPECT_EQ(oob.blended[2], 1.5 * b2 + (1.0 - b2) * 3.0);
}

TEST(OutOfBag, LeafFactorShrinksAfterThreeStalledChecks) {
  VelloxModel m = default_model();
  const size_t n = 100;
  OutOfBagState oob(n, 0.0);
  std::vector<double> y(n, 1.0);
  for (size_t i = 0; i < n; ++i) {
    oob.count[i] = 2;
    // Every row has the same loss, (1 - 0.5)^2 = 0.25, so no check after the first can improve on
    // it.
    oob.sum[i] = 0.2;  // p = 5 * 0.2 / 2 = 0.5 with 5 trees
  }
  // With only 4 trees no check runs, and best_loss stays at infinity.
  oob.update_leaf_factor(m, y, 4);  // fewer than 5 trees: no check
  EXPECT_EQ(oob.best_loss, std::numeric_limits<double>::infinity());
  oob.update_leaf_factor(m, y, 5);
  EXPECT_EQ(oob.best_loss, 0.25);
  // Two checks that do not beat 0.25 raise stall to 2 but leave the factor alone.
  for (int i = 0; i < 2; ++i) oob.update_leaf_factor(m, y, 5);
  EXPECT_EQ(oob.leaf_factor, 1.0);
  EXPECT_EQ(oob.stall, 2u);
  // The third stalled check multiplies the factor by 0.7 and resets stall.
  oob.update_leaf_factor(m, y, 5);
  EXPECT_EQ(oob.leaf_factor, 0.7);
  EXPECT_EQ(oob.stall, 0u);
  for (int i = 0; i < 30; ++i) oob.update_leaf_factor(m, y, 5);
  // Thirty more stalled checks leave the factor at 0.25 and no lower.
  EXPECT_EQ(oob.leaf_factor, 0.25);
  // 99 rows never check.
  OutOfBagState small(99, 0.0);
  small.count.assign(99, 2);
  small.update_leaf_factor(m, std::vector<double>(99, 1.0), 5);
  EXPECT_EQ(small.best_loss, std::numeric_limits<double>::infinity());
}

TEST(OutOfBag, OrderedBoostingBlendsFromTheThirdRoundOn) {
  std::mt19937_64 gen(3);
  const size_t n = 400;
  const std::vector<double> x = random_rows(gen, n, 3, 0.05);
  std::vector<double> y(n);
  // The target follows feature 0, with 1.0 for missing values, plus a step of one on every third
  // row.
  for (size_t i = 0; i < n; ++i) y[i] = std::isnan(x[i * 3]) ? 1.0 : 0.05 * x[i * 3] + (i % 3 == 0);
  const auto train = [&](bool ordered) {
    VelloxModel m = default_model();
    m.subsample_rate = 0.5;
    m.ordered_boost = ordered;
    m.prob_avg = true;  // no count shrinkage of the leaves
    m.max_depth = 3;
    // Both runs bin the same columns with 64 bins and seed 0, so any difference comes from
    // ordered_boost alone.
    BinnedData bins = binned_data_from_columns(x, n, 3, 64, {false, false, false}, 0);
    SingleOutputInputs in;
    in.y = y;
    in.n_rows = n;
    in.n_features = 3;
    in.n_rounds = 6;
    in.x = x;
    in.n_cols = 3;
    train_single_output(m, bins, in);
    return m.trees;
  };
  const std::vector<DecisionTree> plain = train(false), ordered = train(true);
  ASSERT_EQ(ordered.size(), 6u);
  // Rounds 0 and 1 see the training margins; round 2 the blend.
  EXPECT_EQ(ordered[0].values, plain[0].values);
  EXPECT_EQ(ordered[1].values, plain[1].values);
  // Round 2 is the first grown on the blended margins, so its leaves differ from the plain run.
  EXPECT_NE(ordered[2].values, plain[2].values);
  const std::vector<DecisionTree> again = train(true);
  // A second ordered run repeats every leaf value exactly, so the out-of-bag blend is
  // deterministic.
  for (size_t t = 0; t < 6; ++t) EXPECT_EQ(again[t].values, ordered[t].values);
}

}  // namespace
}  // namespace vellox
