/*
 * Tests the vertical prior, a per-column additive model over binned numeric columns. Its value for
 * a row is the prior's mean plus one effect per column. The checks cover the bin budget, the
 * quantile edges and how a value picks a slot. They also run a full fit whose training margins
 * must equal vertical_prior_value, and redo one fitting cycle by hand. Finally, they cover the
 * gates that leave the prior empty, the clamp on cycles, weight handling in the prior mean, and
 * the rule that an init score replaces the prior.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "model/fit/initial_score.h"
#include "model/params.h"
#include "model/fit/vertical_prior.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

VelloxModel prior_model(const std::string& task) {
  VelloxModel m;
  normalise_parameters(m);
  m.task = task;
  m.vertical_init = true;
  return m;
}

// Column 0 drives the label through a step, column 1 is noise with NaN and
// infinite values, column 2 is constant.
struct Rows {
  std::vector<double> x, y;
  uint64_t n = 0, cols = 3;
};

// A fixed seed is used. Every 11th and 13th row gets NaN or infinity in column 1, and infinity
// wins when both apply, as at row 0.
Rows step_rows(uint64_t n, bool binary) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Rows d;
  d.n = n;
  for (uint64_t r = 0; r < n; ++r) {
    const double a = u(rng);
    double b = u(rng);
    if (r % 11 == 0) b = kNaN;
    if (r % 13 == 0) b = std::numeric_limits<double>::infinity();
    d.x.insert(d.x.end(), {a, b, 3.0});
    const double f = (a > 0.2 ? 1.5 : -0.5) + 0.2 * u(rng);
    // Binary labels mark the noisy step values above 0.
    d.y.push_back(binary ? (f > 0.0 ? 1.0 : 0.0) : f);
  }
  return d;
}

TEST(VerticalPrior, BinBudgetRoundsHalfAwayAndClamps) {
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {
      {10, 4}, {20, 4}, {30, 5}, {42, 6}, {100, 10}, {1000, 32}, {4000, 63}, {5000, 64}, {0, 4}};
  for (const auto& [rows, b] : cases) EXPECT_EQ(vertical_prior_bin_budget(rows), b) << rows;
}

TEST(VerticalPrior, EdgesAreQuantileCutsWithHalfIndicesRoundedUp) {
  std::vector<double> values;
  for (int v = 100; v >= 1; --v) values.push_back(v);
  // Sorted 1..100 with 10 bins: cut k takes sorted index 99k/10 rounded, with halves rounded up.
  // So 9.9 becomes 10 (value 11), 49.5 becomes 50 (value 51) and 59.4 becomes 59 (value 60).
  EXPECT_EQ(vertical_prior_edges(values, 10, 4),
            (std::vector<double>{11, 21, 31, 41, 51, 60, 70, 80, 90}));
  // Five values: binned under "regression" (4 needed), degenerate under "binary" (8).
  const std::vector<double> five = {1, 2, 3, 4, 5};
  EXPECT_FALSE(vertical_prior_edges(five, 64, 4).empty());
  EXPECT_TRUE(vertical_prior_edges(five, 64, 8).empty());
  // A constant column yields no edges.
  EXPECT_TRUE(vertical_prior_edges({2, 2, 2, 2, 2}, 64, 4).empty());
  // Repeated quantiles give strictly increasing edges.
  EXPECT_EQ(vertical_prior_edges({1, 1, 1, 1, 1, 1, 1, 1, 1, 9}, 64, 4), (std::vector<double>{1}));
}

TEST(VerticalPrior, ValueTakesTheEdgeSlotAndSkipsNonFiniteValues) {
  VerticalPrior p;
  p.mean = 10.0;
  // Column 0 has edges (1, 2) and four effects, while column 1 has no edges and a single zero
  // effect.
  p.edges = {{1.0, 2.0}, {}};
  p.effects = {{0.1, 0.2, 0.4, 0.8}, {0.0}};
  // A value at or below edge i takes slot i, and a value above all edges takes the next slot. So
  // 1.0 adds 0.1, 2.0 adds 0.2 and 3.0 adds 0.4 to the mean of 10, while NaN and infinity add
  // nothing.
  const std::vector<std::pair<double, double>> cases = {
      {0.5, 10.1}, {1.0, 10.1}, {1.5, 10.2}, {2.0, 10.2}, {3.0, 10.4},
      {kNaN, 10.0}, {std::numeric_limits<double>::infinity(), 10.0}};
  for (const auto& [v, want] : cases) {
    const std::vector<double> row = {v, 5.0};
    EXPECT_EQ(vertical_prior_value(p, row), want) << v;
  }
}

TEST(VerticalPrior, RegressionFitKeepsDegenerateColumnsEmptyAndReturnsPredictionValues) {
  for (const std::string task : {"regression", "binary"}) {
    const Rows d = step_rows(400, task == "binary");
    VelloxModel m = prior_model(task);
    // The binary prior must take this base_score as its mean.
    m.base_score = 0.25;
    const auto margins = fit_vertical_prior(m, d.x, d.y, d.n, d.cols, std::nullopt);
    ASSERT_TRUE(margins.has_value()) << task;
    const VerticalPrior& p = m.vertical_prior;
    // There is one edge list per column. Column 0 carries the step and is binned, with two more
    // effects than edges; constant column 2 keeps no edges and a single zero effect.
    ASSERT_EQ(p.edges.size(), 3u);
    EXPECT_FALSE(p.edges[0].empty());
    EXPECT_EQ(p.effects[0].size(), p.edges[0].size() + 2);
    EXPECT_TRUE(p.edges[2].empty());
    EXPECT_EQ(p.effects[2], std::vector<double>{0.0});
    if (task == "binary") {
      EXPECT_EQ(p.mean, 0.25);
    }
    // Training margins are exactly what prediction starts from; NaN and
    // infinite values of column 1 add nothing.
    for (uint64_t r = 0; r < d.n; ++r) {
      const std::span<const double> row(&d.x[r * d.cols], d.cols);
      ASSERT_EQ((*margins)[r], vertical_prior_value(p, row)) << r;
    }
  }
}

// One regression column 1..8 with a NaN row, one cycle, written out: B = 4,
// k = 4, edges (3, 5, 6), s = sqrt(8); the NaN row takes no slot.
TEST(VerticalPrior, OneRegressionCycleByHand) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6, 7, 8, kNaN};
  const std::vector<double> y = {0, 0, 0, 1, 1, 2, 3, 3, 1};
  VelloxModel m = prior_model("regression");
  m.vertical_init_cycles = 1;
  const auto margins = fit_vertical_prior(m, x, y, 9, 1, std::nullopt);
  ASSERT_TRUE(margins.has_value());
  // Nine rows give a budget of max(3, 4) = 4. Cut k over the eight finite values uses index 7k/4
  // rounded, with halves up, so 1.75, 3.5 and 5.25 become 2, 4 and 5, which are the values 3, 5
  // and 6.
  EXPECT_EQ(m.vertical_prior.edges[0], (std::vector<double>{3, 5, 6}));

  double mean = 0.0;
  for (double v : y) mean += v;
  mean /= 9.0;
  const double s = std::sqrt(9.0);  // max(sqrt(n_rows), n_cols, 1)
  // Slots from those edges: 1-3 go to slot 0, 4-5 to slot 1, 6 to slot 2 and 7-8 to slot 3; the
  // NaN row gets none.
  const std::vector<int> slot = {0, 0, 0, 1, 1, 2, 3, 3, -1};
  std::vector<double> g(5, 0.0), h(5, 0.0), e(5, 0.0);
  for (size_t r = 0; r < 9; ++r) {
    if (slot[r] < 0) continue;
    g[slot[r]] += 1.0 * (y[r] - mean);
    h[slot[r]] += 1.0;
  }
  double w = 0.0, weighted = 0.0, df = 0.0;
  for (size_t b = 0; b < 5; ++b) {
    // Each effect is the slot's residual sum divided by its count plus s. All effects are then
    // shifted so that their count-weighted mean is 0.
    e[b] = g[b] / (h[b] + s);
    w += h[b];
    weighted += e[b] * h[b];
  }
  for (double& v : e) v -= weighted / w;
  for (size_t b = 0; b < 5; ++b) df += h[b] > 0.0 ? h[b] / (s + h[b]) : 0.0;
  // The summed shrinkage ratios per counted row stay below 0.95 in this case.
  EXPECT_LT(df / w, 0.95);
  EXPECT_EQ(m.vertical_prior.mean, mean);
  EXPECT_EQ(m.vertical_prior.effects[0], e);
  for (size_t r = 0; r < 9; ++r) {
    // Each margin is the mean plus its slot's effect, or just the mean for the NaN row.
    EXPECT_EQ((*margins)[r], slot[r] < 0 ? mean : mean + e[slot[r]]) << r;
  }
}

TEST(VerticalPrior, GatesGiveTheEmptyPrior) {
  const Rows d = step_rows(200, false);
  // poisson, rank and multiclass return no margins and reset any stale mean.
  for (const std::string task : {"poisson", "rank", "multiclass"}) {
    VelloxModel m = prior_model(task);
    m.vertical_prior.mean = 3.0;
    EXPECT_FALSE(fit_vertical_prior(m, d.x, d.y, d.n, d.cols, std::nullopt)) << task;
    EXPECT_EQ(m.vertical_prior.mean, 0.0);
    EXPECT_TRUE(m.vertical_prior.effects.empty());
  }
  VelloxModel off = prior_model("regression");
  off.vertical_init = false;
  EXPECT_FALSE(fit_vertical_prior(off, d.x, d.y, d.n, d.cols, std::nullopt));
  // A constant label: every candidate effect is 0, so there is no prior.
  VelloxModel flat = prior_model("regression");
  const std::vector<double> y(d.n, 2.0);
  // A constant label gives zero residuals and therefore no prior.
  EXPECT_FALSE(fit_vertical_prior(flat, d.x, y, d.n, d.cols, std::nullopt));
  EXPECT_TRUE(flat.vertical_prior.effects.empty());
  // Categorical columns are never fitted.
  VelloxModel cat = prior_model("regression");
  cat.cat_features = {true, true, true};
  EXPECT_FALSE(fit_vertical_prior(cat, d.x, d.y, d.n, d.cols, std::nullopt));
}

TEST(VerticalPrior, CyclesClampToOneAndEight) {
  const Rows d = step_rows(300, false);
  const auto fitted = [&](uint64_t cycles) {
    VelloxModel m = prior_model("regression");
    m.vertical_init_cycles = cycles;
    fit_vertical_prior(m, d.x, d.y, d.n, d.cols, std::nullopt);
    return m.vertical_prior.effects;
  };
  // Cycle counts are held to 1..8, so 0 behaves as 1 and 20 as 8.
  EXPECT_EQ(fitted(0), fitted(1));
  EXPECT_EQ(fitted(20), fitted(8));
}

TEST(VerticalPrior, ZeroWeightCountsOneInThePriorMean) {
  const Rows d = step_rows(100, false);
  std::vector<double> w(d.n, 1.0);
  w[0] = 0.0;
  w[1] = -3.0;
  w[2] = kNaN;
  VelloxModel m = prior_model("regression");
  fit_vertical_prior(m, d.x, d.y, d.n, d.cols, std::span<const double>(w));
  double sum = 0.0;
  for (double v : d.y) sum += v;
  // The prior mean equals the plain label mean, so the zero, negative and NaN weights each count
  // as 1 here.
  EXPECT_EQ(m.vertical_prior.mean, sum / static_cast<double>(d.n));
}

TEST(VerticalPrior, InitScoreLeavesThePriorEmpty) {
  const Rows d = step_rows(100, false);
  VelloxModel m = prior_model("regression");
  m.vertical_prior.mean = 1.0;
  const std::vector<double> init(d.n, 0.5);
  // The init score is copied into the margins, and the prior stays empty even though vertical_init
  // is set.
  const auto margins =
      compute_initial_margins(m, d.x, d.cols, d.y, std::nullopt, std::span<const double>(init));
  EXPECT_EQ(*margins, init);
  EXPECT_TRUE(m.vertical_prior.effects.empty());
  EXPECT_EQ(m.vertical_prior.mean, 0.0);
}

}  // namespace
}  // namespace vellox
