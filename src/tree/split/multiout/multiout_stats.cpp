// Cholesky solve, side gain and projection directions of the multi-output search.
#include "tree/split/multiout/multiout_stats.h"

#include <emmintrin.h>

#include <cmath>

#include "util/errors.h"

namespace vellox {

namespace {

// A centred direction whose norm is at or below this counts as zero, and the direction builders
// then fall back to another direction.
inline constexpr double kDirectionNormFloor = 1e-12;

// M = diag(lambda + P) - Q, written row-major into M.
void fill_newton_matrix(size_t K, std::span<const double> P, std::span<const double> Q, double lambda,
                        std::span<double> M) {
  // All K*K entries are written, but the Cholesky solve reads only i >= j, so upper-triangle Q
  // entries that the scan left at 0 never reach the result.
  for (size_t i = 0; i < K; ++i) {
    for (size_t j = 0; j < K; ++j) {
      M[i * K + j] = i == j ? (lambda + P[i]) - Q[i * K + j] : -Q[i * K + j];
    }
  }
}

}  // namespace

void multiout_add_outer_lower(double* __restrict q, const double* __restrict p, size_t K) {
  for (size_t k = 0; k < K; ++k) {
    double* row = q + k * K;
    const __m128d pk = _mm_set1_pd(p[k]);
    size_t l = 0;
    // Takes l and l + 1 together while both are <= k; the tail below adds the one left when k is
    // even. Example k = 3: l = 0, 2 as pairs, nothing left; k = 2: l = 0 as a pair, then l = 2
    // alone.
    for (; l + 1 <= k; l += 2) {
      _mm_storeu_pd(row + l, _mm_add_pd(_mm_loadu_pd(row + l), _mm_mul_pd(pk, _mm_loadu_pd(p + l))));
    }
    if (l <= k) row[l] += p[k] * p[l];
  }
}

double multiout_diag_pair_score(const double* pairs, size_t K, double lambda, double* terms) {
  const __m128d lam = _mm_set1_pd(lambda);
  size_t k = 0;
  for (; k + 2 <= K; k += 2) {
    const __m128d a = _mm_loadu_pd(pairs + 2 * k), b = _mm_loadu_pd(pairs + 2 * k + 2);
    // unpacklo gathers the G of classes k and k + 1 from the interleaved pairs, unpackhi their H.
    const __m128d g = _mm_unpacklo_pd(a, b), h = _mm_unpackhi_pd(a, b);
    _mm_storeu_pd(terms + k, _mm_div_pd(_mm_mul_pd(g, g), _mm_add_pd(h, lam)));
  }
  if (k < K) terms[k] = pairs[2 * k] * pairs[2 * k] / (pairs[2 * k + 1] + lambda);
  double sum = 0.0;
  // The quotients are summed in a separate loop so that the total runs in class order, not two
  // lanes at a time.
  for (k = 0; k < K; ++k) sum += terms[k];
  return sum;
}

double centre_and_norm(std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x;
  const double mean = sum / static_cast<double>(v.size());
  for (double& x : v) x -= mean;
  double sq = 0.0;
  for (double x : v) sq += x * x;
  return std::sqrt(sq);
}

bool cholesky_solve_into(size_t n, std::span<const double> A, std::span<const double> b,
                         std::span<double> L, std::span<double> y, std::span<double> x) {
  if (A.size() < n * n || b.size() < n || L.size() < n * n || y.size() < n || x.size() < n) {
    throw InternalError("cholesky_solve: buffers shorter than the system");
  }
  // L is zeroed first so its upper triangle reads as 0; only entries i >= j are then written.
  for (size_t i = 0; i < n * n; ++i) L[i] = 0.0;
  for (size_t j = 0; j < n; ++j) {
    double s = 0.0;
    for (size_t k = 0; k < j; ++k) s += L[j * n + k] * L[j * n + k];
    const double d = A[j * n + j] - s;
    // A NaN d fails this test, so the factorisation runs on in NaN. On failure only x is reset; L
    // and y keep their partial contents.
    if (d <= kCholeskyPivotFloor) {
      for (size_t i = 0; i < n; ++i) x[i] = 0.0;
      return false;
    }
    const double piv = std::sqrt(d);
    L[j * n + j] = piv;
    for (size_t i = j + 1; i < n; ++i) {
      double t = 0.0;
      for (size_t k = 0; k < j; ++k) t += L[i * n + k] * L[j * n + k];
      // Example n = 1, A = [4], b = [2]: pivot 2, y = 1, x = 0.5.
      L[i * n + j] = (A[i * n + j] - t) / piv;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    double t = 0.0;
    for (size_t k = 0; k < i; ++k) t += L[i * n + k] * y[k];
    y[i] = (b[i] - t) / L[i * n + i];
  }
  // Counts i down from n - 1 to 0 without the unsigned index wrapping.
  for (size_t i = n; i-- > 0;) {
    double t = 0.0;
    // L[k*n + i] reads the transpose, so this back substitution solves L^T x = y.
    for (size_t k = i + 1; k < n; ++k) t += L[k * n + i] * x[k];
    x[i] = (y[i] - t) / L[i * n + i];
  }
  return true;
}

std::vector<double> cholesky_solve(size_t n, std::span<const double> A, std::span<const double> b) {
  std::vector<double> L(n * n), y(n), x(n);
  // The result flag is dropped; a failed solve returns n zeros.
  cholesky_solve_into(n, A, b, L, y, x);
  return x;
}

void SideGainScratch::size_for(size_t K) {
  M.assign(K * K, 0.0);
  r.assign(K, 0.0);
  L.assign(K * K, 0.0);
  y.assign(K, 0.0);
  x.assign(K, 0.0);
}

double multiout_side_gain(std::span<const double> G, std::span<const double> P, std::span<const double> Q,
                          double lambda, std::span<double> M, std::span<double> r, std::span<double> work) {
  const size_t K = G.size();
  if (K == 0 || P.size() < K || Q.size() < K * K || M.size() < K * K || r.size() < K) return 0.0;
  fill_newton_matrix(K, P, Q, lambda, M);
  for (size_t i = 0; i < K; ++i) r[i] = G[i];
  // own is allocated only when work is too short, and work is rebound to it. It lives until the
  // function returns.
  std::vector<double> own;
  if (work.size() < K * K + 2 * K) {
    own.resize(K * K + 2 * K);
    work = own;
  }
  std::span<double> L = work.subspan(0, K * K), y = work.subspan(K * K, K), x = work.subspan(K * K + K, K);
  // A failed factorisation leaves x all zero, so the gain comes out 0.
  cholesky_solve_into(K, M, r, L, y, x);
  double gain = 0.0;
  for (size_t i = 0; i < K; ++i) gain += G[i] * x[i];
  return std::isfinite(gain) && gain > 0.0 ? gain : 0.0;
}

double multiout_side_gain(std::span<const double> G, std::span<const double> P, std::span<const double> Q,
                          double lambda, SideGainScratch& s) {
  const size_t K = G.size();
  if (K == 0 || P.size() < K || Q.size() < K * K || s.M.size() < K * K || s.r.size() < K) return 0.0;
  // Only L, y and x are regrown here; a short M or r has already returned 0 above, since size_for
  // would not run before that check.
  if (s.L.size() < K * K || s.y.size() < K || s.x.size() < K) s.size_for(K);
  fill_newton_matrix(K, P, Q, lambda, s.M);
  for (size_t i = 0; i < K; ++i) s.r[i] = G[i];
  cholesky_solve_into(K, s.M, s.r, s.L, s.y, s.x);
  double gain = 0.0;
  for (size_t i = 0; i < K; ++i) gain += G[i] * s.x[i];
  return std::isfinite(gain) && gain > 0.0 ? gain : 0.0;
}

std::vector<double> multiout_diag_direction(std::span<const double> G, std::span<const double> D, double lambda) {
  const size_t K = G.size();
  if (K == 0) return {};
  if (K == 1) return {1.0};
  std::vector<double> w(K);
  // fmax drops a NaN operand, so a NaN lambda + D[k] becomes the 1e-12 floor.
  for (size_t k = 0; k < K; ++k) w[k] = -G[k] / std::fmax(lambda + D[k], 1e-12);
  const double norm = centre_and_norm(w);
  if (norm > kDirectionNormFloor) {
    for (double& x : w) x /= norm;
    return w;
  }
  // Arg-max |G|: move to k unless the current best is strictly larger, so the
  // last of equal magnitudes wins and a NaN entry takes the place.
  size_t c = 0;
  for (size_t k = 1; k < K; ++k) {
    if (!(std::fabs(G[c]) > std::fabs(G[k]))) c = k;
  }
  // rest = -1/(K-1) makes the vector sum to zero. Example K = 3, c = 0: [1, -0.5, -0.5], norm
  // sqrt(1.5), giving about [0.816, -0.408, -0.408].
  const double rest = -1.0 / static_cast<double>(K - 1);
  for (size_t k = 0; k < K; ++k) w[k] = k == c ? 1.0 : rest;
  double sq = 0.0;
  for (double x : w) sq += x * x;
  const double n2 = std::sqrt(sq);
  for (double& x : w) x /= n2;
  return w;
}

std::vector<double> multiout_newton_direction(std::span<const double> G, std::span<const double> P,
                                              std::span<const double> Q, double lambda) {
  const size_t K = G.size();
  // With too few statistics, P stands in as the diagonal D of the fallback.
  if (K < 2 || P.size() < K || Q.size() < K * K) return multiout_diag_direction(G, P, lambda);
  std::vector<double> M(K * K), rhs(K);
  fill_newton_matrix(K, P, Q, lambda, M);
  // The right-hand side is -G, so x is the Newton step -M^-1 G.
  for (size_t i = 0; i < K; ++i) rhs[i] = -G[i];
  std::vector<double> x = cholesky_solve(K, M, rhs);
  const double norm = centre_and_norm(x);
  // A failed solve gives zeros, norm 0, and so the diagonal fallback. A NaN norm fails this test,
  // and its division fills x with NaN.
  if (norm <= kDirectionNormFloor) return multiout_diag_direction(G, P, lambda);
  for (double& v : x) v /= norm;
  return x;
}

}  // namespace vellox
