/*
 * Exercises the soft-leaf refit pass and its helpers: per-feature soft widths, the regularised
 * soft leaf values, the handling of bad bandwidths and weights, bit-for-bit determinism, the
 * evaluation loss of an ensemble and the route weights behind a soft prediction. Most cases use
 * the `EdgeRows` fixture, where every row sits exactly on the stump's edge. Every row therefore
 * splits its weight evenly between the two leaves, so soft counts and gradient sums reduce to
 * simple fractions of the row count. A refit always takes its widths from `soft_scales_for` on the
 * same bins it is given.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "model/predict/predict_context.h"
#include "model/post/soft_leaf_refit.h"
#include "model/loop/validation_loss.h"
#include "tree/tree_builder.h"
#include "tree/walk/walk_raw.h"
#include "tree_fixtures.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using testing::numeric_split;

// Infinity is the loss reported when no usable evaluation set is given.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Quiet NaN serves both as an invalid bandwidth and as an invalid row weight.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One numeric column with edges 10, 20, ..., 100 and a stump at edge 50
// (bin 4). A row at exactly 50 goes left with share 1/2 at any bandwidth.
struct EdgeRows {
  // Bins built from `x` with ten evenly spaced edges on the single column.
  BinnedData bins;
  std::vector<double> x, y;
  // A regression model holding the single stump, learning rate 1, ridge 1 and base score 0.
  VelloxModel m;
};

// Builds `n` rows that all have x = 50 and the same label, so each leaf's soft gradient and
// hessian are exactly n/2 times one row's.
EdgeRows edge_rows(size_t n, double label) {
  EdgeRows e;
  e.x.assign(n, 50.0);
  e.y.assign(n, label);
  e.bins = testing::make_bins(testing::even_edges(1, 10), {}, e.x, n);
  e.m.task = "regression";
  e.m.learning_rate = 1.0;
  e.m.lambda_reg = 1.0;
  e.m.base_score = 0.0;
  DecisionTree t = testing::stump(numeric_split(0, 4), 0.0, 0.0, 1, 1);
  // Hessian masses are set per node: 2 at the root and 1 at each leaf.
  t.node_h_sum = {2.0, 1.0, 1.0};
  e.m.trees.push_back(std::move(t));
  return e;
}

// Runs one soft refit on a single column, with optional row weights and no start margins, so every
// margin starts from the base score.
void refit(EdgeRows& e, double bandwidth, std::optional<std::span<const double>> weights = {}) {
  const std::vector<double> widths = soft_scales_for(e.bins, 1);
  soft_leaf_refit(e.m, e.bins, {e.y, e.y.size(), e.x, 1, weights, std::nullopt}, widths, bandwidth);
}

// The first feature has edges 0..3, giving a span of 3 over 4 edges, so 0.75. A single edge, equal
// edges and descending edges all fall back to 1. Features 4 and 5, which have no edges at all,
// also get 1.
TEST(SoftLeafRefit, MeanBinWidthsDivideByTheEdgeCount) {
  BinnedData d;
  d.bin_edges = {{0, 1, 2, 3}, {7}, {5, 5}, {3, 1}};
  EXPECT_EQ(soft_scales_for(d, 6), (std::vector<double>{0.75, 1.0, 1.0, 1.0, 1.0, 1.0}));
}

// Below ten soft rows the ridge is scaled by 10 / C. With 5 rows, C = 2.5, so lambda 1 becomes 4
// and the value is 2.5 / (2.5 + 4).
TEST(SoftLeafRefit, RidgeGrowsBelowTenSoftRows) {
  struct Case {
    size_t rows;
    double lambda, l1, label, lr, value;
    uint32_t count;
  };
  // Every row sends half its weight to each leaf: soft count C = rows / 2,
  // G = -label * C, H = C (squared error at margin 0). The tree is added at
  // w = learning_rate, so the value solves in margin units:
  // -w G' / (w^2 H + ridge).
  const Case cases[] = {
      {5, 1.0, 0.0, 1.0, 1.0, 2.5 / (2.5 + 4.0), 3},         // C = 2.5: ridge 1 * 10 / 2.5
      {40, 1.0, 0.0, 1.0, 1.0, 20.0 / 21.0, 20},            // C = 20: ridge 1
      {5, 1.0, 0.5, -0.12, 1.0, 0.0, 3},                    // G = 0.3 inside the l1 band
      {5, 1.0, 0.5, 1.0, 1.0, 2.0 / 6.5, 3},                // G = -2.5 shrinks to -2
      {40, 1.0, 0.0, 1.0, 0.1, 0.1 * 20.0 / (0.01 * 20.0 + 1.0), 20},
      {40, 0.0, 0.0, 1.0, 0.1, 10.0, 20},                   // no ridge: w v = label exactly
      {5, 1.0, 0.5, 1.0, 0.5, 0.5 * 2.0 / (0.25 * 2.5 + 4.0), 3},
  };
  // Each case builds a fresh fixture, so refits never accumulate across cases.
  for (const Case& c : cases) {
    EdgeRows e = edge_rows(c.rows, c.label);
    e.m.lambda_reg = c.lambda;
    e.m.l1_reg = c.l1;
    e.m.learning_rate = c.lr;
    // A bandwidth of 0.5 is used, but any positive bandwidth gives the same even split at x = 50.
    refit(e, 0.5);
    const DecisionTree& t = e.m.trees[0];
    EXPECT_NEAR(t.values[1], c.value, 1e-12) << c.rows << " " << c.l1 << " " << c.lr;
    EXPECT_EQ(t.values[1], t.values[2]);
    // The expected counts are C rounded up: 2.5 gives 3 and 20 gives 20.
    EXPECT_EQ(t.node_count[1], c.count);
    // The stored hessian mass is the soft count C itself, not the rounded count.
    EXPECT_EQ(t.node_h_sum[1], static_cast<double>(c.rows) / 2.0);
    EXPECT_EQ(t.values[0], 0.5) << "internal nodes keep their values";
  }
}

// Zero, negative and NaN bandwidths must each leave the tree values untouched, bit for bit.
TEST(SoftLeafRefit, NonPositiveBandwidthAndPassCount) {
  EdgeRows e = edge_rows(20, 1.0);
  const std::vector<double> before = e.m.trees[0].values;
  for (const double b : {0.0, -1.0, kNaN}) {
    refit(e, b);
    EXPECT_EQ(e.m.trees[0].values, before) << b;
  }
  // soft_leaf_passes 0 runs one pass, as 1 does.
  EdgeRows zero = edge_rows(20, 1.0), one = edge_rows(20, 1.0), two = edge_rows(20, 1.0);
  // A pass count of 0 is expected to be treated as 1.
  zero.m.soft_leaf_passes = 0;
  two.m.soft_leaf_passes = 2;
  for (EdgeRows* r : {&zero, &one, &two}) {
    r->m.trees.push_back(r->m.trees[0]);  // two trees, so a second pass moves them
    refit(*r, 0.5);
  }
  EXPECT_EQ(zero.m.trees[0].values, one.m.trees[0].values);
  // Only the two-pass model differs, because its second pass refits each tree against the other
  // tree's updated values.
  EXPECT_NE(two.m.trees[0].values, one.m.trees[0].values);
}

// Rows with a negative or NaN weight are dropped. Their extreme labels (plus or minus 1000) would
// visibly shift the leaf values if either row were counted.
TEST(SoftLeafRefit, NegativeOrNaNWeightsDropTheirRows) {
  EdgeRows all = edge_rows(30, 1.0);
  std::vector<double> w(30, 1.0);
  all.y[3] = 1000.0;
  all.y[7] = -1000.0;
  w[3] = -1.0;
  w[7] = kNaN;
  refit(all, 0.5, std::span<const double>(w));
  // The same rows with those two labels made harmless and zero weight.
  EdgeRows clean = edge_rows(30, 1.0);
  std::vector<double> w2(30, 1.0);
  w2[3] = 0.0;
  w2[7] = 0.0;
  // Zero weight on the same two rows is the reference. Both runs must produce identical values.
  refit(clean, 0.5, std::span<const double>(w2));
  EXPECT_EQ(all.m.trees[0].values, clean.m.trees[0].values);
  EXPECT_NEAR(all.m.trees[0].values[1], 14.0 / 15.0, 1e-12);  // G = -14, H = 14, C = 15
}

// The refit must give identical bits with 1 or 4 worker threads. A budget of 0 forbids the
// precomputed output table and forces per-row tree walks, and that path must match too.
TEST(SoftLeafRefit, SameBitsForAnyThreadCountAndWithoutTheOutputTable) {
  std::mt19937_64 rng(3);
  const size_t n = 5000, cols = 3;
  const std::vector<double> x = testing::random_rows(rng, n, cols);
  const BinnedData bins = testing::make_bins(testing::even_edges(cols, 10), {}, x, n);
  std::vector<double> y(n);
  // Labels are a linear function of column 0, and rows where column 0 is missing get label 0.
  for (size_t r = 0; r < n; ++r) y[r] = std::isnan(x[r * cols]) ? 0.0 : x[r * cols] / 50.0 - 1.0;
  VelloxModel base;
  base.task = "regression";
  base.learning_rate = 0.3;
  base.soft_leaf_passes = 2;
  base.dart_tree_weights = {1.5};
  for (int i = 0; i < 4; ++i) base.trees.push_back(testing::random_tree(rng, cols, 10, 3));
  // Start margins of 0.25 for every row replace the base score as the initial prediction.
  std::vector<double> start(n, 0.25);
  const std::vector<double> widths = soft_scales_for(bins, cols);
  // Each run copies `base`, so all three runs refit the same starting trees inside their own
  // worker pool.
  const auto run = [&](size_t threads, uint64_t budget) {
    VelloxModel m = base;
    WorkerPool pool(threads);
    pool.run([&] {
      soft_leaf_refit(m, bins, {y, n, x, cols, std::nullopt, std::span<const double>(start)},
                      widths, 0.5, budget);
    });
    return m.trees;
  };
  const auto one = run(1, kSoftOutputTableBudgetBytes);
  const auto many = run(4, kSoftOutputTableBudgetBytes);
  const auto walked = run(4, 0);
  for (size_t t = 0; t < one.size(); ++t) {
    EXPECT_EQ(one[t].values, many[t].values) << t;
    EXPECT_EQ(one[t].values, walked[t].values) << t;
    EXPECT_EQ(one[t].node_count, walked[t].node_count) << t;
    // Every tree must actually change, so the equality checks above are not trivially true.
    EXPECT_NE(one[t].values, base.trees[t].values) << t;
  }
}

// `eval_loss_of_ensemble` returns infinity when there is no set, when the feature buffer is not
// rows × columns, or when it is empty. Otherwise it scores hard or soft margins with
// `validation_loss`.
TEST(SoftLeafRefit, EvalLossOfEnsemble) {
  EdgeRows e = edge_rows(4, 0.0);
  e.m.trees[0].values = {0.0, -1.0, 3.0};
  const std::vector<double> widths = soft_scales_for(e.bins, 1);
  EvalSet ev;
  ev.n_eval_rows = 2;
  ev.eval_x = {10.0, 90.0};
  ev.eval_y = {0.0, 0.0};
  const auto loss = [&](const EvalSet* set, std::optional<std::span<const double>> start,
                        double bandwidth) {
    return eval_loss_of_ensemble(e.m, e.bins, set, start, 1, widths, bandwidth);
  };
  const auto mse = [&](std::vector<double> margins) {
    return validation_loss(e.m, ev.eval_y, margins, 2);
  };
  EXPECT_EQ(loss(nullptr, std::nullopt, 0.0), kInf);
  EvalSet wrong = ev;
  // Three values for 2 rows × 1 column is a shape mismatch.
  wrong.eval_x.push_back(1.0);
  EXPECT_EQ(loss(&wrong, std::nullopt, 0.0), kInf);
  EvalSet released = ev;
  released.eval_x.clear();
  EXPECT_EQ(loss(&released, std::nullopt, 0.0), kInf);

  // Hard walk: rows go left (-1) and right (3), from the start margins or base_score.
  const std::vector<double> start = {0.5, 0.25};
  // x = 10 goes left to -1 and x = 90 goes right to 3, and each start margin is added: -1 + 0.5
  // and 3 + 0.25.
  EXPECT_EQ(loss(&ev, std::span<const double>(start), 0.0), mse({-0.5, 3.25}));
  const std::vector<double> short_start = {0.5};
  // A start vector shorter than the row count is ignored, so margins start from base score 0.
  EXPECT_EQ(loss(&ev, std::span<const double>(short_start), 0.0), mse({-1.0, 3.0}));
  e.m.dart_tree_weights = {0.5};
  // A tree weight of 0.5 halves the leaf values: -1 becomes -0.5 and 3 becomes 1.5.
  EXPECT_EQ(loss(&ev, std::nullopt, 0.0), mse({-0.5, 1.5}));
  e.m.dart_tree_weights.clear();
  // Soft walk at a bandwidth: the raw soft prediction.
  const double soft_left = predict_soft(e.m.trees[0], e.bins, std::span<const double>(&ev.eval_x[0], 1), widths, 2.0);
  const double soft_right = predict_soft(e.m.trees[0], e.bins, std::span<const double>(&ev.eval_x[1], 1), widths, 2.0);
  // A positive bandwidth switches to the soft walk, whose margins must equal `predict_soft` at the
  // same widths exactly.
  EXPECT_EQ(loss(&ev, std::nullopt, 2.0), mse({soft_left, soft_right}));
  e.m.trees.clear();
  // With no trees, both margins are the base score 0.
  EXPECT_EQ(loss(&ev, std::nullopt, 0.0), mse({0.0, 0.0}));
}

// For each of 200 random rows on a random tree, the (leaf, weight) pairs from `soft_route_weights`
// must rebuild `predict_soft` exactly. Summing weight × leaf value in the reported order has to
// give the same bits.
TEST(SoftLeafRefit, RouteWeightsReplayTheSoftPrediction) {
  std::mt19937_64 rng(8);
  const size_t cols = 3;
  const std::vector<double> x = testing::random_rows(rng, 200, cols);
  const BinnedData bins = testing::make_bins(testing::even_edges(cols, 10), {}, x, 200);
  const DecisionTree t = testing::random_tree(rng, cols, 10, 4);
  const std::vector<double> widths = soft_scales_for(bins, cols);
  std::vector<std::pair<uint32_t, double>> reached;
  for (size_t r = 0; r < 200; ++r) {
    const std::span<const double> row(&x[r * cols], cols);
    // `reached` is reused across rows, so it is cleared before each call.
    reached.clear();
    soft_route_weights(t, bins, row, widths, 0.7, reached);
    double sum = 0.0;
    for (const auto& [leaf, w] : reached) {
      sum += w * t.values[leaf];
    }
    EXPECT_EQ(sum, predict_soft(t, bins, row, widths, 0.7)) << r;
  }
}

}  // namespace
}  // namespace vellox
