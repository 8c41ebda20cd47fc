#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "util/dense_solve.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> diagonal_matrix(std::size_t n, double value) {
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] = value;
  return a;
}

struct Solved {
  bool ok;
  std::vector<double> x;
};

Solved solve(std::uint64_t n, const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> factor, work, x;
  const bool ok = solve_dense(n, a, b, factor, work, x);
  return {ok, x};
}

TEST(DenseSolve, RefusesEmptyAndShortInputsWithoutTouchingScratch) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::vector<double> a;
    std::vector<double> b;
  };
  const std::vector<Case> cases = {
      {"order 0", 0, {}, {}},
      {"matrix one short", 2, {4, 1, 1}, {1, 1}},
      {"rhs one short", 2, {4, 1, 1, 4}, {1}},
      {"large order, matrix one short", 65, std::vector<double>(65 * 65 - 1, 1.0),
       std::vector<double>(65, 1.0)},
  };
  for (const auto& c : cases) {
    std::vector<double> factor{7.0}, work{8.0}, x{9.0};
    EXPECT_FALSE(solve_dense(c.n, c.a, c.b, factor, work, x)) << c.name;
    EXPECT_EQ(factor, std::vector<double>{7.0}) << c.name;
    EXPECT_EQ(work, std::vector<double>{8.0}) << c.name;
    EXPECT_EQ(x, std::vector<double>{9.0}) << c.name;
  }
  EXPECT_TRUE(solve_or_zeros(0, std::vector<double>{}, std::vector<double>{}).empty());
}

TEST(DenseSolve, WorkedSmallSystems) {
  Solved one = solve(1, {4.0}, {2.0});
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(one.x, std::vector<double>{0.5});

  EXPECT_FALSE(solve(1, {0.0}, {2.0}).ok);
  EXPECT_EQ(solve_or_zeros(1, std::vector<double>{0.0}, std::vector<double>{2.0}),
            std::vector<double>{0.0});
  EXPECT_FALSE(solve(2, {1.0, 2.0, 2.0, 1.0}, {1.0, 1.0}).ok) << "indefinite";

  // [[4, 2], [2, 3]] x = [2, 1] has x = [0.5, 0]; longer lists are read only up to n.
  Solved two = solve(2, {4.0, 2.0, 2.0, 3.0, 99.0}, {2.0, 1.0, 99.0});
  ASSERT_TRUE(two.ok);
  ASSERT_EQ(two.x.size(), 2u);
  EXPECT_DOUBLE_EQ(two.x[0], 0.5);
  EXPECT_DOUBLE_EQ(two.x[1], 0.0);
}

TEST(DenseSolve, DirectPathReadsOnlyTheLowerTriangle) {
  // The upper entry (0, 1) is garbage; the solve uses the lower entry (1, 0) for both.
  Solved asymmetric = solve(2, {4.0, -1000.0, 2.0, 3.0}, {2.0, 1.0});
  Solved symmetric = solve(2, {4.0, 2.0, 2.0, 3.0}, {2.0, 1.0});
  ASSERT_TRUE(asymmetric.ok);
  EXPECT_EQ(asymmetric.x, symmetric.x);
}

TEST(DenseSolve, NonFiniteSolutionIsAFailure) {
  // The NaN pivot passes the Cholesky test; the solution's check refuses it.
  EXPECT_FALSE(solve(2, {kNaN, 0.0, 0.0, 1.0}, {1.0, 1.0}).ok);
  EXPECT_FALSE(solve(1, {2.0}, {kInf}).ok);
  EXPECT_FALSE(solve(2, {4.0, 0.0, kNaN, 4.0}, {1.0, 1.0}).ok) << "NaN below the diagonal";
  // An overflowing solution of a tiny but valid pivot.
  EXPECT_FALSE(solve(1, {1e-29}, {1e300}).ok);
  EXPECT_EQ(solve_or_zeros(2, std::vector<double>{kNaN, 0.0, 0.0, 1.0},
                           std::vector<double>{1.0, 1.0}),
            (std::vector<double>{0.0, 0.0}));
  // Order 65 with a NaN diagonal entry: the preconditioner takes the floor,
  // and the curvature turns NaN.
  std::vector<double> a = diagonal_matrix(65, 2.0);
  a[3 * 65 + 3] = kNaN;
  EXPECT_FALSE(solve(65, a, std::vector<double>(65, 1.0)).ok);
}

TEST(DenseSolve, PathChoiceAtOrder64) {
  // A diagonal system is exact on both paths: the Jacobi preconditioner is
  // the inverse, so the iterative path meets its tolerance in one step.
  for (std::size_t n : {64u, 65u}) {
    std::vector<double> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = 1.0 + static_cast<double>(i);
    std::vector<double> factor, work, x;
    ASSERT_TRUE(solve_dense(n, diagonal_matrix(n, 4.0), b, factor, work, x)) << n;
    // The scratch sizes tell the path: an n by n factor, or three vectors.
    EXPECT_EQ(factor.size(), n == 64 ? n * n : 3 * n);
    EXPECT_EQ(work.size(), n);
    ASSERT_EQ(x.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(x[i], b[i] / 4.0) << n << " " << i;
  }
}

TEST(DenseSolve, IterativePathEdgeCases) {
  const std::size_t n = 65;
  const std::vector<double> a = diagonal_matrix(n, 3.0);

  Solved zero = solve(n, a, std::vector<double>(n, 0.0));
  ASSERT_TRUE(zero.ok);
  EXPECT_EQ(zero.x, std::vector<double>(n, 0.0));

  std::vector<double> infinite(n, 1.0);
  infinite[40] = kInf;
  EXPECT_FALSE(solve(n, a, infinite).ok);
  infinite[40] = kNaN;
  EXPECT_FALSE(solve(n, a, infinite).ok);

  // A zero matrix has no curvature along any direction.
  EXPECT_FALSE(solve(n, std::vector<double>(n * n, 0.0), std::vector<double>(n, 1.0)).ok);
  EXPECT_EQ(solve_or_zeros(n, std::vector<double>(n * n, 0.0), std::vector<double>(n, 1.0)),
            std::vector<double>(n, 0.0));
}

// Plain conjugate gradient with the same operation order, to check the
// iteration cap against an independent run.
std::vector<double> reference_cg(std::size_t n, const std::vector<double>& a,
                                 const std::vector<double>& b, int iterations) {
  std::vector<double> x(n, 0.0), r = b, z(n), p(n), q(n);
  double rz = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    z[i] = r[i] / std::fmax(std::fabs(a[i * n + i]), 1e-18);
    p[i] = z[i];
  }
  for (std::size_t i = 0; i < n; ++i) rz += r[i] * z[i];
  for (int it = 0; it < iterations; ++it) {
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s += a[i * n + j] * p[j];
      q[i] = s;
    }
    double pq = 0.0;
    for (std::size_t i = 0; i < n; ++i) pq += p[i] * q[i];
    const double alpha = rz / pq;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * q[i];
    }
    double rz_new = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      z[i] = r[i] / std::fmax(std::fabs(a[i * n + i]), 1e-18);
      rz_new += r[i] * z[i];
    }
    const double beta = rz_new / std::fmax(rz, 1e-30);
    for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
    rz = rz_new;
  }
  return x;
}

TEST(DenseSolve, IllConditionedSystemReturnsTheTwelfthIterate) {
  // A second-difference matrix of order 80 with a tiny ridge: its condition
  // number is in the thousands, far beyond what 12 steps resolve.
  const std::size_t n = 80;
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    a[i * n + i] = 2.0 + 1e-6;
    if (i > 0) a[i * n + i - 1] = -1.0;
    if (i + 1 < n) a[i * n + i + 1] = -1.0;
  }
  std::vector<double> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::sin(0.3 * static_cast<double>(i)) + 1.0;
  Solved capped = solve(n, a, b);
  ASSERT_TRUE(capped.ok);
  EXPECT_EQ(capped.x, reference_cg(n, a, b, 12));
  EXPECT_NE(capped.x, reference_cg(n, a, b, 13));
}

TEST(DenseSolve, ScratchListsAreReusedAcrossOrders) {
  std::vector<double> factor, work, x;
  ASSERT_TRUE(solve_dense(65, diagonal_matrix(65, 1.0), std::vector<double>(65, 1.0), factor,
                          work, x));
  ASSERT_TRUE(solve_dense(1, std::vector<double>{4.0}, std::vector<double>{2.0}, factor, work, x));
  EXPECT_EQ(factor.size(), 1u);
  EXPECT_EQ(x, std::vector<double>{0.5});
}

}  // namespace
}  // namespace vellox
