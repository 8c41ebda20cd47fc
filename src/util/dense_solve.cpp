// Cholesky and Jacobi-preconditioned conjugate-gradient solves of symmetric systems.
#include "util/dense_solve.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vellox {
namespace {

// A pivot, curvature or inner product at or below this counts as zero.
constexpr double kTinyPivot = 1e-30;
// Floor on a diagonal entry used as a Jacobi preconditioner.
constexpr double kTinyDiagonal = 1e-18;
// The iterative path stops once the squared residual norm falls to
// max(|b|^2, 1) times this; written as a product so the constant is exactly
// the double of 1e-8 * 1e-8 (one unit above the double nearest 1e-16).
constexpr double kResidualTolerance = 1e-8 * 1e-8;
// The iterative path returns its current iterate after this many steps.
constexpr int kMaxIterations = 12;

bool finite(double v) { return std::isfinite(v); }

// Callers write the solution into leaf values and weights without checking
// it, and no saved model can hold a NaN there: a solution with a non-finite
// entry is a failed solve on either path.
bool all_finite(const std::vector<double>& x) {
  return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

// Jacobi preconditioner: r / max(|a_ii|, 1e-18), where a NaN diagonal counts as the floor.
double precondition(double residual, double diagonal) {
  return residual / std::fmax(std::fabs(diagonal), kTinyDiagonal);
}

bool solve_cholesky(std::size_t n, std::span<const double> a, std::span<const double> b,
                    std::vector<double>& lower, std::vector<double>& y, std::vector<double>& x) {
  lower.assign(n * n, 0.0);
  y.assign(n, 0.0);
  x.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::size_t k = 0; k < i; ++k) sum += lower[i * n + k] * lower[i * n + k];
    const double d = a[i * n + i] - sum;
    // A NaN pivot passes this test; the finiteness check of the solution catches it.
    if (d <= kTinyPivot) return false;
    const double pivot = std::sqrt(d);
    lower[i * n + i] = pivot;
    for (std::size_t j = i + 1; j < n; ++j) {
      double dot = 0.0;
      for (std::size_t k = 0; k < i; ++k) dot += lower[j * n + k] * lower[i * n + k];
      lower[j * n + i] = (a[j * n + i] - dot) / pivot;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::size_t k = 0; k < i; ++k) sum += lower[i * n + k] * y[k];
    y[i] = (b[i] - sum) / lower[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    double sum = 0.0;
    for (std::size_t k = i + 1; k < n; ++k) sum += lower[k * n + i] * x[k];
    x[i] = (y[i] - sum) / lower[i * n + i];
  }
  return true;
}

// scratch holds p, z and q = A p one after another; r is the residual.
bool solve_conjugate_gradient(std::size_t n, std::span<const double> a, std::span<const double> b,
                              std::vector<double>& scratch, std::vector<double>& r,
                              std::vector<double>& x) {
  scratch.resize(3 * n);
  r.resize(n);
  x.assign(n, 0.0);
  double* p = scratch.data();
  double* z = p + n;
  double* q = z + n;
  double bb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!finite(b[i])) return false;
    r[i] = b[i];
    z[i] = precondition(r[i], a[i * n + i]);
    p[i] = z[i];
    q[i] = 0.0;
    bb += b[i] * b[i];
  }
  double rz = 0.0;
  for (std::size_t i = 0; i < n; ++i) rz += r[i] * z[i];
  if (!finite(rz)) return false;
  if (std::fabs(rz) <= kTinyPivot || bb <= kTinyPivot) return true;
  const double tolerance = std::max(bb, 1.0) * kResidualTolerance;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      const double* row = a.data() + i * n;
      for (std::size_t j = 0; j < n; ++j) sum += row[j] * p[j];
      q[i] = sum;
    }
    double pq = 0.0;
    for (std::size_t i = 0; i < n; ++i) pq += p[i] * q[i];
    if (!(pq > kTinyPivot && finite(pq))) return false;
    const double alpha = rz / pq;
    double rr = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * q[i];
      rr += r[i] * r[i];
    }
    if (!finite(rr)) return false;
    if (rr <= tolerance) return true;
    double rz_new = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      z[i] = precondition(r[i], a[i * n + i]);
      rz_new += r[i] * z[i];
    }
    if (!finite(rz_new)) return false;
    const double beta = rz_new / std::max(rz, kTinyPivot);
    for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
    rz = rz_new;
  }
  return true;
}

}  // namespace

bool solve_dense(std::uint64_t n, std::span<const double> matrix, std::span<const double> rhs,
                 std::vector<double>& factor, std::vector<double>& work,
                 std::vector<double>& solution) {
  if (n == 0) return false;
  const std::size_t order = static_cast<std::size_t>(n);
  // order * order cannot wrap for any matrix that fits in memory; the guard
  // keeps a huge n from passing the length check by overflow.
  if (order > matrix.size() / order || matrix.size() < order * order || rhs.size() < order) {
    return false;
  }
  if (n <= kDenseSolveDirectMaxOrder) {
    return solve_cholesky(order, matrix, rhs, factor, work, solution) && all_finite(solution);
  }
  return solve_conjugate_gradient(order, matrix, rhs, factor, work, solution) &&
         all_finite(solution);
}

std::vector<double> solve_or_zeros(std::uint64_t n, std::span<const double> matrix,
                                   std::span<const double> rhs) {
  std::vector<double> factor;
  std::vector<double> work;
  std::vector<double> solution;
  if (solve_dense(n, matrix, rhs, factor, work, solution)) return solution;
  return std::vector<double>(static_cast<std::size_t>(n), 0.0);
}

}  // namespace vellox
