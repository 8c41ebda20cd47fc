/*
 * Checks the leaf-expert step, first through its helpers (trimmed mean, bounded Newton step,
 * admission rule and the settings gates) and then through fit_leaf_experts end to end.
 * ExpertProblem builds a stump over a synthetic binned table, with Newton leaf values and zero
 * margins. It sends rows whose index mod 4 is 0 or 1 to the fit set and the rest to calibration.
 * Each test edits the model or the row lists, calls run and reads the ramp slots of the tree,
 * using expect_same_tree where nothing may change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "model/leaf_post_fixture.h"
#include "model/leaves/leaf_experts.h"
#include "model/loop/new_tree.h"
#include "util/stable_sort.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;
using grow_fixture::expect_same_tree;
using leaf_post::complete_tree;
using leaf_post::default_model;

// Nineteen values come back as a plain sum, outlier included. Twenty lose their two lowest and two
// highest, so the result is 20 times the mean of sorted entries 2 to 17.
TEST(TrimmedMean, SumsShortListsAndTrimsATenthAtEachEndOfLongOnes) {
  EXPECT_EQ(trimmed_mean({}), 0.0);
  std::vector<double> v19(19);
  std::iota(v19.begin(), v19.end(), 1.0);
  v19[3] = 1000.0;
  EXPECT_EQ(trimmed_mean(v19), std::accumulate(v19.begin(), v19.end(), 0.0));
  std::vector<double> v20(20);
  // 7 and 20 share no factor, so i*7 mod 20 visits each of 0 to 19 once.
  for (size_t i = 0; i < 20; ++i) v20[i] = static_cast<double>((i * 7) % 20);  // 0 .. 19 shuffled
  v20[5] = -500.0;                                                            // lowest, trimmed
  std::vector<double> sorted = v20;
  stable_sort_fixed(std::span<double>(sorted), [](double a, double b) { return a < b; });
  double middle = 0.0;
  for (size_t i = 2; i <= 17; ++i) middle += sorted[i];
  EXPECT_DOUBLE_EQ(trimmed_mean(v20), 20.0 * (middle / 16.0));
}

// Expected values follow -sum g*d over sum h*d^2 + 1e-6, clamped into [0, cap]. For d = (1, 1) the
// numerator is -(-1 - 2) = 3 and the denominator is just over 2.
TEST(BoundedNewtonStep, ClampsTheStepIntoZeroToCap) {
  const std::vector<double> g{-1.0, -2.0}, h{1.0, 1.0};
  struct Case {
    std::vector<double> d;
    double cap, want;
  };
  const double den = 1.0 + 1.0 + 1e-6;  // sum h d^2 + 1e-6 for d = (1, 1)
  const Case cases[] = {
      {{0.0, 0.0}, 5.0, 0.0},          // no direction
      {{-1.0, -1.0}, 5.0, 0.0},        // the direction raises the loss
      {{1.0, 1.0}, 1.0, 1.0},          // 3 / den capped at 1
      {{1.0, 1.0}, 5.0, 3.0 / den},
      {{1.0, 1.0}, 0.0, 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(bounded_newton_step(g, h, c.d, c.cap), c.want);
  // Only the entries of the direction count; a non-positive denominator gives 0.
  EXPECT_DOUBLE_EQ(bounded_newton_step(g, h, std::vector<double>{1.0}, 5.0), 1.0 / (1.0 + 1e-6));
  EXPECT_EQ(bounded_newton_step(g, std::vector<double>{-5.0, 0.0}, std::vector<double>{1.0}, 5.0), 0.0);
}

// Each list has `positive` gains of 1 and the rest -0.01. 55 of 100 and 11 of 20 reach 55%, while
// 54 of 100 falls short; a threshold of 1e6 or NaN fails, and so does an empty list.
TEST(ExpertAdmission, NeedsFiftyFivePercentPositiveGainsAndARobustTotalAboveTheThreshold) {
  const auto gains = [](size_t positive, size_t n) {
    std::vector<double> g(n, -0.01);
    for (size_t i = 0; i < positive; ++i) g[i] = 1.0;
    return g;
  };
  EXPECT_TRUE(expert_admitted(gains(55, 100), 0.0));
  EXPECT_FALSE(expert_admitted(gains(54, 100), 0.0));
  EXPECT_TRUE(expert_admitted(gains(11, 20), 0.0));
  EXPECT_FALSE(expert_admitted(gains(55, 100), 1e6));
  EXPECT_FALSE(expert_admitted(gains(55, 100), std::nan("")));
  EXPECT_FALSE(expert_admitted({}, -1.0));
}

TEST(ExpertSettings, TermCountAdmissibilityAndCalibrationSplit) {
  VelloxModel m = default_model();
  // expert_term_count clamps the setting into 1 to 4: 0 becomes 1 and 9 becomes 4.
  const std::pair<uint64_t, uint64_t> terms[] = {{0, 1}, {1, 1}, {3, 3}, {4, 4}, {9, 4}};
  for (const auto& [set, want] : terms) {
    m.expert_max_terms = set;
    EXPECT_EQ(expert_term_count(m), want) << set;
  }
  m.expert_leaf_admission = true;
  // With leaf admission on, a list whose entries are all true is rejected, and so are a poisson
  // task and two trees per round.
  EXPECT_TRUE(experts_admissible(m, {true, false}));
  EXPECT_FALSE(experts_admissible(m, {true, true}));
  m.task = "poisson";
  EXPECT_FALSE(experts_admissible(m, {false}));
  m.task = "binary";
  m.n_trees_per_round = 2;
  EXPECT_FALSE(experts_admissible(m, {false}));

  VelloxModel r = default_model();
  // Under defaults the split applies only with the flag set and one tree, or several trees once
  // ncl_lambda is nonzero; a bagging temperature or GOSS rates turn it off.
  EXPECT_TRUE(calibration_split_applies(r, true, 1));
  EXPECT_FALSE(calibration_split_applies(r, false, 1));
  EXPECT_FALSE(calibration_split_applies(r, true, 3));  // a parallel round
  r.ncl_lambda = 0.5;
  EXPECT_TRUE(calibration_split_applies(r, true, 3));   // sequential trees
  r.bagging_temperature = 1.0;
  EXPECT_FALSE(calibration_split_applies(r, true, 1));
  VelloxModel g = default_model();
  g.goss_top_rate = 0.2;
  g.goss_other_rate = 0.1;
  EXPECT_FALSE(calibration_split_applies(g, true, 1));
}

// A stump on feature 0 (bins 0, 1); feature 1 carries the signal (bins
// 0 .. 15), feature 2 is constant, feature 3 categorical. Margins start at 0.
struct ExpertProblem {
  VelloxModel m = default_model();
  BinnedData bins;
  DecisionTree tree = complete_tree(1);
  std::vector<double> g, h, margins, y;
  std::vector<uint32_t> fit, cal;

  ExpertProblem(const char* task, bool linear, size_t n = 400, uint64_t seed = 5) {
    m.task = task;
    m.expert_leaf_admission = true;
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> bin16(0, 15);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<uint16_t> f0(n), f1(n), f2(n, 3), f3(n);
    const bool binary = std::string(task) == "binary";
    for (size_t r = 0; r < n; ++r) {
      // Feature 0 alternates by row, so with n = 400 each leaf gets exactly 100 fit and 100
      // calibration rows; the minimum-count cases rely on this.
      f0[r] = static_cast<uint16_t>(r % 2);
      f1[r] = static_cast<uint16_t>(bin16(rng));
      f3[r] = static_cast<uint16_t>(r % 3);
      // The linear target rises 0.2 per bin of feature 1 with noise of sd 0.05; the noise target
      // has no signal and sd 1.
      const double signal = linear ? 0.2 * f1[r] - 1.5 : 0.0;
      const double target = (f0[r] ? 1.0 : -1.0) + signal + (linear ? 0.05 : 1.0) * noise(rng);
      y.push_back(binary ? (target > 0.0 ? 1.0 : 0.0) : target);
      margins.push_back(0.0);
      // Gradients at margin 0: squared error gives g = -y, h = 1, and the logistic loss at p = 0.5
      // gives g = 0.5 - y, h = 0.25.
      g.push_back(binary ? 0.5 - y.back() : -y.back());
      h.push_back(binary ? 0.25 : 1.0);
      (r % 4 < 2 ? fit : cal).push_back(static_cast<uint32_t>(r));
    }
    bins = bins_from_columns({f0, f1, f2, f3}, {2, 16, 16, 3}, {false, false, false, true});
    // Leaf values: the Newton values of the fit rows.
    double G[2] = {0, 0}, H[2] = {0, 0};
    for (uint32_t r : fit) {
      G[f0[r]] += g[r];
      H[f0[r]] += h[r];
    }
    // The root keeps 0; each leaf takes -G / (1 + H) over its fit rows only.
    tree.values = {0.0, -G[0] / (1 + H[0]), -G[1] / (1 + H[1])};
  }
  void run(std::optional<uint64_t> excluded = std::nullopt) {
    fit_leaf_experts(m, tree, bins, g, h, margins, y, fit, cal, excluded);
  }
};

TEST(LeafExperts, AStronglyLinearTargetGetsExpertsStoredAsRampSlots) {
  for (const char* task : {"regression", "binary"}) {
    ExpertProblem p(task, true);
    const DecisionTree before = p.tree;
    p.run();
    // Defaults give two slots per node, and node v owns slots 2v and 2v+1. So leaves 1 and 2 use
    // slots 2-3 and 4-5, and the root's slots stay empty.
    ASSERT_EQ(p.tree.ramp_k, 2u) << task;
    EXPECT_EQ(p.tree.ramp_features, (std::vector<uint32_t>{NO_FEATURE, NO_FEATURE, 1, NO_FEATURE, 1, NO_FEATURE}))
        << task;
    ASSERT_EQ(p.tree.ramp_slopes.size(), 6u);
    for (size_t j : {0, 1, 3, 5}) EXPECT_EQ(p.tree.ramp_slopes[j], 0.0);
    EXPECT_GT(p.tree.ramp_slopes[2], 0.0);
    EXPECT_GT(p.tree.ramp_slopes[4], 0.0);
    EXPECT_EQ(p.tree.values[0], before.values[0]);
    if (std::string(task) == "regression") {
      // The leaf now follows the signal: 0.2 per bin, shrunk by the ridge.
      EXPECT_NEAR(p.tree.ramp_slopes[2], 0.2, 0.04);
      double err_expert = 0, err_constant = 0;
      for (uint32_t r : p.cal) {
        const uint16_t b0 = p.bins.bin_indices[r], b1 = p.bins.bin_indices[p.bins.n_rows + r];
        // Bins are stored feature by feature, so feature 1 of row r sits at n_rows + r. The
        // prediction is the leaf value plus the slope times that raw bin index.
        const double out = p.tree.values[1 + b0] + p.tree.ramp_slopes[(1 + b0) * 2] * b1;
        err_expert += (out - p.y[r]) * (out - p.y[r]);
        err_constant += (before.values[1 + b0] - p.y[r]) * (before.values[1 + b0] - p.y[r]);
      }
      // The expert must cut the calibration squared error more than tenfold against the constant
      // leaf.
      EXPECT_LT(err_expert, 0.1 * err_constant);
    }
  }
}

TEST(LeafExperts, LeavesWithoutAnAdmittedExpertKeepTheTreeUntouched) {
  struct Case {
    const char* name;
    void (*setup)(ExpertProblem&);
  };
  const Case cases[] = {
      {"noise target", [](ExpertProblem&) {}},
      {"one fit row short", [](ExpertProblem& p) { p.m.expert_min_leaf = 101; }},
      {"one calibration row short", [](ExpertProblem& p) { p.m.expert_min_cal = 101; }},
      {"not admissible", [](ExpertProblem& p) { p.m.task = "poisson"; }},
      {"no fit rows", [](ExpertProblem& p) { p.fit.clear(); }},
  };
  for (const Case& c : cases) {
    // Only the noise case uses the pure-noise target, so every other case is blocked by its setup
    // alone.
    const bool linear = std::string(c.name) != "noise target";
    ExpertProblem p("regression", linear);
    // A one-slot term list set beforehand shows that a skipped step rewrites neither the node
    // values nor the ramp fields.
    p.tree.ramp_k = 1;
    p.tree.ramp_slopes = {0.5};
    c.setup(p);
    const DecisionTree before = p.tree;
    p.run();
    expect_same_tree(before, p.tree);
    EXPECT_EQ(p.tree.ramp_k, 1u) << c.name;
    EXPECT_EQ(p.tree.ramp_slopes, std::vector<double>{0.5}) << c.name;
  }
  // With exactly the minimum counts (100 fit and 100 calibration rows per leaf) they are fitted.
  ExpertProblem exact("regression", true);
  // Both minima are inclusive: 100 fit and 100 calibration rows per leaf still get experts.
  exact.m.expert_min_leaf = 100;
  exact.m.expert_min_cal = 100;
  exact.run();
  EXPECT_EQ(exact.tree.ramp_k, 2u);
}

TEST(LeafExperts, ConstantAndExcludedFeaturesAreNeverUsed) {
  ExpertProblem p("regression", true);
  // Nine requested terms are clamped to four slots. Even so, every used slot names feature 1: the
  // split feature, the constant one and the categorical one never appear.
  p.m.expert_max_terms = 9;
  p.run();
  ASSERT_EQ(p.tree.ramp_k, 4u);
  for (uint32_t f : p.tree.ramp_features) EXPECT_TRUE(f == 1 || f == NO_FEATURE) << f;
  ExpertProblem excluded("regression", true);
  const DecisionTree before = excluded.tree;
  // Excluding feature 1, the only signal, leaves nothing to fit, and the tree stays bitwise
  // unchanged.
  excluded.run(1);
  expect_same_tree(before, excluded.tree);
}

TEST(LeafExperts, ShadowTrialsStopAtEightAndDependOnlyOnTheSeed) {
  const auto fitted = [](uint64_t trials, uint64_t seed) {
    // 160 rows give 40 fit rows per leaf, below the default minimum, hence the lowered
    // expert_min_leaf.
    ExpertProblem p("regression", true, 160, 11);
    p.m.expert_shadow_trials = trials;
    p.m.expert_min_leaf = 32;  // 40 fit rows per leaf
    p.m.seed = seed;
    p.run();
    return p.tree;
  };
  // Twenty trials give the same tree as eight, so trials stop at eight; two runs with one seed
  // give identical bits.
  expect_same_tree(fitted(8, 3), fitted(20, 3));
  expect_same_tree(fitted(5, 3), fitted(5, 3));
  // A strong signal survives its shadows.
  EXPECT_EQ(fitted(0, 3).ramp_k, 2u);
  EXPECT_EQ(fitted(1, 3).ramp_k, 2u);
  EXPECT_EQ(fitted(8, 3).ramp_k, 2u);
}

}  // namespace
}  // namespace vellox
