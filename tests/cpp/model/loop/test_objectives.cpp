/*
 * Checks compute_gradients, which fills per-row first and second derivatives g and h from labels y
 * and margins m under an ObjectiveSettings. It covers squared error, Huber, Poisson, rank, binary
 * with class weights, focal term and rank mixing, and the squared-error fallback for unknown
 * tasks. Settings come either from settings_for or from a VelloxModel record through
 * objective_settings. Separate tests pin the automatic Huber delta, the exact and binned rank pair
 * estimators, and bit-identical results on one worker and on eight.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/model_record.h"
#include "model/loop/objectives.h"
#include "model/loop/rank_pair_statistics.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

// These non-finite values serve as labels, margins and Huber deltas in the edge cases below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Holds the g and h lists that one compute_gradients call writes, each as long as the label list.
struct Derivs {
  std::vector<double> g, h;
};

Derivs run(const ObjectiveSettings& s, const std::vector<double>& y,
           const std::vector<double>& m) {
  // Both outputs start at -7, so any row the call leaves unwritten still reads -7 in the
  // comparisons.
  Derivs d{std::vector<double>(y.size(), -7.0), std::vector<double>(y.size(), -7.0)};
  compute_gradients(s, y, m, d.g, d.h);
  return d;
}

// Leaves every field but the task at its ObjectiveSettings default, so each test sets only the
// knobs it exercises.
ObjectiveSettings settings_for(TaskKind task) {
  ObjectiveSettings s;
  s.task = task;
  return s;
}

void expect_all_eq(const std::vector<double>& got, const std::vector<double>& want,
                   const char* what) {
  // The size check is an ASSERT so the loop below never reads past the end of got; the label and
  // row index say which list and row differ.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_DOUBLE_EQ(got[i], want[i]) << what << " row " << i;
  }
}

// With no labels no row may be touched, even under settings that would otherwise start work: a
// negative delta asks for an automatic Huber estimate, and alpha 0.5 asks for rank mixing.
TEST(Objectives, EmptyLabelsWriteNothing) {
  for (const TaskKind t : {TaskKind::Regression, TaskKind::Binary, TaskKind::Poisson,
                           TaskKind::Rank, TaskKind::Other}) {
    ObjectiveSettings s = settings_for(t);
    s.huber_delta = -1.0;
    s.rank_mix_alpha = 0.5;
    std::vector<double> m{1.0}, g{-7.0}, h{-7.0};
    // The margin and output lists may be longer than the empty label list; only the label count
    // decides how many rows are written.
    compute_gradients(s, std::span<const double>(), m, g, h);
    EXPECT_EQ(g[0], -7.0);
    EXPECT_EQ(h[0], -7.0);
  }
}

// The row count comes from y, so the third margin (5) is ignored and the third g and h keep -7;
// squared error gives g = m - y, so 0 - 1 = -1 and 0 - 2 = -2, with h = 1.
TEST(Objectives, OnlyTheFirstNRowsAreWritten) {
  const std::vector<double> y{1.0, 2.0};
  std::vector<double> m{0.0, 0.0, 5.0}, g(3, -7.0), h(3, -7.0);
  compute_gradients(settings_for(TaskKind::Regression), y, m, g, h);
  EXPECT_EQ(g, (std::vector<double>{-1.0, -2.0, -7.0}));
  EXPECT_EQ(h, (std::vector<double>{1.0, 1.0, -7.0}));
}

// Each call shortens one of margins, g or h below the label count, and each must throw
// InternalError.
TEST(Objectives, ShortMarginOrOutputListIsAnInternalFault) {
  const std::vector<double> y{1.0, 2.0};
  std::vector<double> shorter(1), full(2), out(2);
  const ObjectiveSettings s = settings_for(TaskKind::Regression);
  EXPECT_THROW(compute_gradients(s, y, shorter, out, full), InternalError);
  EXPECT_THROW(compute_gradients(s, y, full, shorter, out), InternalError);
  EXPECT_THROW(compute_gradients(s, y, full, out, shorter), InternalError);
}

// Index 0 of class_weights becomes neg and index 1 becomes pos; the third entry (9.0) is ignored,
// and a zero weight falls back to 1.
TEST(Objectives, SettingsComeFromTheModelRecord) {
  VelloxModel model;
  model.task = "binary";
  model.huber_delta = 2.5;
  model.class_weights = {2.0, 0.0, 9.0};
  model.binary_focus_gamma = 1.5;
  model.rank_mix_alpha = 0.25;
  model.rank_pair_temperature = 0.5;
  const ObjectiveSettings s = objective_settings(model);
  EXPECT_EQ(s.task, TaskKind::Binary);
  EXPECT_EQ(s.huber_delta, 2.5);
  EXPECT_EQ(s.class_weights.neg, 2.0);
  EXPECT_EQ(s.class_weights.pos, 1.0);  // 0 is no valid weight
  EXPECT_EQ(s.focus_gamma, 1.5);
  EXPECT_EQ(s.rank_mix_alpha, 0.25);
  EXPECT_EQ(s.rank_pair_temperature, 0.5);

  model.class_weights = {3.0};  // fewer than two: both 1
  EXPECT_EQ(objective_settings(model).class_weights.neg, 1.0);
  EXPECT_EQ(objective_settings(model).class_weights.pos, 1.0);
  model.task = "Binary";  // exact comparison
  EXPECT_EQ(objective_settings(model).task, TaskKind::Other);
}

// --- regression -------------------------------------------------------------

TEST(Objectives, RegressionAndHuberBranches) {
  // delta is huber_delta, residual is margin minus label, and g and h are the expected
  // derivatives.
  struct Case {
    double delta, residual, g, h;
  };
  // Within delta the derivatives are squared error (g = residual, h = 1); beyond it g is clipped
  // to sign × delta and h becomes delta / |residual|, so delta 1 with residual 3 gives g 1 and h
  // 1/3, and an infinite residual gives h = 2 / inf = 0.
  const Case cases[] = {
      {0.0, 3.0, 3.0, 1.0},        // delta 0: squared error
      {kNaN, -4.0, -4.0, 1.0},     // NaN delta: squared error
      {1.0, 3.0, 1.0, 1.0 / 3.0},  // beyond delta
      {1.0, -3.0, -1.0, 1.0 / 3.0},
      {1.0, 1.0, 1.0, 1.0},        // exactly delta: quadratic branch
      {1.0, -0.5, -0.5, 1.0},
      {2.0, kInf, 2.0, 0.0},
  };
  for (const Case& c : cases) {
    ObjectiveSettings s = settings_for(TaskKind::Regression);
    s.huber_delta = c.delta;
    // A label of 1 and a margin of 1 + residual make the residual exactly the table value.
    const Derivs d = run(s, {1.0}, {1.0 + c.residual});
    EXPECT_DOUBLE_EQ(d.g[0], c.g) << c.delta << " " << c.residual;
    EXPECT_DOUBLE_EQ(d.h[0], c.h) << c.delta << " " << c.residual;
  }
}

// A NaN in either the label or the margin makes the residual NaN, and neither Huber branch may
// turn it into a clipped finite value.
TEST(Objectives, HuberKeepsNaNResidualsNaN) {
  ObjectiveSettings s = settings_for(TaskKind::Regression);
  s.huber_delta = 1.0;
  const Derivs d = run(s, {kNaN, 0.0}, {0.0, kNaN});
  EXPECT_TRUE(std::isnan(d.g[0]) && std::isnan(d.h[0]));
  EXPECT_TRUE(std::isnan(d.g[1]) && std::isnan(d.h[1]));
}

TEST(Objectives, AutomaticHuberDeltaFromMedianAbsoluteDeviation) {
  // Residuals 0, 1, 2, 3, 10: median 2, MAD 1, delta 1.345 × 1.4826.
  const std::vector<double> y(5, 0.0);
  const std::vector<double> m{0.0, 1.0, 2.0, 3.0, 10.0};
  // 1.345 × 1.4826 × MAD 1 = 1.994097, written as the double it rounds to.
  EXPECT_DOUBLE_EQ(automatic_huber_delta(y, m), 1.9940969999999998);

  ObjectiveSettings s = settings_for(TaskKind::Regression);
  s.huber_delta = -1.0;
  // With that delta, residuals 0 and 1 stay quadratic; residual 3 gives h = 1.994097 / 3 =
  // 0.6646990, and residual 10 gives g = delta and h = delta / 10.
  const Derivs d = run(s, y, m);
  expect_all_eq(d.g, {0.0, 1.0, 1.9940969999999998, 1.9940969999999998, 1.9940969999999998}, "g");
  expect_all_eq(d.h, {1.0, 1.0, 0.9970484999999999, 0.6646989999999999, 0.19940969999999997},
                "h");

  // Non-finite residuals are left out of the estimate.
  const std::vector<double> y7(7, 0.0);
  const std::vector<double> m7{0.0, 1.0, 2.0, 3.0, 10.0, kNaN, kInf};
  // The NaN and the infinity drop out, leaving the same five finite residuals and so the same
  // delta.
  EXPECT_DOUBLE_EQ(automatic_huber_delta(y7, m7), 1.9940969999999998);
}

// When no delta can be estimated the objective stays plain squared error; the two ways are fewer
// than four finite residuals and a MAD of zero.
TEST(Objectives, AutomaticHuberDeltaFallsBackToSquaredError) {
  ObjectiveSettings s = settings_for(TaskKind::Regression);
  s.huber_delta = -1.0;
  // Three rows: fewer than four residuals.
  Derivs d = run(s, {0.0, 0.0, 0.0}, {0.0, 1.0, 100.0});
  EXPECT_EQ(d.g, (std::vector<double>{0.0, 1.0, 100.0}));
  EXPECT_EQ(d.h, (std::vector<double>{1.0, 1.0, 1.0}));
  // Four finite residuals out of six, all equal but one: MAD 0.
  const std::vector<double> y6(6, 0.0);
  // The finite residuals 5, 5, 5, 50 have median 5 and absolute deviations 0, 0, 0, 45, so the MAD
  // is 0.
  const std::vector<double> m6{5.0, 5.0, kNaN, 5.0, 50.0, -kInf};
  d = run(s, y6, m6);
  EXPECT_EQ(automatic_huber_delta(y6, m6), 0.0);
  // Residual 50 is left unclipped: g = 50 and h = 1.
  EXPECT_EQ(d.g[4], 50.0);
  EXPECT_EQ(d.h[4], 1.0);
}

TEST(Objectives, AutomaticHuberDeltaSamplesEveryStrideRow) {
  // 20,000 rows: stride 2, so only the even rows (residuals 0..6) count; the
  // odd rows' residuals near 100 would dominate a full sample.
  const size_t n = 20000;
  std::vector<double> y(n, 0.0), m(n);
  for (size_t i = 0; i < n; ++i) {
    m[i] = i % 2 == 0 ? static_cast<double>(i % 7) : 100.0 + static_cast<double>(i % 13);
  }
  // 3.988194 is 1.994097 × 2, so the sampled even rows give a MAD of 2.
  EXPECT_DOUBLE_EQ(automatic_huber_delta(y, m), 3.9881939999999996);
}

// --- poisson ----------------------------------------------------------------

TEST(Objectives, PoissonCapAndFloor) {
  // The expected values follow g = mu - y and h = mu with mu = exp(m) capped at 1e15 and h floored
  // at 1e-16; margin 0 gives mu 1, so g = 1 - 2 = -1 and h = 1.
  const Derivs d = run(settings_for(TaskKind::Poisson), {3.0, 1.0, 2.0, 0.5},
                       {40.0, -800.0, 0.0, kNaN});
  EXPECT_EQ(d.g[0], 1e15 - 3.0);  // exp(40) is above the cap
  EXPECT_EQ(d.h[0], 1e15);
  EXPECT_EQ(d.g[1], -1.0);  // exp(-800) underflows to 0
  EXPECT_EQ(d.h[1], 1e-16);
  EXPECT_EQ(d.g[2], -1.0);
  EXPECT_EQ(d.h[2], 1.0);
  // The cap ignores a NaN operand: a NaN margin gives the capped mean.
  EXPECT_EQ(d.g[3], 1e15 - 0.5);
  EXPECT_EQ(d.h[3], 1e15);
}

// --- rank -------------------------------------------------------------------

TEST(Objectives, RankPairsEachRowWithOneRowOfTheOtherClass) {
  // Rows 0, 1 positive, 2, 3 negative: 0 pairs with 2 (key 0), 1 with 3
  // (2654435761 mod 2 = 1), 2 with 0, 3 with 1.
  const Derivs d = run(settings_for(TaskKind::Rank), {1.0, 1.0, 0.0, 0.0}, {0.3, -0.2, 0.5, 1.1});
  // Each pair's rows get opposite g and equal h; row 0's g is sigmoid(0.3 - 0.5) - 1 = -0.5498,
  // and row 1's is sigmoid(-0.2 - 1.1) - 1 = -0.7858.
  expect_all_eq(d.g,
                {-0.5498339973124778, -0.7858349830425586, 0.549833997312478, 0.7858349830425586},
                "g");
  expect_all_eq(d.h,
                {0.24751657271185995, 0.16829836246906024, 0.24751657271185995,
                 0.16829836246906024},
                "h");
}

TEST(Objectives, RankWithOneClassUsesPlainLogisticDerivatives) {
  // Without a negative row there is no pair, so each row gets p - y and p(1 - p) from its own
  // margin; margin 0.3 gives p 0.5744, g -0.4256 and h 0.2445.
  const Derivs d = run(settings_for(TaskKind::Rank), {1.0, 1.0, 1.0}, {0.3, -0.2, 0.5});
  expect_all_eq(d.g, {-0.42555748318834097, -0.5498339973124778, -0.3775406687981454}, "g");
  expect_all_eq(d.h, {0.24445831169074586, 0.24751657271185995, 0.2350037122015945}, "h");
  // A NaN label is a negative row but enters p - y unchanged.
  const Derivs n = run(settings_for(TaskKind::Rank), {kNaN, kNaN}, {0.0, -800.0});
  EXPECT_TRUE(std::isnan(n.g[0]));
  // Margin 0 gives p 0.5, so h = 0.25 even though g is NaN.
  EXPECT_EQ(n.h[0], 0.25);
  EXPECT_EQ(n.h[1], 1e-16);  // p(1 - p) underflows to the floor
}

// --- binary -----------------------------------------------------------------

TEST(Objectives, BinaryClassWeightsAndFocalTerm) {
  // Negatives are weighted by 2 and positives by 0.5, and gamma 1.5 adds the focal factor; the
  // expected values carry both effects together.
  ObjectiveSettings s = settings_for(TaskKind::Binary);
  s.class_weights = {2.0, 0.5};
  s.focus_gamma = 1.5;
  const Derivs d = run(s, {1.0, 0.0, 1.0, 0.0}, {0.7, -1.2, -0.4, 2.0});
  expect_all_eq(d.g,
                {-0.0896904006388198, 0.1458264275458372, -0.3922073830383838, 4.11874260488884},
                "g");
  expect_all_eq(d.h,
                {0.05993002898772328, 0.11207122365809971, 0.1573976626083056,
                 0.49096615355973827},
                "h");
}

TEST(Objectives, BinaryFocalFactorIsOneAtEvenOdds) {
  ObjectiveSettings s = settings_for(TaskKind::Binary);
  s.focus_gamma = 2.0;
  s.class_weights = {1.0, 3.0};
  // At margin 0 p is 0.5 and the focal factor is 1, so only the positive weight 3 scales the plain
  // g of -0.5 and h of 0.25.
  const Derivs d = run(s, {1.0}, {0.0});
  EXPECT_EQ(d.g[0], 3.0 * -0.5);
  EXPECT_EQ(d.h[0], 3.0 * 0.25);
}

TEST(Objectives, BinaryRankMixingWithOneClassIsPlainBinary) {
  ObjectiveSettings plain = settings_for(TaskKind::Binary);
  ObjectiveSettings mixed = plain;
  // Rank mixing needs both classes, so with only positive labels alpha 0.7 must leave the outputs
  // bit-identical to plain binary.
  mixed.rank_mix_alpha = 0.7;
  const std::vector<double> y{1.0, 1.0, 1.0};
  const std::vector<double> m{0.4, -2.0, 3.0};
  const Derivs a = run(plain, y, m);
  const Derivs b = run(mixed, y, m);
  EXPECT_EQ(a.g, b.g);
  EXPECT_EQ(a.h, b.h);
}

TEST(Objectives, BinaryFullRankMixingOnAnEvenPair) {
  // alpha 1, tau 1, equal margins: pair p = 0.5 for both rows.
  ObjectiveSettings s = settings_for(TaskKind::Binary);
  // With alpha 1 only the pair term counts; the pair p of 0.5 gives the positive row -0.5 × pos
  // weight 2 and the negative row +0.5 × neg weight 3.
  s.rank_mix_alpha = 1.0;
  s.class_weights = {3.0, 2.0};
  const Derivs d = run(s, {1.0, 0.0}, {0.25, 0.25});
  EXPECT_DOUBLE_EQ(d.g[0], 2.0 * -0.5);
  EXPECT_DOUBLE_EQ(d.g[1], 3.0 * 0.5);
  EXPECT_DOUBLE_EQ(d.h[0], 2.0 * 0.25);
  EXPECT_DOUBLE_EQ(d.h[1], 3.0 * 0.25);
}

TEST(Objectives, BinaryRankMixingExactPairs) {
  ObjectiveSettings s = settings_for(TaskKind::Binary);
  s.class_weights = {1.5, 2.5};
  s.focus_gamma = 1.0;
  s.rank_mix_alpha = 0.3;
  s.rank_pair_temperature = 0.5;
  // Three positives and four negatives make 12 pairs, far below the binned threshold, so the exact
  // estimator runs; the values pin weights, focal term, alpha and temperature together.
  const Derivs d =
      run(s, {1.0, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0}, {0.2, -0.5, 1.3, 0.9, 0.0, -1.1, 0.4});
  expect_all_eq(d.g,
                {-1.4176313658473296, 0.53121272613474, 2.5142714189276965, -0.5434857808462382,
                 0.9580238747005052, -4.003237689210779, 1.406536440004474},
                "g");
  expect_all_eq(d.h,
                {0.8822434717524165, 0.3632880325107087, 0.5717686018870337, 0.46210060852071677,
                 0.5335742490412099, 0.8532300323941935, 0.6483827905222966},
                "h");
}

// More than 2,000,000 positive × negative pairs switch to the binned estimator, while exactly
// 2,000,000 stay exact.
TEST(Objectives, BinaryRankMixingSwitchesToBinsAboveTwoMillionPairs) {
  ObjectiveSettings s = settings_for(TaskKind::Binary);
  s.rank_mix_alpha = 0.4;
  s.rank_pair_temperature = 2.0;
  const size_t n = 3000;

  // 1,500 × 1,500 = 2,250,000 pairs: binned. A NaN and an infinite margin
  // sit in the middle bin and stay out of the margin range.
  std::vector<double> y(n), m(n);
  for (size_t i = 0; i < n; ++i) {
    // Alternating labels give 1,500 positives and 1,500 negatives; positive rows get their margins
    // shifted up by 0.5.
    y[i] = static_cast<double>(i % 2);
    m[i] = static_cast<double>((i * 37) % 101) / 25.0 - 2.0 + (i % 2 ? 0.5 : 0.0);
  }
  m[7] = kNaN;
  m[10] = kInf;
  Derivs d = run(s, y, m);
  const size_t binned_rows[] = {0, 1, 7, 10, 2999};
  const double binned_g[] = {0.11931586247574406, -0.4033692070144682, -0.6938619036555665,
                             0.6946605034627603, -0.22504771094868575};
  const double binned_h[] = {0.08015276742563807, 0.1730569541544899, 0.02299225208537697,
                             0.023011007029631426, 0.13418315428381905};
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_DOUBLE_EQ(d.g[binned_rows[k]], binned_g[k]) << binned_rows[k];
    EXPECT_DOUBLE_EQ(d.h[binned_rows[k]], binned_h[k]) << binned_rows[k];
  }

  // 1,000 × 2,000 = exactly 2,000,000 pairs: exact.
  for (size_t i = 0; i < n; ++i) {
    // Every third row is positive, giving 1,000 positives and 2,000 negatives.
    y[i] = i % 3 == 0 ? 1.0 : 0.0;
    m[i] = static_cast<double>((i * 37) % 101) / 25.0 - 2.0 + (i % 3 == 0 ? 0.5 : 0.0);
  }
  d = run(s, y, m);
  const size_t exact_rows[] = {0, 1, 2, 2999};
  const double exact_g[] = {-0.6239204421675064, 0.30053590279413633, 0.544412769006005,
                            0.48966357241219666};
  const double exact_h[] = {0.11017461273259258, 0.1622271190369065, 0.1429654671246148,
                            0.16033087131926782};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_DOUBLE_EQ(d.g[exact_rows[k]], exact_g[k]) << exact_rows[k];
    EXPECT_DOUBLE_EQ(d.h[exact_rows[k]], exact_h[k]) << exact_rows[k];
  }
}

TEST(Objectives, BinnedPairStatisticsAgreeWithExactOnBinCentres) {
  // Margins that sit exactly on bin centres: the extremes -1 and
  // -1 + 255 / 128 make the range, so 128 bins per unit margin and every
  // centre is exact. Both estimators then see the same pairs.
  const size_t n = 64;
  std::vector<double> y(n), m(n);
  const double scale = 128.0;
  for (size_t i = 0; i < n; ++i) {
    y[i] = i % 4 == 0 ? 1.0 : 0.0;
    // Rows 0 and 1 take bins 0 and 255 to fix the range, and the other rows land on bin (i × 53)
    // mod 256.
    const size_t bin = i == 0 ? 0 : (i == 1 ? 255 : (i * 53) % 256);
    m[i] = -1.0 + static_cast<double>(bin) / scale;
  }
  std::vector<double> ge(n), he(n), gb(n), hb(n);
  // Every fourth of the 64 rows is positive, so 16 and 48 equal the positive and negative counts;
  // both estimators get the same temperature 1.5.
  rank_pair_statistics_exact(y, m, 1.5, 16, 48, ge, he);
  rank_pair_statistics_binned(y, m, 1.5, 16, 48, gb, hb);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(gb[i], ge[i], 1e-12) << i;
    EXPECT_NEAR(hb[i], he[i], 1e-12) << i;
  }
}

TEST(Objectives, UnknownTaskIsSquaredError) {
  // parse_task turns text it does not know, such as multiclass or squared, into Other, which uses
  // squared error: g = m - y and h = 1.
  const Derivs d = run(settings_for(parse_task("multiclass")), {1.0, 0.0}, {0.5, 2.0});
  EXPECT_EQ(d.g, (std::vector<double>{-0.5, 2.0}));
  EXPECT_EQ(d.h, (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(parse_task("squared"), TaskKind::Other);
}

// --- thread independence ----------------------------------------------------

TEST(Objectives, ParallelTasksAreBitwiseIndependentOfThreadCount) {
  const size_t n = 10007;  // several chunks and a ragged last one
  std::vector<double> y(n), m(n);
  for (size_t i = 0; i < n; ++i) {
    // Deterministic labels and margins give every row a different mix of residual sizes and
    // margins.
    y[i] = static_cast<double>((i * 7919) % 1000) / 997.0;
    m[i] = static_cast<double>((i * 104729) % 2003) / 301.0 - 3.0;
  }
  ObjectiveSettings huber = settings_for(TaskKind::Regression);
  huber.huber_delta = -1.0;
  ObjectiveSettings binary = settings_for(TaskKind::Binary);
  binary.class_weights = {1.5, 0.75};
  binary.focus_gamma = 0.5;
  for (const ObjectiveSettings& s : {huber, binary}) {
    Derivs one, eight;
    // Each call runs inside a pool so compute_gradients can split rows across its workers;
    // bit_cast comparison demands identical bits, not just close values.
    WorkerPool(1).run([&] { one = run(s, y, m); });
    WorkerPool(8).run([&] { eight = run(s, y, m); });
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(std::bit_cast<uint64_t>(one.g[i]), std::bit_cast<uint64_t>(eight.g[i])) << i;
      ASSERT_EQ(std::bit_cast<uint64_t>(one.h[i]), std::bit_cast<uint64_t>(eight.h[i])) << i;
    }
    // The chunked rows equal the same rows computed alone.
    for (const size_t i : {size_t{0}, size_t{4095}, size_t{10006}}) {
      ObjectiveSettings alone = s;
      // The one-row run gets the delta estimated over all rows, because with one residual an
      // automatic estimate would fall back to squared error.
      if (s.task == TaskKind::Regression) alone.huber_delta = automatic_huber_delta(y, m);
      const Derivs r = run(alone, {y[i]}, {m[i]});
      EXPECT_EQ(r.g[0], one.g[i]) << i;
      EXPECT_EQ(r.h[0], one.h[i]) << i;
    }
  }
}

}  // namespace
}  // namespace vellox
