// Newton statistics of the multi-output split search: the per-row-set sums
// over K classes, a Cholesky solve with a pivot floor, the Newton gain of one
// side of a split and the projection directions that order categories.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <span>
#include <vector>

namespace vellox {

// Sums over one set of rows for K classes. G and H are always kept; P and Q
// (the full statistics) only where the caller scores with the full softmax
// Hessian. Additive over disjoint row sets; nothing is clamped on subtraction.
//   G[k] = sum g[k][row], H[k] = sum h[k][row], P[k] = sum p[row][k],
//   Q[k*K + l] = sum p[row][k] * p[row][l].
// diag(P) - Q is the summed softmax Hessian, so its diagonal is sum p(1 - p).
struct MultiOutputStats {
  std::vector<double> G, H, P, Q;

  MultiOutputStats() = default;
  MultiOutputStats(size_t K, bool full)
      : G(K, 0.0), H(K, 0.0), P(full ? K : 0, 0.0), Q(full ? K * K : 0, 0.0) {}
};

// Pivots at or below this are treated as a failed factorisation.
inline constexpr double kCholeskyPivotFloor = 1e-30;

// Solves A x = b for the n x n matrix A (row-major, only entries i >= j read)
// into x. L (n*n entries) and y (n entries) are work space. A pivot at or below
// kCholeskyPivotFloor writes n zeros to x and returns false; a NaN pivot is not
// caught and the solve runs on in NaN. Every caller reads a zero solution as
// "no information". Sums run in index order.
bool cholesky_solve_into(size_t n, std::span<const double> A, std::span<const double> b,
                         std::span<double> L, std::span<double> y, std::span<double> x);

// The same solve into a new vector (n = 0 gives an empty one).
std::vector<double> cholesky_solve(size_t n, std::span<const double> A, std::span<const double> b);

// Work space of one side-gain evaluation for K classes, sized once and reused
// for every evaluation of a scan.
struct SideGainScratch {
  std::vector<double> M, r, L, y, x;
  void size_for(size_t K);
};

// Newton gain G^T M^-1 G of one side with M = diag(lambda + P) - Q (the
// diagonal formed as (lambda + P[i]) - Q[i][i]), K = G.size(); no factor 1/2.
// Returns 0 unless the result is finite and strictly positive, and 0 without
// solving when P, Q, M or r are shorter than K, K*K, K*K, K. M and r are
// overwritten. `work` (at least K*K + 2K entries) holds the factor and the
// substitutions; when it is shorter the solve allocates its own.
double multiout_side_gain(std::span<const double> G, std::span<const double> P, std::span<const double> Q,
                          double lambda, std::span<double> M, std::span<double> r,
                          std::span<double> work = {});
double multiout_side_gain(std::span<const double> G, std::span<const double> P, std::span<const double> Q,
                          double lambda, SideGainScratch& scratch);

// The two sides of a node with class sums (node_g, node_h) whose missing rows
// sum to (mg, mh), when the non-missing rows chosen for the left sum to
// (sg, sh); per class k < K:
//   missing left:  left = missing + chosen, right = (node - missing) - chosen;
//   missing right: left = chosen, right = missing + ((node - missing) - chosen).
inline void multiout_side_sums(size_t K, bool missing_left, const double* node_g, const double* node_h,
                               const double* mg, const double* mh, const double* sg, const double* sh, double* lg,
                               double* lh, double* rg, double* rh) {
  for (size_t k = 0; k < K; ++k) {
    const double gn = node_g[k] - mg[k], hn = node_h[k] - mh[k];
    if (missing_left) {
      lg[k] = mg[k] + sg[k];
      lh[k] = mh[k] + sh[k];
      rg[k] = gn - sg[k];
      rh[k] = hn - sh[k];
    } else {
      lg[k] = sg[k];
      lh[k] = sh[k];
      rg[k] = mg[k] + (gn - sg[k]);
      rh[k] = mh[k] + (hn - sh[k]);
    }
  }
}

// The same rule on pairs (G, H of class k at 2k, 2k + 1, the layout of
// multiout_hist.h), each entry by the same operations, in two steps: present
// = node - missing once per set of missing rows, then for each choice of the
// left rows, per entry e < 2K:
//   missing left:  left = missing + chosen, right = present - chosen;
//   missing right: left = chosen, right = missing + (present - chosen).
inline void multiout_present_pairs(size_t K, const double* node_g, const double* node_h, const double* missing,
                                   double* present) {
  for (size_t k = 0; k < K; ++k) {
    present[2 * k] = node_g[k] - missing[2 * k];
    present[2 * k + 1] = node_h[k] - missing[2 * k + 1];
  }
}
inline void multiout_side_pairs(size_t K, bool missing_left, const double* missing, const double* present,
                                const double* chosen, double* left, double* right) {
  for (size_t e = 0; e < 2 * K; e += 2) {
    const __m128d c = _mm_loadu_pd(chosen + e), m = _mm_loadu_pd(missing + e);
    const __m128d rest = _mm_sub_pd(_mm_loadu_pd(present + e), c);
    _mm_storeu_pd(left + e, missing_left ? _mm_add_pd(m, c) : c);
    _mm_storeu_pd(right + e, missing_left ? rest : _mm_add_pd(m, rest));
  }
}

// A side's hessian total from its K pairs: sum_k pairs[2k + 1], in class
// order from 0.
inline double multiout_pair_hessian_total(const double* pairs, size_t K) {
  double sum = 0.0;
  for (size_t k = 0; k < K; ++k) sum += pairs[2 * k + 1];
  return sum;
}

// q[k*K + l] += p[k] * p[l] for l <= k: the lower triangle of an outer-product
// sum, the only entries a side gain reads (the Cholesky solve reads i >= j).
// Each entry gets the plain loop's single product and addition, so the sums
// are bitwise those of the scalar form.
void multiout_add_outer_lower(double* q, const double* p, size_t K);

// The diagonal side value sum_k G[k]^2 / (H[k] + lambda) from K pairs
// (G[k], H[k]) at pairs[2k], pairs[2k + 1]: each quotient the scalar rule's
// product, sum and quotient, the quotients summed in class order from 0.
// terms (K entries) is work space.
double multiout_diag_pair_score(const double* pairs, size_t K, double lambda, double* terms);

// Subtracts the mean of v from every entry (sums in index order) and returns
// the Euclidean norm of the result. v must not be empty.
double centre_and_norm(std::vector<double>& v);

// Unit, zero-sum direction of the diagonal Newton leaf -G[k] / (lambda + D[k])
// (denominator floored at 1e-12, NaN to the floor), centred over the classes.
// K = G.size(): K = 0 gives an empty vector, K = 1 gives [1]. When the centred
// vector is (near) zero, the class with the largest |G| (the last of equal
// magnitudes, a NaN taking the place) against all the others.
std::vector<double> multiout_diag_direction(std::span<const double> G, std::span<const double> D, double lambda);

// Unit, zero-sum direction of the full Newton step -M^-1 G, centred. Falls back
// to multiout_diag_direction(G, P, lambda) when K < 2, P or Q are short, or the
// centred step is (near) zero; a NaN norm gives NaN entries.
std::vector<double> multiout_newton_direction(std::span<const double> G, std::span<const double> P,
                                              std::span<const double> Q, double lambda);

}  // namespace vellox
