#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "model/post/post_training.h"
#include "model/predict/predict_context.h"
#include "model/post/soft_leaf_refit.h"
#include "tree/tree_builder.h"
#include "tree/walk/walk_raw.h"
#include "tree_fixtures.h"

namespace vellox {
namespace {

using testing::numeric_split;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two numeric columns over [0, 100] with 10 even bins, training and
// evaluation rows, and a model of two stumps.
struct Fixture {
  std::vector<double> x, y;
  BinnedData bins;
  EvalSet eval;
  VelloxModel m;
  uint64_t n = 0;

  PostTrainingInputs inputs(bool with_eval) const {
    PostTrainingInputs in;
    in.y = y;
    in.n_rows = n;
    in.x = x;
    in.n_cols = 2;
    if (with_eval) in.eval = &eval;
    return in;
  }
  // Evaluation labels equal to the ensemble's hard raw output.
  void labels_from_model() {
    for (uint64_t r = 0; r < eval.n_eval_rows; ++r) {
      const std::span<const double> row(&eval.eval_x[r * 2], 2);
      double acc = m.base_score;
      for (const DecisionTree& t : m.trees) acc += predict_raw(t, bins, row) * m.learning_rate;
      eval.eval_y[r] = acc;
    }
  }
};

Fixture fixture(uint64_t n = 300) {
  std::mt19937_64 rng(21);
  Fixture f;
  f.n = n;
  f.x = testing::random_rows(rng, n, 2, 0.0);
  f.bins = testing::make_bins(testing::even_edges(2, 10), {}, f.x, n);
  for (uint64_t r = 0; r < n; ++r) f.y.push_back(f.x[2 * r] / 50.0 + std::sin(f.x[2 * r + 1] / 10.0));
  f.eval.n_eval_rows = 100;
  f.eval.eval_x = testing::random_rows(rng, 100, 2, 0.0);
  f.eval.eval_y.assign(100, 0.0);
  f.m.task = "regression";
  f.m.learning_rate = 0.5;
  f.m.base_score = 0.0;
  DecisionTree a = testing::stump(numeric_split(0, 4), -0.5, 0.5, 150, 150);
  a.node_h_sum = {300.0, 150.0, 150.0};
  DecisionTree b = testing::stump(numeric_split(1, 6), 0.2, -0.3, 200, 100);
  b.node_h_sum = {300.0, 200.0, 100.0};
  f.m.trees = {a, b};
  return f;
}

// Leaf terms on the first stump: a slope of 0.05 per bin of feature 1 in
// both leaves; pair and product slopes the walkers never read.
void add_leaf_terms(Fixture& f) {
  DecisionTree& t = f.m.trees[0];
  t.ramp_k = 1;
  t.ramp_features = {NO_FEATURE, 1, 1};
  t.ramp_slopes = {0.0, 0.05, 0.05};
  t.leaf_pair_slopes = {kNaN, 0.5, 0.5};
  t.leaf_pair_features.assign(6, NO_FEATURE);
  t.quad_slopes = {1.0, 2.0, 3.0};
  f.m.leaf_linear = true;
}

TEST(PostTraining, LeafTermCheckKeepsOrDropsAllTerms) {
  {
    // The evaluation labels carry the terms: they stay exactly as they were.
    Fixture f = fixture();
    add_leaf_terms(f);
    f.labels_from_model();
    const DecisionTree before = f.m.trees[0];
    leaf_term_check(f.m, f.bins, f.inputs(true));
    EXPECT_EQ(f.m.trees[0].ramp_slopes, before.ramp_slopes);
    EXPECT_EQ(f.m.trees[0].quad_slopes, before.quad_slopes);
    EXPECT_TRUE(std::isnan(f.m.trees[0].leaf_pair_slopes[0]));
  }
  {
    // The labels are the output without terms: every term becomes 0.0 (a
    // NaN slope too), and the lengths stay.
    Fixture f = fixture();
    f.labels_from_model();
    add_leaf_terms(f);
    leaf_term_check(f.m, f.bins, f.inputs(true));
    const DecisionTree& t = f.m.trees[0];
    EXPECT_EQ(t.ramp_slopes, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(t.quad_slopes, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(t.leaf_pair_slopes, (std::vector<double>{0.0, 0.0, 0.0}));
  }
  {
    // Gates: no evaluation rows, released raw rows, or leaf_linear off.
    Fixture f = fixture();
    f.labels_from_model();
    add_leaf_terms(f);
    const std::vector<double> slopes = f.m.trees[0].ramp_slopes;
    leaf_term_check(f.m, f.bins, f.inputs(false));
    f.eval.eval_x.clear();
    leaf_term_check(f.m, f.bins, f.inputs(true));
    EXPECT_EQ(f.m.trees[0].ramp_slopes, slopes);
  }
}

TEST(PostTraining, SoftLeafCalibrationChoosesOrKeeps) {
  {
    // -1 without evaluation rows changes nothing.
    Fixture f = fixture();
    f.m.soft_leaf_bandwidth = -1.0;
    f.m.soft_predict_bandwidth = 0.7;
    const std::vector<DecisionTree> before = f.m.trees;
    soft_leaf_calibration(f.m, f.bins, f.inputs(false));
    EXPECT_EQ(f.m.soft_predict_bandwidth, 0.7);
    EXPECT_EQ(f.m.trees[0].values, before[0].values);
  }
  {
    // A single bandwidth without evaluation rows always wins.
    Fixture f = fixture();
    f.m.soft_leaf_bandwidth = 0.4;
    VelloxModel direct = f.m;
    soft_leaf_calibration(f.m, f.bins, f.inputs(false));
    EXPECT_EQ(f.m.soft_predict_bandwidth, 0.4);
    // The trees are those of one refit at 0.4 from the trained ones.
    soft_leaf_refit(direct, f.bins, {f.y, f.n, f.x, 2, std::nullopt, std::nullopt},
                    soft_scales_for(f.bins, 2), 0.4);
    EXPECT_NE(direct.trees[0].values, fixture().m.trees[0].values);
    for (size_t t = 0; t < direct.trees.size(); ++t) {
      EXPECT_EQ(f.m.trees[t].values, direct.trees[t].values);
    }
  }
  {
    // The hard ensemble fits the evaluation labels exactly: no candidate
    // beats it, so every tree is as it was and the bandwidth is 0.
    Fixture f = fixture();
    f.labels_from_model();
    f.m.soft_leaf_bandwidth = -1.0;
    f.m.soft_predict_bandwidth = 0.7;
    const std::vector<DecisionTree> before = f.m.trees;
    soft_leaf_calibration(f.m, f.bins, f.inputs(true));
    EXPECT_EQ(f.m.soft_predict_bandwidth, 0.0);
    for (size_t t = 0; t < before.size(); ++t) {
      EXPECT_EQ(f.m.trees[t].values, before[t].values);
      EXPECT_EQ(f.m.trees[t].node_h_sum, before[t].node_h_sum);
      EXPECT_EQ(f.m.trees[t].node_count, before[t].node_count);
    }
  }
  {
    // Labels that vary smoothly across the split: a soft candidate wins.
    Fixture f = fixture();
    for (uint64_t r = 0; r < 100; ++r) f.eval.eval_y[r] = f.eval.eval_x[2 * r] / 50.0 - 1.0;
    for (uint64_t r = 0; r < f.n; ++r) f.y[r] = f.x[2 * r] / 50.0 - 1.0;
    f.m.soft_leaf_bandwidth = -1.0;
    soft_leaf_calibration(f.m, f.bins, f.inputs(true));
    EXPECT_GT(f.m.soft_predict_bandwidth, 0.0);
  }
  {
    // Tasks other than regression and binary are left alone.
    Fixture f = fixture();
    f.m.task = "poisson";
    f.m.soft_leaf_bandwidth = 0.4;
    soft_leaf_calibration(f.m, f.bins, f.inputs(false));
    EXPECT_EQ(f.m.soft_predict_bandwidth, 0.0);
  }
}

TEST(PostTraining, RefinePhaseRunsOnlyWithPassesAndMerges) {
  Fixture f = fixture();
  const std::vector<DecisionTree> before = f.m.trees;
  refine_phase(f.m, f.bins, f.inputs(false));
  EXPECT_EQ(f.m.trees[0].values, before[0].values);

  // The first stump splits on feature 0, which carries the labels' slope:
  // after one pass its leaves differ widely and the split stays.
  f.m.n_refine = 1;
  refine_phase(f.m, f.bins, f.inputs(false));
  EXPECT_NE(f.m.trees[0].values, before[0].values);
  EXPECT_FALSE(f.m.trees[0].is_leaf(0));

  // Equal leaves with hessian mass merge after the pass.
  Fixture g = fixture();
  for (uint64_t r = 0; r < g.n; ++r) g.y[r] = 0.0;
  g.m.trees.resize(1);
  g.m.trees[0].values = {0.0, 0.0, 0.0};
  g.m.n_refine = 1;
  refine_phase(g.m, g.bins, g.inputs(false));
  EXPECT_TRUE(g.m.trees[0].is_leaf(0));
}

}  // namespace
}  // namespace vellox
