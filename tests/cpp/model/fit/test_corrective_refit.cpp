/*
 * Tests the corrective block refit, which rewrites the per-tree multipliers in dart_tree_weights
 * after training. The helpers build seeded synthetic rows and train a small model. They then
 * switch corrective_block_refit on and run the refit inside a worker pool. The training error is
 * measured by walking the stored bins with the stored multipliers. The tests pin how trees are
 * grouped into blocks and how audit folds are sized and dealt. They also check that a refit lowers
 * or keeps the training error, that each abort gate leaves the multipliers alone, how evaluation
 * rows are used, and that threading does not change the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "model/fit_fixture.h"
#include "model/fit/corrective_refit.h"
#include "model/fit/fit_pipeline.h"
#include "model/params.h"
#include "tree/walk/score_update.h"
#include "util/parallel.h"

namespace vellox {
namespace {

// Used below both as a non-finite audit fraction and as a non-finite blend.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Row-major feature matrix: x holds n rows of cols values, and y holds one label per row.
struct Data {
  std::vector<double> x, y;
  uint64_t n = 0, cols = 3;
};

// The label mixes a linear term, a square and a step on the third column, plus noise. Binary tasks
// threshold it at 0.3. A fixed seed always gives the same rows.
Data make_rows(uint64_t n, uint64_t seed, bool binary) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Data d;
  d.n = n;
  for (uint64_t r = 0; r < n; ++r) {
    const double a = u(rng), b = u(rng), c = u(rng);
    // Three values are appended per row, so x.size() ends at 3 * n, matching cols.
    d.x.insert(d.x.end(), {a, b, c});
    // The noise is a fourth draw, so each row consumes four draws from rng.
    const double f = 2.0 * a + b * b - (c > 0.5 ? 1.0 : 0.0) + 0.3 * u(rng);
    d.y.push_back(binary ? (f > 0.3 ? 1.0 : 0.0) : f);
  }
  return d;
}

// A trained model (refit off) and its training bins.
VelloxModel trained(const std::string& task, const Data& d, uint64_t rounds) {
  VelloxModel m;
  normalise_parameters(m);
  m.task = task;
  m.max_depth = 3;
  m.learning_rate = 0.3;
  run_fit(m, d.x, d.n, d.cols, d.y, rounds);
  // The flag is set only after run_fit, so the refit happens through the tests' own refit call.
  // The abort case that clears it shows that this flag gates the refit.
  m.corrective_block_refit = true;
  return m;
}

// Needs a model that has been trained, because it dereferences m.binned. The refit runs inside
// pool.run on two workers. An absent eval means the refit sees only the training rows.
void refit(VelloxModel& m, const Data& d, std::optional<EvalRows> eval = std::nullopt) {
  WorkerPool pool(2);
  pool.run([&] {
    corrective_block_refit(m, *m.binned, d.x, d.n, d.cols, d.y, std::nullopt, eval);
  });
}

// Returns the sum of squared residuals, not the mean. Each tree's output is scaled by
// learning_rate times its own multiplier, so dart_tree_weights must be as long as trees.
double squared_error(const VelloxModel& m, const Data& d) {
  // Binned training walk with the stored weights (as the refit sees the rows).
  std::vector<double> s(d.n, m.base_score);
  for (size_t t = 0; t < m.trees.size(); ++t) {
    predict_binned_parallel(m.trees[t], *m.binned, s, m.learning_rate * m.dart_tree_weights[t]);
  }
  double e = 0.0;
  for (uint64_t r = 0; r < d.n; ++r) e += (d.y[r] - s[r]) * (d.y[r] - s[r]);
  return e;
}

// With 20 trees in 16 blocks, blocks 3, 7, 11 and 15 each hold two consecutive trees, and every
// other block holds one. With a single block, all three trees share block 0.
TEST(CorrectiveRefit, BlocksOfTwentyTreesInSixteen) {
  const std::vector<uint64_t> block = corrective_tree_blocks(20, 16);
  const std::vector<uint64_t> want = {0, 1, 2, 3, 3, 4, 5, 6, 7, 7, 8, 9, 10, 11, 11, 12, 13, 14, 15, 15};
  EXPECT_EQ(block, want);
  EXPECT_EQ(corrective_tree_blocks(3, 1), (std::vector<uint64_t>{0, 0, 0}));
}

// Each audit fraction maps to a fold count. For example, 0.25 gives 4 folds and 0.5 gives 2. A
// zero, NaN or negative fraction gives 0 folds.
TEST(CorrectiveRefit, AuditFoldCountsAndFolds) {
  const std::vector<std::pair<double, uint64_t>> counts = {
      {0.05, 10}, {0.2, 5}, {0.25, 4}, {0.3, 3}, {0.4, 3}, {0.5, 2}, {0.9, 2}, {0.0, 0}, {kNaN, 0}, {-1.0, 0}};
  for (const auto& [a, k] : counts) EXPECT_EQ(corrective_audit_folds(a), k) << a;
  // The expected fold of each of the first ten rows, with first argument 0 and 4 folds. Regression
  // and binary deal the rows differently.
  const std::vector<uint64_t> regression = {0, 3, 1, 2, 1, 2, 3, 3, 3, 3};
  const std::vector<uint64_t> binary = {2, 0, 0, 2, 1, 0, 0, 0, 2, 3};
  for (uint64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(corrective_audit_fold(0, false, i, 4), regression[i]) << i;
    EXPECT_EQ(corrective_audit_fold(0, true, i, 4), binary[i]) << i;
  }
}

// Every multiplier must stay inside (-5, 5) and at least one must move off 1.0. The summed
// training error must not rise.
TEST(CorrectiveRefit, RegressionRidgeTowardOneNeverRaisesTheTrainingError) {
  const Data d = make_rows(600, 3, false);
  VelloxModel m = trained("regression", d, 40);
  const double before = squared_error(m, d);
  refit(m, d);
  ASSERT_EQ(m.dart_tree_weights.size(), 40u);
  bool changed = false;
  for (double w : m.dart_tree_weights) {
    EXPECT_GT(w, -5.0);
    EXPECT_LT(w, 5.0);
    changed = changed || w != 1.0;
  }
  EXPECT_TRUE(changed);
  EXPECT_LE(squared_error(m, d), before);
}

// With a blend of zero, every multiplier comes out exactly 1.0.
TEST(CorrectiveRefit, BlendZeroGivesWeightsOfOne) {
  const Data d = make_rows(300, 4, false);
  VelloxModel m = trained("regression", d, 20);
  m.corrective_blend = 0.0;
  refit(m, d);
  EXPECT_EQ(m.dart_tree_weights, std::vector<double>(20, 1.0));
}

// The multipliers are marked 0.75 so that an untouched vector can be told apart from one reset to
// 1.0.
TEST(CorrectiveRefit, AbortsLeaveTheWeightsUntouched) {
  const Data d = make_rows(300, 5, false);
  const VelloxModel base = trained("regression", d, 20);
  const std::vector<double> marked(20, 0.75);
  const std::vector<std::function<void(VelloxModel&)>> aborts = {
      [](VelloxModel& m) { m.corrective_block_refit = false; },
      [](VelloxModel& m) { m.task = "poisson"; },
      [](VelloxModel& m) { m.corrective_min_trees = 21; },
      [](VelloxModel& m) { m.dart_rate = 0.1; },
      [](VelloxModel& m) { m.corrective_blend = kNaN; },   // non-finite multipliers
      [](VelloxModel& m) { m.learning_rate = 1e-16; },
      [](VelloxModel& m) { m.numeric_interaction_pairs = {{0, 1}}; },  // width gate
  };
  // Each case starts from a fresh copy of base, so only one gate is tripped at a time.
  for (size_t i = 0; i < aborts.size(); ++i) {
    VelloxModel m = base;
    m.dart_tree_weights = marked;
    aborts[i](m);
    refit(m, d);
    EXPECT_EQ(m.dart_tree_weights, marked) << i;
  }
}

// The eval rows carry 5 rows of features but only 4 labels. The refit must then give exactly what
// it gives with no eval rows at all.
TEST(CorrectiveRefit, EvaluationRowsOfTheWrongSizeCountAsAbsent) {
  const Data d = make_rows(300, 6, false);
  VelloxModel with_bad_eval = trained("regression", d, 20);
  VelloxModel without = with_bad_eval;
  // The 5 * cols features against 4 labels is the size mismatch under test.
  const std::vector<double> ex(5 * d.cols, 0.0), ey(4, 0.0);
  refit(with_bad_eval, d, EvalRows{ex, ey, 5, std::nullopt});
  refit(without, d);
  EXPECT_EQ(with_bad_eval.dart_tree_weights, without.dart_tree_weights);
  // Shows the no-eval refit really moved the multipliers, so the equality above is not trivially
  // true of two untouched vectors.
  EXPECT_NE(without.dart_tree_weights, std::vector<double>(20, 1.0));
}

TEST(CorrectiveRefit, EvaluationCheckRejectsAFitThatDoesNotHelpThem) {
  const Data d = make_rows(300, 7, false);
  VelloxModel m = trained("regression", d, 20);
  // Setting every multiplier to 1.0 first makes the expected result exact.
  m.dart_tree_weights.assign(20, 1.0);
  // Labels unrelated to the rows: the multipliers cannot pay for their count.
  Data noise = make_rows(40, 8, false);
  std::mt19937_64 rng(1);
  // Integer labels from -3 to 3, drawn from a separate generator and unrelated to the features.
  for (double& v : noise.y) v = static_cast<double>(rng() % 7) - 3.0;
  refit(m, d, EvalRows{noise.x, noise.y, noise.n, std::nullopt});
  EXPECT_EQ(m.dart_tree_weights, std::vector<double>(20, 1.0));
}

// An audit fraction of 0.25 gives 4 folds, per the fold-count table above. The multipliers must
// match bit for bit between 1 and 4 workers.
TEST(CorrectiveRefit, BinaryWithAuditIsTheSameOnAnyThreadCount) {
  const Data d = make_rows(800, 9, true);
  VelloxModel base = trained("binary", d, 24);
  base.corrective_audit_fraction = 0.25;
  std::vector<std::vector<double>> results;
  for (size_t threads : {1, 4}) {
    VelloxModel m = base;
    WorkerPool pool(threads);
    // Calls the refit directly so each run can choose its pool size, rather than using the
    // helper's fixed two workers.
    pool.run([&] { corrective_block_refit(m, *m.binned, d.x, d.n, d.cols, d.y, std::nullopt, std::nullopt); });
    results.push_back(m.dart_tree_weights);
  }
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
}  // namespace vellox
