// Ramp and pair-product fits of one leaf (see leaf_ramp_fit.h).
#include "tree/leaf/leaf_ramp_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "util/errors.h"

namespace vellox {

namespace {

// Besides flooring leaf.H and lambda so that every division stays finite, this is the bound that a
// variance, a diagonal term, a determinant and each elimination pivot must strictly exceed; the
// `!(x > kTiny)` form also rejects NaN.
constexpr double kTiny = 1e-12;       // floor of H, lambda and every determinant
constexpr double kSkipFactor = 1e-18; // elimination factors below this are skipped
constexpr uint64_t kMinPresent = 6;   // present rows a ramp feature needs
constexpr uint64_t kMinPairRows = 8;  // rows with both bins a product needs
constexpr size_t kTopFeatures = 4;    // features paired by both fits

// Divisor L that maps bins into x = b / L; with 10 edges, bin 5 gives x = 0.5. A feature with no
// edges uses 1, so L is never 0. Throws InternalError when f has no edge list.
double feature_scale(const BinnedData& data, uint64_t f) {
  if (f >= data.bin_edges.size()) throw InternalError("leaf ramp: feature beyond the bin edges");
  return static_cast<double>(std::max<size_t>(data.bin_edges[f].size(), 1));
}

// Bins are stored column by column, so feature f's column starts at f * n_rows.
const uint16_t* column(const BinnedData& data, uint64_t f) {
  return data.bin_indices.data() + f * data.n_rows;
}

// Run before each row's g, h or bin is read; throws InternalError when r is out of range for any
// of the three.
void check_row(const LeafRowSums& leaf, uint32_t r, uint64_t n_rows) {
  if (r >= leaf.g.size() || r >= leaf.h.size() || r >= n_rows) {
    throw InternalError("leaf ramp: row beyond the gradient list");
  }
}

// Hessian-weighted sums of up to three coordinates u over the leaf rows:
// sum u h, sum u g and sum u v h. Missing rows add 0 (their x is 0).
template <size_t K>
struct Moments {
  std::array<double, K> uh{}, ug{};
  std::array<std::array<double, K>, K> uvh{};

  // Hp is the floored hessian sum of the whole leaf, not of the present rows, so every moment here
  // is taken over all leaf rows.
  double mean(size_t p, double Hp) const { return uh[p] / Hp; }
  // Centred second moment A(u_p, u_q).
  double centred(size_t p, size_t q, double Hp) const { return uvh[p][q] - uh[p] * uh[q] / Hp; }
  // Centred gradient moment r(u_p) = sum u g - G * mean.
  double grad(size_t p, double G, double Hp) const { return ug[p] - G * mean(p, Hp); }
};

struct Presence {
  uint64_t count = 0;
  uint16_t lo = UINT16_MAX, hi = 0;
  // Six present rows that all sit in bin 3 fail here, because lo == hi leaves no slope to fit.
  bool spread() const { return count >= kMinPresent && lo < hi; }
};

struct SingleRamp {
  uint64_t feature = 0;
  double score = 0.0;
  double beta = 0.0;
  double mean = 0.0;
};

// The single-feature ramp of f, when it qualifies.
std::optional<SingleRamp> single_ramp(const BinnedData& data, const LeafRowSums& leaf, uint64_t f,
                                      double lambda_p, double n) {
  const double L = feature_scale(data, f);
  const uint16_t* col = column(data, f);
  Presence pres;
  Moments<1> m;
  for (const uint32_t r : leaf.rows) {
    check_row(leaf, r, data.n_rows);
    const uint16_t b = col[r];
    if (b == MISSING_BIN) continue;
    ++pres.count;
    pres.lo = std::min(pres.lo, b);
    pres.hi = std::max(pres.hi, b);
    const double x = b / L;
    m.uh[0] += x * leaf.h[r];
    m.ug[0] += x * leaf.g[r];
    m.uvh[0][0] += x * x * leaf.h[r];
  }
  if (!pres.spread()) return std::nullopt;
  // Floors the leaf hessian only for the divisions that follow.
  const double Hp = std::max(leaf.H, kTiny);
  // V is the centred variance term; the ramp's Newton step is beta = -Gc / (lambda + V), and its
  // gain is 0.5 Gc^2 / (lambda + V). Example: Gc = -4, V = 2, lambda = 1 gives raw = 8 / 3 and
  // beta = 4 / 3; with n = 24 the score is 8 / 3 * 24 / 32 = 2.0.
  const double V = m.centred(0, 0, Hp);
  if (!(V > kTiny)) return std::nullopt;
  const double Gc = m.grad(0, leaf.G, Hp);
  const double raw = 0.5 * Gc * Gc / (lambda_p + V);
  // Damping is applied only to a finite positive raw value; anything else passes through unchanged
  // and is rejected on the next line.
  const double score = std::isfinite(raw) && raw > 0.0 ? raw * n / (n + 8.0) : raw;
  if (!(std::isfinite(score) && score > 0.0)) return std::nullopt;
  // beta is in x units here; fit_leaf_ramp divides it by L and uses the stored mean to centre the
  // intercept.
  return SingleRamp{f, score, -Gc / (lambda_p + V), m.mean(0, Hp)};
}

// Qualifying single ramps of the eligible features, in index order.
std::vector<SingleRamp> single_ramps(const BinnedData& data, const LeafRowSums& leaf, double lambda_p) {
  std::vector<SingleRamp> out;
  const double n = static_cast<double>(leaf.rows.size());
  for (uint64_t f = 0; f < data.n_features; ++f) {
    if (!ramp_eligible(data, f)) continue;
    if (std::optional<SingleRamp> s = single_ramp(data, leaf, f, lambda_p, n)) out.push_back(*s);
  }
  return out;
}

// The first four by score, highest first, ties in index order.
std::vector<SingleRamp> best_four(std::vector<SingleRamp> list) {
  // The sort is stable with a strict `>`, so features with equal scores stay in index order.
  // Scores that reach this point are finite and positive, so no NaN can upset the order.
  std::stable_sort(list.begin(), list.end(),
                   [](const SingleRamp& a, const SingleRamp& b) { return a.score > b.score; });
  if (list.size() > kTopFeatures) list.resize(kTopFeatures);
  return list;
}

// Moments of (x1, x2, x1 x2) with presence of each feature and of both.
struct PairPass {
  Moments<3> m;
  Presence p1, p2;
  uint64_t both = 0;
  // The infinite start values mean that a pair with no row present in both features fails the
  // `lo12 < hi12` test in pair_product.
  double lo12 = INFINITY, hi12 = -INFINITY;
};

PairPass pair_pass(const BinnedData& data, const LeafRowSums& leaf, uint64_t f1, uint64_t f2) {
  const double L1 = feature_scale(data, f1), L2 = feature_scale(data, f2);
  const uint16_t* c1 = column(data, f1);
  const uint16_t* c2 = column(data, f2);
  PairPass s;
  for (const uint32_t r : leaf.rows) {
    check_row(leaf, r, data.n_rows);
    const uint16_t b1 = c1[r], b2 = c2[r];
    // A missing bin leaves its coordinate at 0, and the product coordinate stays 0 unless both
    // bins are present; the row's hessian still enters every sum through H.
    double u[3] = {0.0, 0.0, 0.0};
    if (b1 != MISSING_BIN) {
      ++s.p1.count;
      s.p1.lo = std::min(s.p1.lo, b1);
      s.p1.hi = std::max(s.p1.hi, b1);
      u[0] = b1 / L1;
    }
    if (b2 != MISSING_BIN) {
      ++s.p2.count;
      s.p2.lo = std::min(s.p2.lo, b2);
      s.p2.hi = std::max(s.p2.hi, b2);
      u[1] = b2 / L2;
    }
    if (b1 != MISSING_BIN && b2 != MISSING_BIN) {
      u[2] = u[0] * u[1];
      ++s.both;
      s.lo12 = std::min(s.lo12, u[2]);
      s.hi12 = std::max(s.hi12, u[2]);
    }
    const double gr = leaf.g[r], hr = leaf.h[r];
    for (size_t p = 0; p < 3; ++p) {
      s.m.uh[p] += u[p] * hr;
      s.m.ug[p] += u[p] * gr;
      // Only the upper triangle is accumulated here; the loop after the row pass mirrors it, so
      // that centred(p, q) gives the same value in either order.
      for (size_t q = p; q < 3; ++q) s.m.uvh[p][q] += u[p] * u[q] * hr;
    }
  }
  for (size_t p = 0; p < 3; ++p) {
    for (size_t q = 0; q < p; ++q) s.m.uvh[p][q] = s.m.uvh[q][p];
  }
  return s;
}

// Joint fit of both ramps of the pair; nullopt when it fails a condition.
std::optional<LeafRamp> joint_ramp(const BinnedData& data, const LeafRowSums& leaf, uint64_t f1, uint64_t f2,
                                   double lambda_p, double D) {
  // This is a 2x2 ridge system A beta = -r with lambda on the diagonal. Both features must spread
  // on their own, but no minimum count of rows holding both is required.
  const PairPass s = pair_pass(data, leaf, f1, f2);
  if (!s.p1.spread() || !s.p2.spread()) return std::nullopt;
  const double Hp = std::max(leaf.H, kTiny);
  const double A11 = lambda_p + s.m.centred(0, 0, Hp);
  const double A22 = lambda_p + s.m.centred(1, 1, Hp);
  if (!(A11 > kTiny) || !(A22 > kTiny)) return std::nullopt;
  const double A12 = s.m.centred(0, 1, Hp);
  const double det = A11 * A22 - A12 * A12;
  // A determinant at or below kTiny rejects pairs that are close to collinear, where the
  // closed-form inverse would blow up.
  if (!(det > kTiny)) return std::nullopt;
  const double r1 = s.m.grad(0, leaf.G, Hp), r2 = s.m.grad(1, leaf.G, Hp);
  // These two lines are the closed form of beta = -A^-1 r. raw = 0.5 r^T A^-1 r is the Newton gain
  // of the joint step.
  const double beta1 = (A12 * r2 - A22 * r1) / det;
  const double beta2 = (A12 * r1 - A11 * r2) / det;
  const double raw = 0.5 * (r1 * r1 * A22 - 2.0 * r1 * r2 * A12 + r2 * r2 * A11) / det;
  const double n = static_cast<double>(leaf.rows.size());
  const double score = std::isfinite(raw) && raw > 0.0 ? raw * n / (n + 16.0) : raw;
  if (!(std::isfinite(score) && score > 0.0)) return std::nullopt;
  LeafRamp out;
  out.feature = f1;
  out.feature2 = f2;
  // Slopes are converted from x units to raw-bin units by dividing by L; the intercept subtracts
  // the weighted means times beta so that the output is centred on D.
  out.slope = beta1 / feature_scale(data, f1);
  out.slope2 = beta2 / feature_scale(data, f2);
  out.k = 2;
  out.intercept = D - s.m.mean(0, Hp) * beta1 - s.m.mean(1, Hp) * beta2;
  out.score = score;
  return out;
}

// Solves a beta = rhs by Gaussian elimination with partial pivoting (the
// first row of largest |pivot|); false when a pivot is at most 1e-12.
bool solve3(std::array<std::array<double, 3>, 3> a, std::array<double, 3> rhs, std::array<double, 3>& beta) {
  for (size_t c = 0; c < 3; ++c) {
    size_t piv = c;
    for (size_t r = c + 1; r < 3; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
    }
    if (!(std::fabs(a[piv][c]) > kTiny)) return false;
    std::swap(a[piv], a[c]);
    std::swap(rhs[piv], rhs[c]);
    for (size_t r = c + 1; r < 3; ++r) {
      const double factor = a[r][c] / a[c][c];
      // Rows whose factor is this small are already eliminated in practice, so their update is
      // skipped.
      if (std::fabs(factor) <= kSkipFactor) continue;
      for (size_t q = c; q < 3; ++q) a[r][q] -= factor * a[c][q];
      rhs[r] -= factor * rhs[c];
    }
  }
  // Back substitution runs over c = 2, 1, 0; writing `c-- > 0` keeps the unsigned index from
  // wrapping.
  for (size_t c = 3; c-- > 0;) {
    double s = rhs[c];
    for (size_t q = c + 1; q < 3; ++q) s -= a[c][q] * beta[q];
    beta[c] = s / a[c][c];
  }
  return true;
}

std::optional<LeafPairProduct> pair_product(const BinnedData& data, const LeafRowSums& leaf, uint64_t f1,
                                            uint64_t f2, double lambda_p, double D) {
  const PairPass s = pair_pass(data, leaf, f1, f2);
  // At least 8 rows must hold both bins, and their product coordinate must take more than one
  // value, or the third column would be constant.
  if (s.both < kMinPairRows || !(s.lo12 < s.hi12)) return std::nullopt;
  const double Hp = std::max(leaf.H, kTiny);
  std::array<std::array<double, 3>, 3> a{};
  std::array<double, 3> r{}, rhs{}, beta{};
  for (size_t p = 0; p < 3; ++p) {
    // The full matrix is read here, which relies on pair_pass having mirrored the lower triangle.
    for (size_t q = 0; q < 3; ++q) a[p][q] = s.m.centred(p, q, Hp);
    a[p][p] += lambda_p;
    r[p] = s.m.grad(p, leaf.G, Hp);
    rhs[p] = -r[p];
  }
  if (!solve3(a, rhs, beta)) return std::nullopt;
  // Since beta = -A^-1 r, the quantity -0.5 beta . r equals 0.5 r^T A^-1 r, the same gain form the
  // joint ramp uses.
  const double raw = -0.5 * (beta[0] * r[0] + beta[1] * r[1] + beta[2] * r[2]);
  const double n = static_cast<double>(leaf.rows.size());
  const double score = std::isfinite(raw) && raw > 0.0 ? raw * n / (n + 24.0) : raw;
  if (!(std::isfinite(score) && score > 0.0)) return std::nullopt;
  const double L1 = feature_scale(data, f1), L2 = feature_scale(data, f2);
  LeafPairProduct out;
  out.feature = f1;
  out.feature2 = f2;
  out.slope = beta[0] / L1;
  out.slope2 = beta[1] / L2;
  // The product coordinate was b1 b2 / (L1 L2), so its slope is divided by both scales.
  out.pair_slope = beta[2] / (L1 * L2);
  out.intercept = D - s.m.mean(0, Hp) * beta[0] - s.m.mean(1, Hp) * beta[1] - s.m.mean(2, Hp) * beta[2];
  out.score = score;
  return out;
}

}  // namespace

bool ramp_eligible(const BinnedData& data, uint64_t feature) {
  // A feature beyond either flag list counts as unflagged and stays eligible.
  const bool cat = feature < data.is_categorical.size() && data.is_categorical[feature];
  const bool key = feature < data.cll_is_categorical.size() && data.cll_is_categorical[feature];
  return !cat && !key;
}

std::optional<LeafRamp> fit_leaf_ramp(const BinnedData& data, const LeafRowSums& leaf, double lambda,
                                      double default_value) {
  const double lambda_p = std::max(lambda, kTiny);
  const std::vector<SingleRamp> singles = single_ramps(data, leaf, lambda_p);
  std::optional<LeafRamp> best;
  // A later single ramp replaces the best only with a strictly larger score, so the lowest-index
  // feature wins a tie.
  for (const SingleRamp& s : singles) {
    if (best && !(s.score > best->score)) continue;
    LeafRamp r;
    r.feature = s.feature;
    r.slope = s.beta / feature_scale(data, s.feature);
    r.intercept = default_value - s.mean * s.beta;
    r.score = s.score;
    best = r;
  }
  // Pairs need two qualifying features. Four features give at most six pairs, and a pair replaces
  // the best single ramp only when its score is strictly higher.
  if (singles.size() < 2) return best;
  const std::vector<SingleRamp> top = best_four(singles);
  for (size_t i = 0; i < top.size(); ++i) {
    for (size_t j = i + 1; j < top.size(); ++j) {
      std::optional<LeafRamp> r = joint_ramp(data, leaf, top[i].feature, top[j].feature, lambda_p, default_value);
      if (r && (!best || r->score > best->score)) best = r;
    }
  }
  return best;
}

std::optional<LeafPairProduct> fit_leaf_pair_product(const BinnedData& data, const LeafRowSums& leaf,
                                                     double lambda, double default_value) {
  const double lambda_p = std::max(lambda, kTiny);
  const std::vector<SingleRamp> singles = single_ramps(data, leaf, lambda_p);
  if (singles.size() < 2) return std::nullopt;
  const std::vector<SingleRamp> top = best_four(singles);
  std::optional<LeafPairProduct> best;
  for (size_t i = 0; i < top.size(); ++i) {
    for (size_t j = i + 1; j < top.size(); ++j) {
      std::optional<LeafPairProduct> p =
          pair_product(data, leaf, top[i].feature, top[j].feature, lambda_p, default_value);
      // The 0.0 threshold for the first candidate matches the positive-score check inside
      // pair_product.
      if (p && p->score > (best ? best->score : 0.0)) best = p;
    }
  }
  return best;
}

}  // namespace vellox
