// Solves the small symmetric systems of ridge and Newton fits (normal equations
// with a ridge on the diagonal): Cholesky up to order 64, a short
// Jacobi-preconditioned conjugate-gradient run above.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vellox {

// Orders up to this one are factored exactly; larger ones go iterative.
inline constexpr std::uint64_t kDenseSolveDirectMaxOrder = 64;

// Solves A x = b for the n by n row-major matrix A (entry (i, j) at i * n + j;
// only the first n * n values count) and the first n values of b.
//
// The direct path reads only the diagonal and the lower triangle of A; the
// iterative path reads whole rows, so callers fill both triangles.
//
// `factor`, `work` and `solution` are caller-owned scratch lists resized here,
// so a caller solving many systems keeps them and allocates nothing in the
// steady state. True means `solution` holds the n values of x. False means
// the system could not be solved (empty or short input, a pivot not above
// 1e-30, a non-finite right-hand side or curvature on the iterative path, or
// a solution with a NaN or infinite entry); the lists then hold partial
// values the caller must not use. A finite twelfth iterate of the iterative
// path that has not met its tolerance still counts as solved.
//
// Every sum runs one term at a time in increasing index order, so the result
// is the same bits on every run.
bool solve_dense(std::uint64_t n, std::span<const double> matrix, std::span<const double> rhs,
                 std::vector<double>& factor, std::vector<double>& work,
                 std::vector<double>& solution);

// solve_dense with lists of its own; n zeros where the solve fails (empty for n = 0).
std::vector<double> solve_or_zeros(std::uint64_t n, std::span<const double> matrix,
                                   std::span<const double> rhs);

}  // namespace vellox
