/*
 * Tests for multi-output multiclass training, where one tree structure per slot is grown and then
 * copied once per class with its own leaf values. The helpers build the shared setup: mo_model
 * gives a multi-output multiclass model with depth 3 and a fixed seed, Fixture gives a random
 * binned problem with K-class labels, and train runs train_multiclass on them. The tests check
 * several things: slot shapes and honest or out-of-bag row splits in the round's jobs, the
 * class-major order of the stored copies, Newton refits of their leaves, the coupled and averaged
 * node values, that parallel and single-worker runs give the same bits, and the bucket dealing of
 * ordered boosting. Most expected values are rebuilt by hand from the stored trees with
 * leaf_index_binned or predict_value_binned.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <set>
#include <vector>

#include "model/leaf_post_fixture.h"
#include "model/multiclass/multiclass_fixture.h"
#include "model/multiclass/multiclass_loop.h"
#include "model/multiclass/multiclass_state.h"
#include "model/multiclass/multiout_coupled.h"
#include "model/multiclass/multiout_ordered.h"
#include "model/multiclass/multiout_rounds.h"
#include "test_grow_fixture.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using grow_fixture::random_problem;
using leaf_post::default_model;

using multiclass_fixture::labels_of;

// The fixed seed makes repeated trainings on one fixture draw the same samples, which the
// comparisons between runs depend on.
VelloxModel mo_model() {
  VelloxModel m = default_model();
  m.task = "multiclass";
  m.multi_output_tree = true;
  m.max_depth = 3;
  m.seed = 11;
  return m;
}

// Only labels, sizes and round count are set, so no initial scores or evaluation set take part;
// the trained trees and settings land in m.
void train(VelloxModel& m, BinnedData& bins, const std::vector<double>& y, uint64_t rounds) {
  MulticlassInputs in;
  in.labels = y;
  in.n_rows = bins.n_rows;
  in.n_features = bins.n_features;
  in.n_rounds = rounds;
  train_multiclass(m, bins, in);
}

// Compares raw bytes rather than using ==, so 0.0 and -0.0 differ and NaNs of equal bits match;
// this is stricter than the tolerance used elsewhere.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(MultiOutRounds, HeteroSlotsVaryPolicyDepthAndLambda) {
  // Expected oblivious flag and max depth of each of the three hetero slots for a given policy and
  // max_depth.
  struct Case {
    const char* policy;
    uint64_t depth;
    bool oblivious[3];
    uint64_t depths[3];
  };
  // Slot 0 keeps the policy and depth; slot 1 flips obliviousness and is one level shallower but
  // not below 2 (6 gives 5, 2 and 0 give 2); slot 2 is depthwise and one level deeper (0 gives 1).
  const Case cases[] = {
      {"depthwise", 6, {false, true, false}, {6, 5, 7}},
      {"oblivious", 6, {true, false, false}, {6, 5, 7}},
      {"depthwise", 2, {false, true, false}, {2, 2, 3}},
      {"depthwise", 0, {false, true, false}, {0, 2, 1}},
  };
  for (const Case& c : cases) {
    VelloxModel m = mo_model();
    m.hetero_trees = true;
    m.grow_policy = c.policy;
    m.max_depth = c.depth;
    m.lambda_reg = 1.0;
    m.extra_trees = true;
    m.prob_avg = true;
    // With lambda_reg 1.0 the slots get 1x, 2x and 0.5x of it; extra_trees holds on every slot but
    // the oblivious-leaning slot 1.
    const double lambdas[3] = {1.0, 2.0, 0.5};
    for (uint64_t j = 0; j < 3; ++j) {
      MultiOutputTreeJob job;
      set_job_shape(m, j, 3, job);
      EXPECT_EQ(job.oblivious, c.oblivious[j]) << c.policy << j;
      EXPECT_EQ(job.max_depth, c.depths[j]) << c.policy << c.depth << j;
      EXPECT_EQ(job.lambda, lambdas[j]);
      EXPECT_EQ(job.extra_trees, j != 1);
      EXPECT_FALSE(job.adaptive);
    }
  }
  // Fewer than 3 structures: no hetero slots. extra_trees needs prob_avg.
  VelloxModel m = mo_model();
  m.hetero_trees = true;
  m.extra_trees = true;
  m.grow_policy = "adaptive";
  MultiOutputTreeJob job;
  // With two structures, slot 1 keeps the adaptive policy and the model depth 3, and extra_trees
  // stays off because prob_avg is not set.
  set_job_shape(m, 1, 2, job);
  EXPECT_FALSE(job.oblivious);
  EXPECT_TRUE(job.adaptive);
  EXPECT_EQ(job.max_depth, 3u);
  EXPECT_FALSE(job.extra_trees);
}

struct Fixture {
  BinnedData bins;
  std::vector<double> y;
  MulticlassInputs in;
  // Labels come from labels_of on the bins, so they depend on the features; one round is the
  // starting count, and train overrides it.
  Fixture(uint64_t n, uint64_t K) : bins(random_problem(n, 4, 8, 3).data), y(labels_of(bins, K)) {
    in.labels = y;
    in.n_rows = n;
    in.n_features = 4;
    in.n_rounds = 1;
  }
};

// Seven rows at fraction 0.5: the split and estimation lists must together hold every row once,
// and no in-bag bits are kept when nothing is subsampled.
TEST(MultiOutRounds, HonestJobsDivideTheirRows) {
  Fixture f(7, 3);
  VelloxModel m = mo_model();
  m.honest = true;
  m.honest_fraction = 0.5;
  MulticlassState s(m, f.bins, f.in);
  s.n_rows = 7;
  s.all_rows.resize(7);
  std::iota(s.all_rows.begin(), s.all_rows.end(), 0u);
  // Round 0's jobs; a single structure per round gives a single job here.
  std::vector<MultiOutputTreeJob> jobs = make_multiout_jobs(s, 0);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].estimation_rows.size(), 4u);  // 3.5 rounds away from zero
  EXPECT_EQ(jobs[0].split_rows.size(), 3u);
  std::vector<uint32_t> all = jobs[0].split_rows;
  all.insert(all.end(), jobs[0].estimation_rows.begin(), jobs[0].estimation_rows.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, s.all_rows);
  EXPECT_TRUE(jobs[0].in_bag.empty());

  // Out of bag: the structure is grown on its sample, estimated on the rest.
  m.honest_fraction = 0.0;
  // A zero honest fraction with subsampling switches to the out-of-bag split checked below.
  m.subsample_rate = 0.5;
  MulticlassState s2(m, f.bins, f.in);
  s2.n_rows = 7;
  s2.all_rows = s.all_rows;
  jobs = make_multiout_jobs(s2, 0);
  EXPECT_EQ(jobs[0].split_rows, jobs[0].rows);
  ASSERT_EQ(jobs[0].in_bag.size(), 1u);
  // An estimation row never appears in the drawn sample; the sample may repeat rows, so the
  // distinct sample rows plus the estimation rows must make up all 7.
  for (uint32_t r : jobs[0].estimation_rows) EXPECT_EQ(std::count(jobs[0].rows.begin(), jobs[0].rows.end(), r), 0);
  EXPECT_EQ(jobs[0].estimation_rows.size() + std::set<uint32_t>(jobs[0].rows.begin(), jobs[0].rows.end()).size(), 7u);
}

// K = 3, m = 2: six trees, class outer and structure inner; the three copies
// of a structure share its splits and differ in their values.
TEST(MultiOutRounds, CopiesFollowTheClassMajorLayout) {
  // Three classes times two structures give six trees stored class-major: tree k * 2 + t is class
  // k's copy of structure t.
  Fixture f(600, 3);
  VelloxModel m = mo_model();
  m.n_trees_per_round = 2;
  m.subsample_rate = 0.6;
  train(m, f.bins, f.y, 1);
  ASSERT_EQ(m.trees.size(), 6u);
  EXPECT_EQ(m.dart_tree_weights, std::vector<double>(6, 1.0));
  for (size_t t = 0; t < 2; ++t) {
    for (size_t k = 1; k < 3; ++k) {
      const DecisionTree& a = m.trees[t];
      const DecisionTree& b = m.trees[k * 2 + t];
      EXPECT_EQ(a.split_features, b.split_features);
      EXPECT_EQ(a.split_bins, b.split_bins);
      EXPECT_EQ(a.left_children, b.left_children);
      // Copies share every split array and differ only in values fitted to their class's
      // gradients.
      EXPECT_NE(a.values, b.values);
    }
  }
  EXPECT_NE(m.trees[0].values, m.trees[1].values);  // other rows, other refits
}

// Round 0, no sampling: each copy's leaves are the Newton refit of its
// class on every row with lambda_reg, scaled by 1/m.
TEST(MultiOutRounds, FirstRoundLeavesAreTheClassRefit) {
  // In round 0 every class probability is 1/3, so a row's gradient for class k is 1/3 minus its
  // indicator and its hessian is 2/9; 0.5 is 1/m for m = 2.
  Fixture f(400, 3);
  VelloxModel m = mo_model();
  m.n_trees_per_round = 2;
  train(m, f.bins, f.y, 1);
  const double p = 1.0 / 3.0;
  for (size_t k = 0; k < 3; ++k) {
    const DecisionTree& t = m.trees[k * 2];
    std::vector<double> G(t.n_nodes(), 0.0), H(t.n_nodes(), 0.0);
    for (uint32_t r = 0; r < 400; ++r) {
      const uint32_t leaf = leaf_index_binned(t, f.bins, r);
      G[leaf] += p - (static_cast<size_t>(f.y[r]) == k ? 1.0 : 0.0);
      H[leaf] += std::max(p * (1.0 - p), 1e-16);
    }
    for (size_t v = 0; v < t.n_nodes(); ++v) {
      // Only leaves that at least one row reaches are checked; internal nodes and empty leaves are
      // skipped.
      if (t.split_features[v] != NO_FEATURE || H[v] == 0.0) continue;
      EXPECT_NEAR(t.values[v], -G[v] / (H[v] + m.lambda_reg) * 0.5, 1e-12);
    }
  }
}

// Negative correlation works per class and forward only: the class-k copy
// of structure 1 is refitted on class k's gradients plus ncl_lambda / m times
// the finished class-k copy of structure 0; structure 0 sees no adjustment.
TEST(MultiOutRounds, NegativeCorrelationUsesTheEarlierCopyOfTheSameClass) {
  // The factor 0.8 * 0.5 below is ncl_lambda / m applied to the finished class-k copy of structure
  // 0.
  Fixture f(400, 3);
  VelloxModel m = mo_model();
  m.n_trees_per_round = 2;
  m.ncl_lambda = 0.8;
  train(m, f.bins, f.y, 1);
  VelloxModel plain = mo_model();
  plain.n_trees_per_round = 2;
  train(plain, f.bins, f.y, 1);
  const double p = 1.0 / 3.0;
  for (size_t k = 0; k < 3; ++k) {
    // Structure 0 of each class must equal the run without negative correlation.
    EXPECT_EQ(m.trees[k * 2].values, plain.trees[k * 2].values);
    const DecisionTree& first = m.trees[k * 2];
    const DecisionTree& second = m.trees[k * 2 + 1];
    std::vector<double> G(second.n_nodes(), 0.0), H(second.n_nodes(), 0.0);
    for (uint32_t r = 0; r < 400; ++r) {
      const uint32_t leaf = leaf_index_binned(second, f.bins, r);
      G[leaf] += (p - (static_cast<size_t>(f.y[r]) == k ? 1.0 : 0.0)) +
                 0.8 * 0.5 * predict_value_binned(first, f.bins, r);
      H[leaf] += p * (1.0 - p);
    }
    for (size_t v = 0; v < second.n_nodes(); ++v) {
      if (second.split_features[v] != NO_FEATURE || H[v] == 0.0) continue;
      EXPECT_NEAR(second.values[v], -G[v] / (H[v] + m.lambda_reg) * 0.5, 1e-12);
    }
  }
}

// Four classes; newton_decrement_cap 0 leaves a cap of 1.0, so any node whose decrement exceeds 1
// is scaled down.
TEST(MultiOutRounds, CoupledValuesAreCentredCappedAndCounted) {
  Fixture f(300, 4);
  VelloxModel m = mo_model();
  m.lambda_reg = 0.5;
  m.newton_decrement_cap = 0.0;  // the cap is then 1.0
  train(m, f.bins, f.y, 1);
  const DecisionTree& structure = m.trees[0];
  std::vector<double> probs(300 * 4, 0.25);
  // Taking up to 60 class-0 rows makes every root gradient point the same way, so the root step is
  // long enough to hit the cap.
  std::vector<uint32_t> rows;  // rows of class 0 only: a long Newton step at the root
  for (uint32_t r = 0; r < 300 && rows.size() < 60; ++r) {
    if (f.y[r] == 0.0) rows.push_back(r);
  }
  const CoupledValues cv = coupled_node_values(m, structure, f.bins, f.y, probs, 0.0, rows, 4);
  ASSERT_EQ(cv.counts.size(), structure.n_nodes());
  EXPECT_EQ(cv.counts[0], rows.size());
  // Values are node-major with K entries per node; each node's values sum to zero, and nodes no
  // row reaches hold zeros.
  for (size_t v = 0; v < structure.n_nodes(); ++v) {
    double sum = 0.0;
    for (size_t k = 0; k < 4; ++k) sum += cv.values[v * 4 + k];
    EXPECT_NEAR(sum, 0.0, 1e-12);
    if (cv.counts[v] == 0) {
      for (size_t k = 0; k < 4; ++k) EXPECT_EQ(cv.values[v * 4 + k], 0.0);
    }
  }
  // The root's decrement q = -G.x exceeds 1: its step is scaled by 1/sqrt(q).
  std::vector<double> G(4, 0.0);
  // Root gradient sums with the uniform probability 0.25, matching the probs passed in.
  for (uint32_t r : rows) {
    for (size_t k = 0; k < 4; ++k) G[k] += 0.25 - (static_cast<size_t>(f.y[r]) == k ? 1.0 : 0.0);
  }
  // A huge cap gives the uncapped step x, from which q = -G.x is formed; the capped values must
  // equal x / sqrt(q).
  VelloxModel wide = m;
  wide.newton_decrement_cap = 1e9;
  const CoupledValues raw = coupled_node_values(wide, structure, f.bins, f.y, probs, 0.0, rows, 4);
  double q = 0.0;
  for (size_t k = 0; k < 4; ++k) q -= G[k] * raw.values[k];
  ASSERT_GT(q, 1.0);
  for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(cv.values[k], raw.values[k] / std::sqrt(q), 1e-12);

  // K = 2 with lambda 0: the ridge 1e-6 keeps the solution finite.
  VelloxModel m2 = m;
  // Two classes with uniform probability 0.5 and no lambda; only the ridge keeps the system
  // solvable.
  m2.lambda_reg = 0.0;
  std::vector<double> y2(300);
  for (size_t r = 0; r < 300; ++r) y2[r] = static_cast<double>(r % 2);
  std::vector<double> p2(600, 0.5);
  const CoupledValues c2 = coupled_node_values(m2, structure, f.bins, y2, p2, 0.0, rows, 2);
  for (double v : c2.values) EXPECT_TRUE(std::isfinite(v));
  // Class weights of K entries scale gradient and Hessian alike: the
  // uncapped Newton step does not change when every weight doubles.
  VelloxModel m3 = m;
  m3.newton_decrement_cap = 1e9;
  const CoupledValues a = coupled_node_values(m3, structure, f.bins, f.y, probs, 0.0, rows, 4);
  m3.class_weights = {2.0, 2.0, 2.0, 2.0};
  // Doubling every class weight doubles G and H, so lambda is doubled from 0.5 to 1.0 to keep -G /
  // (H + lambda) unchanged; both are restored after.
  m3.lambda_reg = 1.0;
  const CoupledValues b = coupled_node_values(m3, structure, f.bins, f.y, probs, 0.0, rows, 4);
  m3.class_weights = {};
  m3.lambda_reg = 0.5;
  EXPECT_EQ(a.counts, b.counts);
  for (size_t i = 0; i < a.values.size(); ++i) EXPECT_NEAR(a.values[i], b.values[i], 1e-9);
}

// A single-leaf tree whose value is 2, reached by 4 of 6 rows.
TEST(MultiOutRounds, CoupledMarginRuleLeavesOutTheRowItself) {
  // One root leaf of value 2 reached by 4 sampled rows of 6.
  DecisionTree t;
  t.split_features = {NO_FEATURE};
  t.values = {2.0};
  t.left_children = {0};
  t.right_children = {0};
  t.missing_goes_left = {true};
  const BinnedData bins = random_problem(6, 1, 4, 1).data;
  std::vector<double> out(6);
  const std::vector<uint32_t> rows{0, 1, 2, 3};
  const std::vector<uint32_t> counts{4};
  coupled_row_values(t, bins, rows, counts, out);
  // Sampled rows get 2 * (4 - 1) / 4 = 1.5, consistent with value * (c - 1) / c, while rows
  // outside the sample keep the stored 2.0.
  EXPECT_EQ(out, (std::vector<double>{1.5, 1.5, 1.5, 1.5, 2.0, 2.0}));
  const std::vector<uint32_t> one{1};
  // With a count of 1 a sampled row has nothing left after leaving itself out and gets 0, while an
  // unsampled row still gets 2.0.
  coupled_row_values(t, bins, rows, one, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[5], 2.0);
}

TEST(MultiOutRounds, SingleRoundAveragingWritesSmoothedFrequencies) {
  // Root split by feature 0: bins <= 1 left.
  DecisionTree t;
  t.split_features = {0, NO_FEATURE, NO_FEATURE};
  t.split_bins = {1, 0, 0};
  t.values = {0.0, 0.0, 0.0};
  t.left_children = {1, 0, 0};
  t.right_children = {2, 0, 0};
  t.missing_goes_left = {true, true, true};
  t.is_cat_split = {false, false, false};
  t.is_oblique_split = {false, false, false};
  t.cat_left_masks.resize(3);
  BinnedData bins = random_problem(6, 1, 4, 1).data;
  // One feature: rows 0 to 3 have bins 0 or 1 and go left to node 1; rows 4 and 5 would go right
  // but are not among the rows used.
  bins.bin_indices = {0, 0, 1, 1, 3, 3};
  const std::vector<double> y{1, 1, 1, 0, 2, 2};
  const std::vector<uint32_t> rows{0, 1, 2, 3};  // no row reaches node 2
  const std::vector<double> prior{0.2, 0.5, 0.3};
  std::vector<DecisionTree> copies(3, t);
  std::vector<DecisionTree*> ptrs{&copies[0], &copies[1], &copies[2]};
  average_structure_values(t, bins, y, rows, prior, 0.0, ptrs);
  // Node 1 holds labels 1, 1, 1, 0: class 1 gets 3/4, class 0 gets 1/4 and class 2 gets none.
  EXPECT_DOUBLE_EQ(copies[1].values[1], 0.75);
  EXPECT_DOUBLE_EQ(copies[0].values[1], 0.25);
  EXPECT_DOUBLE_EQ(copies[2].values[1], 0.0);
  EXPECT_DOUBLE_EQ(copies[1].values[0], 0.5);  // rows count at their leaves: the root gets the prior
  EXPECT_DOUBLE_EQ(copies[2].values[2], 0.3);   // unreached: the prior
}

// The single-worker run is the reference; the run outside any pool must give bitwise identical
// values and the same split bins for all 12 trees.
TEST(MultiOutRounds, ParallelJobsGiveTheSequentialTrees) {
  Fixture f(800, 3);
  VelloxModel m = mo_model();
  m.n_trees_per_round = 4;
  m.prob_avg = true;
  m.extra_trees = true;
  m.subsample_rate = 0.7;
  VelloxModel one = m;
  {
    WorkerPool pool(1);
    pool.run([&] { train(one, f.bins, f.y, 1); });
  }
  train(m, f.bins, f.y, 1);
  ASSERT_EQ(m.trees.size(), 12u);
  for (size_t t = 0; t < 12; ++t) {
    EXPECT_TRUE(same_bits(m.trees[t].values, one.trees[t].values)) << t;
    EXPECT_EQ(m.trees[t].split_bins, one.trees[t].split_bins);
    for (double v : m.trees[t].values) {
      // prob_avg stores class frequencies as leaf values, so every value lies in [0, 1].
      EXPECT_GE(v, 0.0);  // smoothed class frequencies
      EXPECT_LE(v, 1.0);
    }
  }
}

// Labels follow feature 0 alone: every round is a main-effect round whose
// first structure is a stump on feature 0; the second structure is plain.
TEST(MultiOutRounds, MainEffectJobIsAStumpOnTheLeadingFeature) {
  Fixture f(600, 3);
  // Labels are taken from the first 600 bin entries, which the test comment treats as feature 0's
  // column, mod 3.
  for (uint32_t r = 0; r < 600; ++r) f.y[r] = static_cast<double>(f.bins.bin_indices[r] % 3);
  for (const bool ordered : {false, true}) {
    VelloxModel m = mo_model();
    m.n_trees_per_round = 2;
    m.main_effect_interval = 1;
    m.main_effect_depth = 1;
    m.ordered_boost = ordered;
    train(m, f.bins, f.y, 2);
    // Trees are ordered by round, then class, then structure; the per-class count is read from the
    // model because ordered boosting changes it.
    const uint64_t tpc = m.multiclass_trees_per_class;
    for (uint64_t r = 0; r < 2; ++r) {
      for (uint64_t k = 0; k < 3; ++k) {
        const DecisionTree& stump = m.trees[(r * 3 + k) * tpc];
        ASSERT_EQ(stump.n_nodes(), 3u);
        EXPECT_EQ(stump.split_features[0], 0u);
        EXPECT_GT(m.trees[(r * 3 + k) * tpc + 1].n_nodes(), 3u);
      }
    }
  }
}

// Three rows give three buckets of one row each; every bucket's outside list holds the other two
// rows.
TEST(MultiOutOrdered, ThreeRowsGiveThreeBuckets) {
  Fixture f(3, 2);
  f.y = {0.0, 1.0, 1.0};
  f.in.labels = f.y;
  VelloxModel m = mo_model();
  m.ordered_boost = true;
  m.n_trees_per_round = 2;
  EXPECT_TRUE(ordered_multi_output(m, 3));
  EXPECT_EQ(ordered_bucket_count(m, 3), 3u);
  OrderedBuckets o;
  const std::vector<double> start(6, 0.0);
  deal_buckets(o, 3, m.seed, 3, start);
  for (uint64_t b = 0; b < 3; ++b) {
    ASSERT_EQ(o.rows[b].size(), 1u);
    ASSERT_EQ(o.outside[b].size(), 2u);
    for (uint32_t r : o.outside[b]) EXPECT_NE(o.bucket[r], b);
  }
  // The deal depends on the seed alone.
  OrderedBuckets again;
  deal_buckets(again, 3, m.seed, 3, start);
  EXPECT_EQ(again.bucket, o.bucket);
  train(m, f.bins, f.y, 2);
  // Six trees per class are 3 buckets times 2 structures, and each is scaled by 1/3 of the
  // learning rate.
  EXPECT_EQ(m.multiclass_trees_per_class, 6u);
  EXPECT_DOUBLE_EQ(m.multiclass_tree_lr_scale, 1.0 / 3.0);
  EXPECT_EQ(m.trees.size(), 2u * 2u * 6u);
  // Honest estimation turns ordered multi-output off.
  m.honest = true;
  EXPECT_FALSE(ordered_multi_output(m, 3));
}

TEST(MultiOutOrdered, BucketCountBelowTwoIsRefused) {
  VelloxModel m = mo_model();
  m.ordered_boost = true;
  // Bucket counts of 0 and 1 are rejected both when asked directly and during training.
  for (uint64_t b : {0u, 1u}) {
    m.ordered_n_buckets = b;
    EXPECT_THROW(ordered_bucket_count(m, 100), ValueError);
  }
  Fixture f(50, 3);
  m.ordered_n_buckets = 1;
  EXPECT_THROW(train(m, f.bins, f.y, 2), ValueError);
}

// m = 2, antithetic at rate 0.5 over 10 outside rows: k = 5 and the two
// lists are the two halves of one shuffled copy.
TEST(MultiOutOrdered, AntitheticListsSplitOneShuffle) {
  // Rate 0.5 over 10 outside rows takes 5 rows per list; the two lists joined must equal one
  // shuffle of the outside rows drawn with the same seed 4.
  VelloxModel m = mo_model();
  m.antithetic_subtrees = true;
  m.subsample_rate = 0.5;
  std::vector<uint32_t> outside(10);
  std::iota(outside.begin(), outside.end(), 0u);
  Rng rng(4);
  const std::vector<std::vector<uint32_t>> lists = ordered_row_lists(m, rng, outside, 2);
  ASSERT_EQ(lists.size(), 2u);
  ASSERT_EQ(lists[0].size(), 5u);
  ASSERT_EQ(lists[1].size(), 5u);
  std::vector<uint32_t> all = lists[0];
  all.insert(all.end(), lists[1].begin(), lists[1].end());
  Rng rng2(4);
  std::vector<uint32_t> shuffled = outside;
  rng2.slice_shuffle(std::span<uint32_t>(shuffled));
  EXPECT_EQ(all, shuffled);
}

// Tracks start from the starting margins, and a copy is finished (here by
// the Newton-decrement cap) before the margins see it: the training margins
// equal the start plus the stored trees at lr / B.
TEST(MultiOutOrdered, MarginsDescribeTheStoredTrees) {
  // Ordered boosting with a tight decrement cap and sibling smoothing; initial scores of 0.25
  // cover 200 rows times 3 classes, and the evaluation set reuses the training bins.
  Fixture f(200, 3);
  VelloxModel m = mo_model();
  m.ordered_boost = true;
  m.newton_decrement_cap = 0.05;
  m.leaf_sibling_smooth = 0.3;
  const std::vector<double> init(600, 0.25);
  MulticlassInputs in = f.in;
  in.n_rounds = 2;
  in.init_score = std::span<const double>(init);
  EvalSet ev;
  ev.n_eval_rows = 200;
  ev.bins = f.bins.bin_indices;
  ev.eval_y = f.y;
  in.eval = &ev;
  in.eval_init_score = std::span<const double>(init);
  train_multiclass(m, f.bins, in);
  ASSERT_EQ(m.val_losses.size(), 2u);
  // Recompute the evaluation margins from the stored trees.
  std::vector<double> z(init);
  const uint64_t tpc = m.multiclass_trees_per_class;
  for (size_t t = 0; t < m.trees.size(); ++t) {
    // Tree t belongs to class (t / tpc) % 3; 4.0 plays the part of B from the comment above.
    const uint64_t c = (t / tpc) % 3;
    for (uint32_t r = 0; r < 200; ++r) z[r * 3 + c] += (m.learning_rate / 4.0) * predict_value_binned(m.trees[t], f.bins, r);
  }
  double loss = 0.0;
  for (uint32_t r = 0; r < 200; ++r) {
    // Mean softmax cross-entropy, with the row maximum subtracted before exponentiating so exp
    // cannot overflow.
    const double mx = std::max({z[r * 3], z[r * 3 + 1], z[r * 3 + 2]});
    double s = 0.0;
    for (int k = 0; k < 3; ++k) s += std::exp(z[r * 3 + k] - mx);
    loss += std::log(s) - (z[r * 3 + static_cast<size_t>(f.y[r])] - mx);
  }
  EXPECT_NEAR(m.val_losses.back(), loss / 200.0, 1e-12);
}

}  // namespace
}  // namespace vellox
