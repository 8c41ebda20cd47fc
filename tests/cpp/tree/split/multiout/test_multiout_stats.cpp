/*
 * Checks the multi-output split helpers against hand-worked numbers. cholesky_solve factorises a
 * row-major symmetric matrix from its lower triangle and returns a zero vector when a pivot fails.
 * multiout_side_gain scores one side from class gradient sums G, P, Q and a ridge lambda, using
 * caller buffers or a SideGainScratch record. The diagonal and Newton helpers return unit,
 * zero-sum class directions. The Newton direction falls back to the diagonal one when Q is short
 * or its solve fails, and sum and norm are the plain reductions used to check the results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tree/split/multiout/multiout_stats.h"

namespace vellox {
namespace {

// Adds left to right; used to check that a direction sums to zero.
double sum(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// Euclidean length; used to check that a direction has unit norm.
double norm(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

TEST(CholeskySolve, IdentityZeroPivotAndEmptySystem) {
  // The identity matrix returns the right-hand side unchanged.
  EXPECT_EQ(cholesky_solve(2, std::vector<double>{1, 0, 0, 1}, std::vector<double>{3, 4}),
            (std::vector<double>{3, 4}));
  // A zero first pivot gives a zero vector of full length, not a partial solution.
  EXPECT_EQ(cholesky_solve(2, std::vector<double>{0, 0, 0, 1}, std::vector<double>{3, 4}),
            (std::vector<double>{0, 0}));
  EXPECT_TRUE(cholesky_solve(0, std::vector<double>{}, std::vector<double>{}).empty());
}

TEST(CholeskySolve, PivotOfExactly1e30FailsAnd2e30IsFactorised) {
  // A pivot of 1e-30 is rejected and 2e-30 accepted, so 1e-30 itself counts as failing; 2e-30 · x
  // = 2e-30 gives x = 1.
  EXPECT_EQ(cholesky_solve(1, std::vector<double>{1e-30}, std::vector<double>{1e-30}), (std::vector<double>{0}));
  EXPECT_EQ(cholesky_solve(1, std::vector<double>{2e-30}, std::vector<double>{2e-30}), (std::vector<double>{1}));
  // The second pivot 1 - 1 = 0 fails after a good first one.
  EXPECT_EQ(cholesky_solve(2, std::vector<double>{1, 1, 1, 1}, std::vector<double>{1, 1}),
            (std::vector<double>{0, 0}));
}

TEST(CholeskySolve, SolvesASymmetricPositiveDefiniteSystemReadingTheLowerTriangle) {
  // Only entries i >= j are read: the upper triangle holds garbage.
  const std::vector<double> A{4, 99, 2, 3};
  // L = [[2, 0], [1, √2]]; forward y = (5, 3/√2), back x2 = 1.5 and x1 = (5 − 1.5) / 2 = 1.75.
  const std::vector<double> x = cholesky_solve(2, A, std::vector<double>{10, 8});
  // [[4, 2], [2, 3]] x = (10, 8) -> x = (1.75, 1.5)
  EXPECT_NEAR(x[0], 1.75, 1e-15);
  EXPECT_NEAR(x[1], 1.5, 1e-15);
}

TEST(MultiOutSideGain, SingleClassExampleAndShortBuffers) {
  std::vector<double> M(1), r(1);
  // For K = 1 the gain is 2² / (0.5 − 0.25 + 1) = 4 / 1.25 = 3.2.
  EXPECT_DOUBLE_EQ(multiout_side_gain(std::vector<double>{2}, std::vector<double>{0.5}, std::vector<double>{0.25},
                                      1.0, M, r),
                   3.2);
  // Buffers sized for K = 2: M holds K² = 4 entries and r holds K; each short or empty input below
  // must give 0.
  std::vector<double> M4(4), r2(2);
  const std::vector<double> G{1, -1}, P{0.5, 0.5};
  EXPECT_EQ(multiout_side_gain(G, P, std::vector<double>{0.1, 0.0, 0.0}, 1.0, M4, r2), 0.0);  // Q short
  EXPECT_EQ(multiout_side_gain(G, P, std::vector<double>{0.1, 0, 0, 0.1}, 1.0, M, r2), 0.0);  // M short
  EXPECT_EQ(multiout_side_gain(std::vector<double>{}, P, P, 1.0, M4, r2), 0.0);                // K = 0
  // The scratch record gives the same value as the plain buffers.
  SideGainScratch s;
  // size_for(1) sizes the record's buffers for one class before the call.
  s.size_for(1);
  EXPECT_DOUBLE_EQ(
      multiout_side_gain(std::vector<double>{2}, std::vector<double>{0.5}, std::vector<double>{0.25}, 1.0, s), 3.2);
}

TEST(MultiOutSideGain, SingularSoftmaxHessianWithoutRidgeGivesZero) {
  // Rows whose probabilities sum to 1: diag(P) - Q has rows summing to 0; with
  // dyadic probabilities the failing pivot comes out exactly 0.
  const std::vector<std::vector<double>> probs{{0.5, 0.5, 0.0}, {0.25, 0.75, 0.0}};
  // P sums each class probability over the rows and Q sums the outer products p·pᵀ, so P = (0.75,
  // 1.25, 0) here.
  std::vector<double> P(3, 0.0), Q(9, 0.0);
  for (const auto& p : probs)
    for (size_t a = 0; a < 3; ++a) {
      P[a] += p[a];
      for (size_t b = 0; b < 3; ++b) Q[a * 3 + b] += p[a] * p[b];
    }
  std::vector<double> M(9), r(3);
  const std::vector<double> G{0.4, -0.2, -0.2};
  // Without a ridge, diag(P) − Q is singular and the gain is 0; a ridge of 1 makes it factorisable
  // and the gain positive.
  EXPECT_EQ(multiout_side_gain(G, P, Q, 0.0, M, r), 0.0);
  EXPECT_GT(multiout_side_gain(G, P, Q, 1.0, M, r), 0.0);
  // A negative or non-finite result is reported as 0.
  EXPECT_EQ(multiout_side_gain(std::vector<double>{1}, std::vector<double>{NAN}, std::vector<double>{0}, 1.0, M, r),
            0.0);
}

TEST(MultiOutDiagDirection, WorkedCasesAndFallback) {
  EXPECT_TRUE(multiout_diag_direction(std::vector<double>{}, std::vector<double>{}, 1.0).empty());
  // A single class with zero gradient still gets the entry 1.0.
  EXPECT_EQ(multiout_diag_direction(std::vector<double>{0}, std::vector<double>{1}, 1.0), (std::vector<double>{1.0}));
  const std::vector<double> d2 = multiout_diag_direction(std::vector<double>{1, -1}, std::vector<double>{1, 1}, 0.0);
  // −G/(P + lambda) = (−1, 1) already sums to zero; dividing by its norm √2 gives ∓1/√2.
  EXPECT_DOUBLE_EQ(d2[0], -1 / std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(d2[1], 1 / std::sqrt(2.0));
  // All-zero G: the last of equal magnitudes is the "one" class.
  const std::vector<double> d3 = multiout_diag_direction(std::vector<double>{0, 0, 0}, std::vector<double>{1, 1, 1}, 1.0);
  // s is the norm of (−0.5, −0.5, 1): √(0.25 + 0.25 + 1) = √1.5, with the chosen class at 1 and
  // each other at −0.5.
  const double s = std::sqrt(1.5);
  EXPECT_DOUBLE_EQ(d3[0], -0.5 / s);
  EXPECT_DOUBLE_EQ(d3[1], -0.5 / s);
  EXPECT_DOUBLE_EQ(d3[2], 1.0 / s);
  // Equal Newton values centre to zero: the largest |G| wins (here class 1).
  const std::vector<double> d4 =
      multiout_diag_direction(std::vector<double>{1, 3, 2}, std::vector<double>{0, 2, 1}, 1.0);
  // G/(P + 1) is 1/1, 3/3 and 2/2, all equal to 1, so class 1 with |G| = 3 is chosen and the other
  // two get equal entries.
  EXPECT_GT(d4[1], 0.0);
  EXPECT_DOUBLE_EQ(d4[0], d4[2]);
}

TEST(MultiOutNewtonDirection, FallsBackAndOtherwiseNormalisesTheCentredStep) {
  const std::vector<double> G{1, -1}, P{0.5, 0.5};
  // A Q of one entry is too short for K = 2, so the result equals the diagonal direction.
  EXPECT_EQ(multiout_newton_direction(G, P, std::vector<double>{0.1}, 0.0), multiout_diag_direction(G, P, 0.0));
  const std::vector<double> G3{0.5, -0.2, -0.3}, P3{2.0, 1.5, 1.0};
  const std::vector<double> Q3{1.0, 0.4, 0.3, 0.4, 0.8, 0.2, 0.3, 0.2, 0.5};
  const std::vector<double> d = multiout_newton_direction(G3, P3, Q3, 1.0);
  // The expected step is built by hand: M = diag(P) + lambda·I − Q (2.0 + 1 − 1.0 on the first
  // diagonal), solved against −G, centred to zero mean and scaled to unit length.
  std::vector<double> M{3.0 - 1.0, -0.4, -0.3, -0.4, 2.5 - 0.8, -0.2, -0.3, -0.2, 2.0 - 0.5};
  std::vector<double> x = cholesky_solve(3, M, std::vector<double>{-0.5, 0.2, 0.3});
  const double mean = sum(x) / 3;
  for (double& v : x) v -= mean;
  const double nx = norm(x);
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(d[k], x[k] / nx, 1e-14);
  // A failed factorisation (lambda 0, singular) takes the diagonal direction.
  EXPECT_EQ(multiout_newton_direction(G3, std::vector<double>{0, 0, 0}, std::vector<double>(9, 0.0), 0.0),
            multiout_diag_direction(G3, std::vector<double>{0, 0, 0}, 0.0));
}

TEST(MultiOutDirections, AreUnitAndZeroSumForEveryInput) {
  // Gradients include all zeros, a lone tiny entry and four equal entries; each must still give a
  // unit, zero-sum vector.
  const std::vector<std::vector<double>> gs{{0.3, -0.1, -0.2, 0.0}, {0, 0, 0, 0}, {1e-300, 0, 0, 0}, {5, 5, 5, 5}};
  const std::vector<double> P{1.0, 0.8, 0.6, 0.4};
  std::vector<double> Q(16, 0.0);
  // Q has only a diagonal of 0.1 to 0.4, so P + 1 − Q stays positive and the Newton solve
  // succeeds.
  for (size_t k = 0; k < 4; ++k) Q[k * 4 + k] = 0.1 * static_cast<double>(k + 1);
  for (const auto& g : gs) {
    // Each gradient goes through both helpers.
    for (const auto& d : {multiout_diag_direction(g, P, 1.0), multiout_newton_direction(g, P, Q, 1.0)}) {
      EXPECT_NEAR(sum(d), 0.0, 1e-12);
      EXPECT_NEAR(norm(d), 1.0, 1e-12);
    }
  }
}

}  // namespace
}  // namespace vellox
