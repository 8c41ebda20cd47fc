/*
 * Exercises train_multiclass end to end and the steps it is built from: tree layout, start
 * margins, early stopping with the cut of the tree list, validation history, pair rounds,
 * refinement order, the most confused pair, and sameness across thread counts. The tests show the
 * tree list stored round by round, with K classes times the trees per class in each round. Helpers
 * build evaluation sets from the training bins, run a training, and compare trees by the bytes of
 * their values and their split features. Several tests build a MulticlassState directly. The
 * inputs handed to that state must outlive it, because it keeps a reference to them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "model/leaf_post_fixture.h"
#include "model/multiclass/multiclass_fixture.h"
#include "model/multiclass/multiclass_loop.h"
#include "model/multiclass/multiclass_rounds.h"
#include "model/multiclass/multiclass_refine.h"
#include "model/multiclass/multiclass_state.h"
#include "model/post/split_merge.h"
#include "test_grow_fixture.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using grow_fixture::random_problem;
using leaf_post::default_model;

using multiclass_fixture::labels_of;

// Evaluation rows: the first n rows of the training bins.
EvalSet eval_of(const BinnedData& d, const std::vector<double>& y, uint64_t n) {
  // The bins are feature-major (feature f, row r at f * n_rows + r). Copying the first n rows of
  // each feature column keeps that layout, with n as the new stride.
  EvalSet e;
  e.n_eval_rows = n;
  for (uint64_t f = 0; f < d.n_features; ++f) {
    for (uint64_t r = 0; r < n; ++r) e.bins.push_back(d.bin_indices[f * d.n_rows + r]);
  }
  e.eval_y.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
  return e;
}

// A fixed seed makes repeated trainings draw the same rows and columns, which the sameness tests
// depend on.
VelloxModel multiclass_model() {
  VelloxModel m = default_model();
  m.task = "multiclass";
  m.max_depth = 3;
  m.seed = 11;
  return m;
}

// A null eval means training runs with no validation set, so nothing is recorded for early
// stopping.
void train(VelloxModel& m, BinnedData& bins, const std::vector<double>& y, uint64_t rounds,
           const EvalSet* eval = nullptr) {
  MulticlassInputs in;
  in.labels = y;
  in.n_rows = bins.n_rows;
  in.n_features = bins.n_features;
  in.n_rounds = rounds;
  in.eval = eval;
  train_multiclass(m, bins, in);
}

// Only node values and split features are compared; values are compared bit for bit.
bool same_trees(const VelloxModel& a, const VelloxModel& b) {
  if (a.trees.size() != b.trees.size()) return false;
  for (size_t t = 0; t < a.trees.size(); ++t) {
    const auto& x = a.trees[t].values;
    const auto& z = b.trees[t].values;
    if (x.size() != z.size() || std::memcmp(x.data(), z.data(), x.size() * sizeof(double)) != 0 ||
        a.trees[t].split_features != b.trees[t].split_features) {
      return false;
    }
  }
  return true;
}

// There are three cases. Labels 0 to 2 give K = 3. Labels of only class 0 give K = 1. Four classes
// with 3 trees per round give 12 trees per round. The model then holds 2 rounds * K * trees per
// round trees, each with DART weight 1.
TEST(MulticlassLoop, ClassCountAndTreeLayout) {
  auto p = random_problem(200, 3, 16, 1);
  struct Case {
    std::vector<double> pattern;
    uint64_t trees_per_round;
    uint64_t K;
  };
  const Case cases[] = {
      {{0, 2, 2, 1}, 1, 3},
      {{0}, 1, 1},        // one class: one tree per round, for class 0
      {{3, 1, 0, 2}, 3, 4},  // 12 trees per round
  };
  for (const Case& c : cases) {
    std::vector<double> y(200);
    for (size_t i = 0; i < y.size(); ++i) y[i] = c.pattern[i % c.pattern.size()];
    VelloxModel m = multiclass_model();
    m.n_trees_per_round = c.trees_per_round;
    train(m, p.data, y, 2);
    EXPECT_EQ(m.n_classes, c.K);
    EXPECT_EQ(m.multiclass_trees_per_class, c.trees_per_round);
    EXPECT_EQ(m.trees.size(), 2 * c.K * c.trees_per_round);
    EXPECT_EQ(m.dart_tree_weights, std::vector<double>(m.trees.size(), 1.0));
  }
}

// Even with no rounds, the class count is written from the labels. Stale DART weights and
// best_round left over from earlier values are cleared.
TEST(MulticlassLoop, ZeroRoundsWriteTheSettingsAndNoTree) {
  auto p = random_problem(50, 2, 8, 2);
  const std::vector<double> y = labels_of(p.data, 3);
  VelloxModel m = multiclass_model();
  m.dart_tree_weights = {0.5};
  m.best_round = 9;
  train(m, p.data, y, 0);
  EXPECT_EQ(m.n_classes, 3u);
  EXPECT_TRUE(m.trees.empty());
  EXPECT_TRUE(m.dart_tree_weights.empty());
  EXPECT_EQ(m.best_round, 0u);
}

TEST(MulticlassLoop, StartMarginsFollowInitScoreThenBaseScores) {
  const std::vector<double> base = {0.5, -0.5};
  const std::vector<double> init = {1, 2, 3, 4};
  // An init score of length rows * K = 4 is used as it stands. A length that does not match gives
  // all zeros rather than the base scores.
  EXPECT_EQ(multiclass_start_margins(std::span<const double>(init), base, 2, 2), init);
  const std::vector<double> short_init = {1, 2, 3};
  EXPECT_EQ(multiclass_start_margins(std::span<const double>(short_init), base, 2, 2),
            std::vector<double>(4, 0.0));
  // Without an init score, each row repeats the base scores. Base scores whose length differs from
  // K (2 against 3) give zeros.
  EXPECT_EQ(multiclass_start_margins(std::nullopt, base, 2, 2),
            (std::vector<double>{0.5, -0.5, 0.5, -0.5}));
  EXPECT_EQ(multiclass_start_margins(std::nullopt, base, 1, 3), std::vector<double>(3, 0.0));
}

TEST(MulticlassLoop, EarlyStopKeepsTheBestPrefix) {
  // Losses 0.9, 0.8, 0.85, 0.8 with patience 2: round 3 ties nothing, round 4
  // ties the best (no improvement), the loop stops after round 4 with b = 2.
  RoundOutcome o;
  const double losses[] = {0.9, 0.8, 0.85, 0.8};
  bool stopped_at[4];
  // The call returns true once the count of rounds without strict improvement reaches the
  // patience. best_rounds is the 1-based round of the best loss, here round index 1 giving 2.
  for (uint64_t r = 0; r < 4; ++r) stopped_at[r] = record_round_loss(o, losses[r], r, 2);
  EXPECT_FALSE(stopped_at[0] || stopped_at[1] || stopped_at[2]);
  EXPECT_TRUE(stopped_at[3]);
  EXPECT_EQ(o.best_rounds, 2u);
  // NaN never improves; patience 0 never stops.
  RoundOutcome q;
  // A NaN loss at round 0 counts as a stall and leaves best_rounds at 0. With patience 0 the call
  // still never reports a stop.
  EXPECT_FALSE(record_round_loss(q, std::nan(""), 0, 0));
  EXPECT_EQ(q.best_rounds, 0u);
  EXPECT_EQ(q.stall, 1u);

  // K = 3, one tree per class: best_round 6 of the 12 trees grown.
  auto p = random_problem(120, 3, 16, 3);
  const std::vector<double> y = labels_of(p.data, 3);
  const EvalSet eval = eval_of(p.data, y, 40);
  VelloxModel probe = multiclass_model();
  train(probe, p.data, y, 4, &eval);
  VelloxModel m = multiclass_model();
  m.early_stopping_rounds = 2;
  // The state keeps a reference to its inputs: they must outlive it.
  const MulticlassInputs no_eval;
  // This state has no evaluation set. best_round becomes 2 best rounds * 3 classes = 6, but all 12
  // trees stay.
  MulticlassState s(m, p.data, no_eval);
  s.K = 3;
  m.trees = probe.trees;
  m.dart_tree_weights = probe.dart_tree_weights;
  after_rounds(s, o);  // no evaluation set in s: nothing is cut
  EXPECT_EQ(m.best_round, 6u);
  EXPECT_EQ(m.trees.size(), 12u);
  MulticlassInputs with_eval;
  with_eval.eval = &eval;
  MulticlassState t(m, p.data, with_eval);
  t.K = 3;
  // With an evaluation set, the list is cut to the first 6 trees, and the DART weights are cut
  // with them.
  after_rounds(t, o);
  EXPECT_EQ(m.trees.size(), 6u);
  EXPECT_EQ(m.dart_tree_weights.size(), 6u);  // one weight per kept tree
  m.trees = probe.trees;
  after_rounds(t, RoundOutcome{});  // no finite loss: every tree is kept
  EXPECT_EQ(m.trees.size(), 12u);
  // keep_all_trees keeps the full list even with an evaluation set and a finite best loss.
  m.keep_all_trees = true;
  after_rounds(t, o);
  EXPECT_EQ(m.trees.size(), 12u);
}

// Each round records one validation loss. The last one must equal the logloss of evaluation
// margins rebuilt from the stored trees, so a refit done inside the loop after round 2 must
// already be reflected in the loss recorded for round 3.
TEST(MulticlassLoop, ValidationHistoryIsTheLoglossOfTheStoredTrees) {
  auto p = random_problem(300, 3, 16, 4);
  const std::vector<double> y = labels_of(p.data, 3);
  const EvalSet eval = eval_of(p.data, y, 100);
  for (uint64_t refine_every : {0u, 2u}) {
    VelloxModel m = multiclass_model();
    m.refine_every = refine_every;
    m.refine_alpha = 0.5;
    // Three rounds: the refit after round 2 is inside, none after the last.
    train(m, p.data, y, 3, &eval);
    ASSERT_EQ(m.val_losses.size(), 3u);
    // The last loss from margins rebuilt tree by tree.
    MulticlassInputs in;
    in.eval = &eval;
    MulticlassState s(m, p.data, in);
    s.K = 3;
    // Zero start margins for 100 evaluation rows times 3 classes. rebuild_eval_margins fills s.E
    // from E0 and the stored trees.
    s.E0.assign(100 * 3, 0.0);
    rebuild_eval_margins(s);
    EXPECT_NEAR(m.val_losses.back(), multiclass_logloss(s.E, eval.eval_y, 100, 3), 1e-12)
        << "refine_every " << refine_every;
  }
}

// With K = 4, each pair round grows one tree for a pair of classes. It stores the tree for one
// class and its negation for the other, and the two remaining class slots get all-zero trees. The
// grown tree always comes before its negated copy.
TEST(MulticlassLoop, PairRoundsStoreSignedCopies) {
  auto p = random_problem(200, 3, 16, 5);
  const std::vector<double> y = labels_of(p.data, 4);
  VelloxModel m = multiclass_model();
  m.multiclass_pair_sequence = true;
  train(m, p.data, y, 3);
  ASSERT_EQ(m.trees.size(), 12u);
  for (uint64_t r = 0; r < 3; ++r) {
    int grown = -1, negated = -1, zeros = 0;
    for (int c = 0; c < 4; ++c) {
      const auto& v = m.trees[4 * r + c].values;
      bool all_zero = true;
      for (double x : v) all_zero = all_zero && x == 0.0;
      if (all_zero) {
        ++zeros;
      } else if (grown < 0) {
        grown = c;
      } else {
        negated = c;
      }
    }
    ASSERT_EQ(zeros, 2) << "round " << r;
    ASSERT_LT(grown, negated);
    const auto& a = m.trees[4 * r + grown].values;
    const auto& b = m.trees[4 * r + negated].values;
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(b[i], -a[i]);
  }
  // With honest rows or two trees per class the pair sequence is not used.
  VelloxModel two = multiclass_model();
  two.multiclass_pair_sequence = true;
  two.n_trees_per_round = 2;
  train(two, p.data, y, 1);
  EXPECT_EQ(two.trees.size(), 8u);
  // Every tree of the fallback loop has at least one split, so none is a zero placeholder.
  for (const auto& t : two.trees) EXPECT_GT(t.n_nodes(), 1u);
}

// A model trained with n_refine must equal a plain model refined afterwards and then merged. This
// pins the order: refit from the init score (not the class base scores) after the cut, then merge
// insignificant splits with the model's lambda and a zero threshold.
TEST(MulticlassLoop, RefinementRunsAfterTheCutFromTheStartingMarginsThenMerges) {
  auto p = random_problem(300, 3, 16, 8);
  const std::vector<double> y = labels_of(p.data, 3);
  const std::vector<double> init(300 * 3, 0.1);
  VelloxModel plain = multiclass_model();
  plain.class_base_scores = {0.3, -0.1, -0.2};
  VelloxModel refined = plain;
  refined.n_refine = 2;
  refined.refine_alpha = 0.6;
  MulticlassInputs in;
  in.labels = y;
  in.n_rows = 300;
  in.n_features = 3;
  in.n_rounds = 3;
  in.init_score = std::span<const double>(init);
  train_multiclass(plain, p.data, in);
  train_multiclass(refined, p.data, in);
  plain.n_refine = 2;
  plain.refine_alpha = 0.6;
  refine_ensemble_multiclass(plain, p.data, y, 300, 3, 2, init);  // init_score, not the base scores
  for (DecisionTree& t : plain.trees) {
    merge_insignificant_splits(t, 0, merge_lambda(plain.lambda_reg), merge_threshold(0.0, 0.0));
  }
  ASSERT_TRUE(same_trees(plain, refined));
}

TEST(MulticlassLoop, MostConfusedPair) {
  // Equal probabilities, every class present: each pair scores 2/K, (0, 1) wins.
  const std::vector<double> even(9, 1.0 / 3.0), y = {0, 1, 2};
  // When every pair ties, the lowest pair (0, 1) is chosen.
  EXPECT_EQ(most_confused_pair(even, y, 3, 3), (std::pair<uint64_t, uint64_t>{0, 1}));
  // Classes 1 and 2 put their mass on each other; class 0 has no rows.
  const std::vector<double> p = {0.1, 0.1, 0.8, 0.1, 0.8, 0.1};
  const std::vector<double> y2 = {1, 2};
  EXPECT_EQ(most_confused_pair(p, y2, 2, 3), (std::pair<uint64_t, uint64_t>{1, 2}));
}

// Each combination of options must grow the same trees and record the same losses under one worker
// and eight. It must also end with a lower validation loss than it started with.
TEST(MulticlassLoop, OptionsTrainTheSameBitsOnOneAndEightThreads) {
  auto p = random_problem(3000, 4, 32, 6);
  const std::vector<double> y = labels_of(p.data, 3);
  const EvalSet eval = eval_of(p.data, y, 500);
  std::vector<VelloxModel> variants;
  variants.push_back(multiclass_model());
  VelloxModel v = multiclass_model();
  v.fold_ordered = 4;
  v.n_trees_per_round = 2;
  v.ncl_lambda = 0.3;
  v.label_smooth = 0.05;
  v.jensen_train_temp = 1.5;
  v.refine_every = 2;
  variants.push_back(v);
  v = multiclass_model();
  v.honest = true;
  v.grow_policy = "leafwise";
  v.stein_leaves = true;
  variants.push_back(v);
  v = multiclass_model();
  v.subsample_rate = 0.7;
  v.honest = true;
  v.honest_fraction = 0.0;  // out-of-bag estimation rows
  variants.push_back(v);
  v = multiclass_model();
  v.use_bootstrap = true;
  v.n_trees_per_round = 3;
  variants.push_back(v);
  v = multiclass_model();
  v.multiclass_pair_sequence = true;
  v.subsample_rate = 0.8;
  v.fold_ordered = 3;
  v.grow_policy = "oblivious";
  variants.push_back(v);
  for (const VelloxModel& base : variants) {
    VelloxModel one = base, eight = base;
    // The same base model is trained once under a pool of one worker and once under eight; the
    // results are then compared.
    WorkerPool(1).run([&] { train(one, p.data, y, 4, &eval); });
    WorkerPool(8).run([&] { train(eight, p.data, y, 4, &eval); });
    EXPECT_TRUE(same_trees(one, eight));
    EXPECT_EQ(one.val_losses, eight.val_losses);
    EXPECT_LT(one.val_losses.back(), one.val_losses.front());
  }
}

TEST(MulticlassLoop, ClassesGrownAtOnceMatchTheOneClassAtATimeLoop) {
  // A pool of one thread runs the classes in turn, a larger one grows them
  // at once: same trees, same evaluation margins, for every grower and for
  // draws of rows, columns, honest rows and main-effect features.
  auto p = random_problem(2500, 5, 32, 8, 0.1);
  const std::vector<double> y = labels_of(p.data, 5);
  const EvalSet eval = eval_of(p.data, y, 400);
  std::vector<double> weights(2500);
  // Weights run from 0.5 to 2.0 in steps of 0.25, repeating every 7 rows.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.5 + static_cast<double>(i % 7) / 4.0;
  std::vector<VelloxModel> variants;
  variants.push_back(multiclass_model());
  VelloxModel v = multiclass_model();
  v.subsample_rate = 0.6;
  v.colsample_bytree = 0.6;
  v.n_trees_per_round = 2;
  v.ncl_lambda = 0.2;
  v.main_effect_interval = 2;
  variants.push_back(v);
  v = multiclass_model();
  v.grow_policy = "oblivious";
  v.l1_reg = 0.3;
  v.class_weights = {1.0, 2.0, 0.5, 1.0, 3.0};
  v.label_smooth = 0.1;
  variants.push_back(v);
  v = multiclass_model();
  v.grow_policy = "leafwise";
  v.max_leaves = 7;
  v.honest = true;
  v.honest_fraction = 0.3;
  v.n_refine = 1;
  variants.push_back(v);
  v = multiclass_model();
  v.ordered_boost = true;
  v.hierarchical_shrinkage = 1.0;
  v.leaf_sibling_smooth = 0.2;
  v.newton_decrement_cap = 0.5;
  v.max_delta_step = 0.4;
  variants.push_back(v);
  for (const VelloxModel& base : variants) {
    VelloxModel in_turn = base;
    MulticlassInputs in;
    in.labels = y;
    in.n_rows = p.data.n_rows;
    in.n_features = p.data.n_features;
    in.n_rounds = 4;
    in.eval = &eval;
    in.sample_weight = std::span<const double>(weights);
    bool concurrent = true;
    WorkerPool(1).run([&] {
      MulticlassState probe(in_turn, p.data, in);
      probe.K = 5;
      // The probe state is built with the same inputs as the training, so it reports whether this
      // pool would grow the class trees at once. With one worker it must report false.
      concurrent = class_trees_grow_concurrently(probe);
      train_multiclass(in_turn, p.data, in);
    });
    EXPECT_FALSE(concurrent);
    // A trees-per-round setting of 0 counts as one tree per class.
    ASSERT_EQ(in_turn.trees.size(), 4u * 5u * std::max<uint64_t>(base.n_trees_per_round, 1));
    // Four threads take the five classes in one batch, two in batches of
    // three and two.
    for (size_t threads : {4u, 2u}) {
      VelloxModel at_once = base;
      WorkerPool(threads).run([&] {
        MulticlassState probe(at_once, p.data, in);
        probe.K = 5;
        concurrent = class_trees_grow_concurrently(probe);
        train_multiclass(at_once, p.data, in);
      });
      EXPECT_TRUE(concurrent);
      EXPECT_TRUE(same_trees(in_turn, at_once)) << threads;
      EXPECT_EQ(in_turn.val_losses, at_once.val_losses);
      // The in-sample row masks must also match, since later refinement reads them.
      EXPECT_EQ(in_turn.tree_in_sample, at_once.tree_in_sample);
    }
  }
}

TEST(MulticlassLoop, AllClassGradientsMatchTheOneClassFill) {
  // 9000 rows exceeds one row chunk, so the range fill has to stitch chunks together exactly as
  // the one-class fill does.
  const size_t n = 9000, K = 4;  // more than one row chunk
  std::vector<double> probs(n * K), labels(n), weights(n);
  for (size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    // Each row's probabilities are built from (i * 7 + k * 3) % 11 and then divided by their sum,
    // so they add to 1.
    for (size_t k = 0; k < K; ++k) sum += probs[i * K + k] = 1.0 + static_cast<double>((i * 7 + k * 3) % 11);
    for (size_t k = 0; k < K; ++k) probs[i * K + k] /= sum;
    labels[i] = static_cast<double>(i % 5);  // class 4 lies beyond K: every target 0
    // Every 13th row gets weight -1, which counts as 0. The other rows get 0 to 1 in steps of
    // 0.25, including 0 whenever i % 5 is 0.
    weights[i] = i % 13 == 0 ? -1.0 : 0.25 * static_cast<double>(i % 5);
  }
  const std::vector<double> class_weights = {1.0, 0.5, 2.0, 1.5};
  ClassGradientSettings s;
  s.n_classes = K;
  s.label_smooth = 0.2;
  s.class_weights = class_weights;
  s.sample_weight = std::span<const double>(weights);
  std::vector<double> G(n * K), H(n * K), g(n), h(n);
  // The output is class-major: class k takes n entries starting at (k - 1) * n, because the range
  // starts at class 1.
  fill_class_range_gradients(probs, labels, s, n, 1, K, G, H);  // classes 1 .. 3
  for (size_t k = 1; k < K; ++k) {
    fill_class_gradients(probs, labels, s, k, g, h);
    EXPECT_EQ(0, std::memcmp(g.data(), G.data() + (k - 1) * n, n * sizeof(double))) << k;
    EXPECT_EQ(0, std::memcmp(h.data(), H.data() + (k - 1) * n, n * sizeof(double))) << k;
  }
}

TEST(MulticlassLoop, FoldTracksMoveUnderPairRounds) {
  // Pair trees update the tracks (class a with the held-out value, b with its
  // negative). Were the tracks left alone, every round would see the starting
  // probabilities and grow the same tree again.
  auto p = random_problem(400, 3, 16, 7);
  const std::vector<double> y = labels_of(p.data, 3);
  VelloxModel m = multiclass_model();
  m.multiclass_pair_sequence = true;
  m.fold_ordered = 4;
  train(m, p.data, y, 2);
  ASSERT_EQ(m.trees.size(), 6u);
  // Returns the values of the first non-zero tree of a round, which is the grown tree of that
  // round's pair.
  auto first_nonzero = [&](size_t round) {
    for (size_t c = 0; c < 3; ++c) {
      for (double v : m.trees[3 * round + c].values) {
        if (v != 0.0) return m.trees[3 * round + c].values;
      }
    }
    return std::vector<double>{};
  };
  EXPECT_NE(first_nonzero(0), first_nonzero(1));
}

}  // namespace
}  // namespace vellox
