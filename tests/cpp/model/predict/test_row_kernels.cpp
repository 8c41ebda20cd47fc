/*
 * Tests the per-row prediction kernels against hand-computed sums. KernelRig builds a
 * PredictContext over one-column rows and constant-leaf trees; each test then flips context fields
 * and checks the result. Covered are the choice of start value (base score, vertical prior, init
 * score), prior slots, tree weights and factor, category offsets, exponential and poisson-capped
 * output, and checkpoint snapshots. Also covered are score-feature nodes, trees cycling through
 * classes in the classwise kernels, probability averaging with log normalisation, and the error
 * raised for zero classes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/predict/row_kernels.h"
#include "model/predict/row_kernels_classwise.h"
#include "tree_fixtures.h"
#include "util/errors.h"

namespace vellox {
namespace {

using testing::numeric_split;
using testing::stump;

// A single-node tree; every row gets v.
DecisionTree leaf(double v) {
  TreeBuilder b = tree_builder_with_capacity(1);
  add_node(b);
  b.values[0] = v;
  return tree_from_builder(std::move(b));
}

// A context over raw rows of the given width with the given trees.
struct KernelRig {
  // The rig keeps the rows, trees and bins that c is built from; c holds a pointer to bins.
  std::vector<double> rows;
  std::vector<DecisionTree> trees;
  BinnedData bins;
  PredictContext c;

  KernelRig(std::vector<double> x, uint64_t width, std::vector<DecisionTree> ts)
      : rows(std::move(x)), trees(std::move(ts)) {
    // Every column gets the same edges, {0.0, 10.0}.
    bins = testing::make_bins(std::vector<std::vector<double>>(width, {0.0, 10.0}), {}, {}, 0);
    c.rows = rows;
    c.width = width;
    c.raw_rows = rows;
    c.raw_width = width;
    // Width 0 gives zero rows instead of dividing by zero.
    c.n_rows = width == 0 ? 0 : rows.size() / width;
    c.trees = trees;
    c.n_trees_used = trees.size();
    c.binned = &bins;
    set_tree_flags(c, trees.size(), true, true);
  }
};

TEST(RowKernels, StartValuePrecedence) {
  KernelRig s({1.5, 1.5}, 1, {});
  // Intercept 0.5, edges 1.0 and 2.0, one effect per slot. A value's slot is the number of edges
  // below it: 1.0 is in slot 0, 1.5 and 2.0 in slot 1, 7.0 in slot 2.
  VerticalPrior prior{0.5, {{1.0, 2.0}}, {{0.1, 0.2, 0.3}}};
  s.c.base_score = -4.0;
  s.c.vertical_prior = &prior;
  const std::vector<double> init{7.0, 8.0};
  EXPECT_EQ(predict_row(s.c, 0), -4.0);
  s.c.use_vertical_prior = true;
  // Once enabled, the prior replaces the base score: row value 1.5 falls in slot 1, giving 0.5 +
  // 0.2.
  EXPECT_EQ(predict_row(s.c, 0), 0.5 + 0.2);
  s.c.has_init_score = true;
  s.c.init_score = init;
  // The init score takes precedence over both and is read per row: row 1 gets 8.0.
  EXPECT_EQ(predict_row(s.c, 1), 8.0);
}

TEST(RowKernels, VerticalPriorSlots) {
  KernelRig s({0.5, 1.0, 1.5, 2.0, 7.0, std::nan(""), INFINITY}, 1, {});
  VerticalPrior prior{0.5, {{1.0, 2.0}}, {{0.1, 0.2, 0.3}}};
  s.c.vertical_prior = &prior;
  s.c.use_vertical_prior = true;
  // NaN and infinite values get the intercept alone.
  const std::vector<double> want{0.5 + 0.1, 0.5 + 0.1, 0.5 + 0.2, 0.5 + 0.2, 0.5 + 0.3, 0.5, 0.5};
  EXPECT_EQ(predict_row_par_loop(s.c), want);
  prior.effects[0] = {0.1};  // fewer than two effects: ignored
  EXPECT_EQ(predict_row(s.c, 2), 0.5);
}

TEST(RowKernels, TreeWeightsFactorOffsetsAndExp) {
  // The weight list has one entry, so only tree 0 is scaled by 0.5. The factor 0.1 applies to all
  // three trees, summed in tree order from 0.
  KernelRig s({2.9, -2.9, INFINITY}, 1, {leaf(1.0), leaf(2.0), leaf(4.0)});
  const std::vector<double> weights{0.5};
  s.c.use_tree_weights = true;
  s.c.dart_tree_weights = weights;
  s.c.tree_factor = 0.1;
  EXPECT_EQ(predict_row(s.c, 0), ((0.0 + 1.0 * (0.5 * 0.1)) + 2.0 * 0.1) + 4.0 * 0.1);
  std::vector<OrderedCtrMap> maps(1);
  // Rows 2.9 and -2.9 find keys 2 and -2; the infinite row finds no key and gets no offset.
  maps[0][2] = 10.0;
  maps[0][-2] = 20.0;
  s.c.apply_cat_offsets = true;
  s.c.cat_offset_maps = maps;
  // The truncated kernel leaves out category offsets; predict_row adds them on top of the same
  // tree sum.
  const double trees = predict_row_truncated(s.c, 0);
  EXPECT_EQ(predict_row(s.c, 0), trees + 10.0);
  EXPECT_EQ(predict_row(s.c, 1), trees + 20.0);
  EXPECT_EQ(predict_row(s.c, 2), trees);
  s.c.apply_cat_offsets = false;
  s.c.exp_output = true;
  EXPECT_EQ(predict_row(s.c, 0), std::exp(trees));
  EXPECT_EQ(predict_row_truncated(s.c, 0), std::exp(trees));
  // Pruned and masked kernels ignore weights and the exponential.
  EXPECT_EQ(predict_row_masked(s.c, 0), ((1.0 * 0.1) + 2.0 * 0.1) + 4.0 * 0.1);
  // Both give the plain factor-scaled sum, with no weight on tree 0 and no exponential.
  EXPECT_EQ(predict_row_pruned(s.c, 0), ((1.0 * 0.1) + 2.0 * 0.1) + 4.0 * 0.1);
}

TEST(RowKernels, CheckpointsSnapshotInCallerOrder) {
  KernelRig s({1.0, 2.0}, 1, {leaf(1.0), leaf(2.0), leaf(4.0)});
  s.c.base_score = 0.5;
  // Snapshots after 2, 0, 2, 3 and 1 trees from base 0.5: 3.5, 0.5, 3.5, 7.5, 1.5. Duplicates and
  // out-of-order counts each get their own entry.
  s.c.checkpoints = {2, 0, 2, 3, 1};
  s.c.n_trees_used = 3;
  EXPECT_EQ(predict_row_checkpoints(s.c, 0), (std::vector<double>{3.5, 0.5, 3.5, 7.5, 1.5}));
  // The row loop is checkpoint-major: entry k * n_rows + r is checkpoint k of row r.
  const auto all = predict_row_checkpoints_par_loop(s.c);
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0], 3.5);  // checkpoint 0, row 0
  EXPECT_EQ(all[1], 3.5);  // checkpoint 0, row 1
  EXPECT_EQ(all[2], 0.5);
  EXPECT_EQ(all[9], 1.5);
  s.c.checkpoints = {0};
  s.c.exp_output = true;
  EXPECT_EQ(predict_row_checkpoints(s.c, 0), (std::vector<double>{std::exp(0.5)}));
}

// A "poisson" mean is e^margin up to the training cap of 1e15 and the cap
// beyond it, in every kernel that returns means; the masked and pruned
// kernels return the margin itself, and a NaN start stays NaN.
TEST(RowKernels, PoissonMeansStopAtTheCap) {
  // A margin just below log(1e15), so e^margin stays under the cap.
  const double below = std::log(1e15) - 1e-9;
  ASSERT_LT(std::exp(below), 1e15);
  for (const double margin : {0.25, below, 40.0, 800.0, HUGE_VAL}) {
    KernelRig s({1.0}, 1, {leaf(margin)});
    s.c.tree_factor = 1.0;
    s.c.exp_output = true;
    s.c.checkpoints = {1, 0};
    const double mean = margin <= below ? std::exp(margin) : 1e15;
    EXPECT_EQ(predict_row(s.c, 0), mean) << margin;
    EXPECT_EQ(predict_row_truncated(s.c, 0), mean) << margin;
    // Checkpoint 0 has margin 0, and e^0 = 1.0 is below the cap.
    EXPECT_EQ(predict_row_checkpoints(s.c, 0), (std::vector<double>{mean, 1.0})) << margin;
    EXPECT_EQ(predict_row_masked(s.c, 0), margin);
    EXPECT_EQ(predict_row_pruned(s.c, 0), margin);
  }
  KernelRig s({1.0}, 1, {leaf(50.0)});
  const std::vector<double> init{NAN};
  s.c.exp_output = true;
  s.c.has_init_score = true;
  s.c.init_score = init;
  // A NaN start is not capped to 1e15.
  EXPECT_TRUE(std::isnan(predict_row(s.c, 0)));
}

TEST(RowKernels, ScoreNodesUseTheRunningScoreEvenWhenSoft) {
  DecisionTree scored = stump(numeric_split(0, 0), -1.0, 1.0);
  // This node compares the running score with 0.5 instead of reading a column.
  scored.split_features[0] = SCORE_FEATURE;
  scored.oblique_thresholds[0] = 0.5f;
  KernelRig s({1.0}, 1, {leaf(1.0), scored});
  s.c.soft = true;
  s.c.soft_bandwidth = 1.0;
  s.c.soft_scales = {1.0};
  // After tree 0 the running score is 1.0 > 0.5: the score node goes right.
  EXPECT_EQ(predict_row(s.c, 0), 2.0);
  s.c.base_score = -1.0;
  // -1 + 1 = 0 is not above 0.5, so the node goes left: 0 - 1 = -1.
  EXPECT_EQ(predict_row(s.c, 0), -1.0);
}

std::vector<DecisionTree> leaves(std::vector<double> vs) {
  std::vector<DecisionTree> ts;
  for (double v : vs) ts.push_back(leaf(v));
  return ts;
}

TEST(ClasswiseKernels, TreesCycleThroughClasses) {
  // Leaves are powers of two, so each class sum shows exactly which trees it received.
  KernelRig s({0.0}, 1, leaves({1, 2, 4, 8, 16, 32, 64}));
  s.c.n_classes = 3;
  s.c.trees_per_class = 1;
  // Tree i goes to class i % 3: class 0 gets trees 0, 3 and 6.
  EXPECT_EQ(predict_row_classwise(s.c, 0), (std::vector<double>{1 + 8 + 64, 2 + 16, 4 + 32}));
  s.c.trees_per_class = 2;
  // A round is 2 * 3 trees, each class taking two in a row; tree 6 starts the next round, for
  // class 0.
  EXPECT_EQ(predict_row_classwise(s.c, 0), (std::vector<double>{1 + 2 + 64, 4 + 8, 16 + 32}));
  // Class base scores of the wrong length are ignored; of the right length used.
  const std::vector<double> two{100, 200}, three{100, 200, 300};
  s.c.class_base_scores = two;
  // With 2 entries for 3 classes, the base scores are ignored, leaving class 0 at 1 + 2 + 64 = 67.
  EXPECT_EQ(predict_row_classwise(s.c, 0)[0], 67.0);
  s.c.class_base_scores = three;
  EXPECT_EQ(predict_row_classwise(s.c, 0), (std::vector<double>{167, 212, 348}));
  const std::vector<double> init{-1, -2, -3};
  s.c.has_init_score = true;
  s.c.init_score = init;
  // The init score replaces the class base scores: 67 - 1, 12 - 2, 48 - 3.
  EXPECT_EQ(predict_row_classwise(s.c, 0), (std::vector<double>{66, 10, 45}));
  // The pruned kernel ignores the init score but still adds the class base scores.
  EXPECT_EQ(predict_row_pruned_classwise(s.c, 0), (std::vector<double>{167, 212, 348}));
  // Row loop: classes of a row are contiguous.
  EXPECT_EQ(predict_row_classwise_par_loop(s.c), (std::vector<double>{66, 10, 45}));
}

TEST(ClasswiseKernels, ProbabilityAveraging) {
  std::vector<double> p{0.2, 0.3, 0.5};
  normalise_log_probabilities(p);
  // Each value is divided by the sum, here 1.0, then logged.
  EXPECT_EQ(p, (std::vector<double>{std::log(0.2 / 1.0), std::log(0.3 / 1.0), std::log(0.5 / 1.0)}));
  p = {0, 0, 1};
  normalise_log_probabilities(p);
  // Zero probabilities become log(1e-15) instead of minus infinity.
  EXPECT_EQ(p, (std::vector<double>{std::log(1e-15), std::log(1e-15), 0.0}));
  p = {0, 0, 0};
  normalise_log_probabilities(p);
  EXPECT_EQ(p, (std::vector<double>(3, -std::log(3.0))));
  p = {1, NAN, 1};
  normalise_log_probabilities(p);
  // An all-zero or NaN-bearing vector falls back to the uniform -log 3.
  EXPECT_EQ(p, (std::vector<double>(3, -std::log(3.0))));

  // d = 2, K = 2: class 0 owns trees 0, 1; class 1 trees 2, 3.
  KernelRig s({0.0}, 1, leaves({0.2, 0.4, 0.6, 0.8}));
  s.c.n_classes = 2;
  s.c.trees_per_class = 2;
  s.c.prob_avg = true;
  s.c.tree_factor = 0.3;  // not applied when averaging
  const std::vector<double> init{5, 5};
  s.c.has_init_score = true;
  s.c.init_score = init;  // ignored when averaging
  // Each class averages its own two trees, then the result is normalised.
  std::vector<double> want{(0.2 + 0.4) * 0.5, (0.6 + 0.8) * 0.5};
  normalise_log_probabilities(want);
  EXPECT_EQ(predict_row_classwise(s.c, 0), want);
  // Masked averaging divides by the trees the mask kept per class.
  const std::vector<uint8_t> mask{1, 0, 0, 0};
  // Only tree 0 is kept: class 0 averages 0.2 over its one kept tree; class 1 keeps none and gets
  // 0.0.
  s.c.tree_mask = mask;
  std::vector<double> masked{0.2, 0.0};
  normalise_log_probabilities(masked);
  EXPECT_EQ(predict_row_masked_classwise(s.c, 0), masked);
}

TEST(ClasswiseKernels, NoClassesWithTreesIsAFault) {
  KernelRig s({0.0}, 1, leaves({1.0}));
  s.c.n_classes = 0;
  // Trees with zero classes raise InternalError, while no trees at all give an empty result.
  EXPECT_THROW(predict_row_classwise_par_loop(s.c), InternalError);
  KernelRig empty({0.0}, 1, {});
  empty.c.n_classes = 0;
  EXPECT_TRUE(predict_row_classwise_par_loop(empty.c).empty());
}

}  // namespace
}  // namespace vellox
