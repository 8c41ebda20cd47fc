// One leaf's refit in the refinement passes: ridge value and, where the
// model carries them, linear slopes and quadratic products.
#include "model/post/refine_leaf_fit.h"

#include <algorithm>
#include <cmath>

#include "util/dense_solve.h"

namespace vellox {
namespace {

// Quadratic pairs found by the interaction search are fitted only below this
// many rows: the joint systems grow with the square of the pair count.
constexpr uint64_t kQuadraticRowLimit = 5000;
// A joint slope fit needs at least this many rows in the leaf.
constexpr uint64_t kJointMinRows = 3;
// A single-slope denominator at or below this gives a zero slope rather than a division by a
// near-zero variance.
constexpr double kTinySlopeDenominator = 1e-12;

// The product of the pair's two raw bins divided by s(a) * s(b), or 0 when either bin is missing;
// bins 3 and 4 with scales 10 and 5 give 12 / 50 = 0.24.
double pair_value(const BinnedData& bins, uint64_t n_rows, const RefineTerms& terms, size_t i,
                  uint64_t r) {
  const auto [a, b] = terms.pairs[i];
  const uint16_t ba = bins.bin_indices[a * n_rows + r];
  const uint16_t bb = bins.bin_indices[b * n_rows + r];
  if (ba == MISSING_BIN || bb == MISSING_BIN) return 0.0;
  return static_cast<double>(ba) * static_cast<double>(bb) * (1.0 / (terms.scale[a] * terms.scale[b]));
}

}  // namespace

bool is_numeric_feature(const BinnedData& bins, uint64_t f) {
  return f >= bins.is_categorical.size() || !bins.is_categorical[f];
}

double scaled_value(const BinnedData& bins, uint64_t n_rows, const RefineTerms& terms, uint32_t f,
                    uint64_t r) {
  const uint16_t b = bins.bin_indices[f * n_rows + r];
  return b == MISSING_BIN ? 0.0 : static_cast<double>(b) / terms.scale[f];
}

RefineTerms refine_terms(const VelloxModel& m, const BinnedData& bins, uint64_t n_rows) {
  RefineTerms terms;
  const uint64_t nf = bins.n_features;
  terms.scale.resize(nf);
  for (uint64_t f = 0; f < nf; ++f) {
    const uint64_t edges = f < bins.bin_edges.size() ? bins.bin_edges[f].size() : 0;
    // An edge count of 0 still gives a scale of 1, so the term values never divide by zero.
    terms.scale[f] = static_cast<double>(std::max<uint64_t>(edges, 1));
  }
  for (uint64_t f = 0; f < nf; ++f) {
    if (is_numeric_feature(bins, f)) terms.numeric.push_back(static_cast<uint32_t>(f));
  }
  // Linear mode takes precedence over ramp mode; with leaf_linear set but no numeric feature, the
  // ramp branch runs with its slots marked empty.
  if (m.leaf_linear && !terms.numeric.empty()) {
    terms.mode = RefineTerms::Mode::Linear;
    terms.k = terms.numeric.size();
  } else if (m.ramp) {
    terms.mode = RefineTerms::Mode::Ramp;
    terms.k = m.ramp_k;
    terms.empty_ramp_slots = m.leaf_linear;
  }
  const bool searched_pairs = m.auto_interactions && !m.numeric_interaction_pairs.empty();
  // Pairs need fewer than 5,000 rows only when the interaction search found pairs; otherwise any
  // row count qualifies. For example, four numeric features give 6 pairs.
  if (m.leaf_quadratic && m.leaf_linear && (!searched_pairs || n_rows < kQuadraticRowLimit)) {
    for (size_t a = 0; a < terms.numeric.size(); ++a) {
      for (size_t b = a + 1; b < terms.numeric.size(); ++b) {
        terms.pairs.emplace_back(terms.numeric[a], terms.numeric[b]);
      }
    }
  }
  return terms;
}

double refined_ridge_value(double sg, double sh, const LeafFitSettings& s) {
  if (!(sh > 0.0)) return 0.0;
  const double u = -sg / (s.lambda + sh);
  // The soft threshold on u: for sg = -6, sh = 2, lambda = 1 we get u = 2, and with l1 = 1.5, tau
  // = 0.5 and the value is 1.5.
  if (!(s.l1 > 0.0)) return u;
  const double tau = s.l1 / (s.lambda + sh);
  return u > tau ? u - tau : (u < -tau ? u + tau : 0.0);
}

double fit_refined_leaf(const LeafFitRows& in, const LeafFitSettings& s, const RefineTerms& terms,
                        const BinnedData& bins, std::span<const uint32_t> slot_features,
                        bool has_lookup_table, std::span<double> slopes, std::span<double> quad,
                        LeafFitScratch& scratch) {
  const uint64_t n_rows = bins.n_rows;
  double sg = 0.0, sh = 0.0;
  for (const uint32_t r : in.rows) {
    if (!in.eligible[r]) continue;
    sg += in.grad[r];
    sh += in.hess[r];
  }
  // A leaf with no positive Hessian sum gets 0 and leaves its slopes at their zeroed input.
  if (!(sh > 0.0)) return 0.0;
  const double v = refined_ridge_value(sg, sh, s);

  // Kept linear features, by slot.
  std::vector<uint32_t>& kept = scratch.kept_slots;
  kept.clear();
  // Leaves that answer from a lookup table keep no linear slots, so they fit only the value, or
  // the pairs if there are any.
  if (terms.mode != RefineTerms::Mode::None && !has_lookup_table) {
    for (uint64_t i = 0; i < terms.k; ++i) {
      const uint32_t f = i < slot_features.size() ? slot_features[i] : NO_FEATURE;
      if (f == NO_FEATURE || f >= bins.n_features || !is_numeric_feature(bins, f)) continue;
      kept.push_back(static_cast<uint32_t>(i));
    }
  }
  const size_t q = kept.size();
  const size_t m = terms.pairs.size();
  const auto slot_of = [&](size_t j) { return slot_features[kept[j]]; };

  // Weighted regression on x centred at its Hessian-weighted mean mu. den is ramp_lambda plus the
  // sum of h * (x - mu)^2. The slope on x = bin / s(f) becomes a slope per raw bin after dividing
  // by s(f), and v - mu * b keeps the leaf's output at x = mu equal to v.
  if (q == 1 && m == 0) {
    const uint32_t f = slot_of(0);
    double sx = 0.0, sxx = 0.0, sgx = 0.0;
    for (const uint32_t r : in.rows) {
      if (!in.eligible[r]) continue;
      const double x = scaled_value(bins, n_rows, terms, f, r);
      sx += in.hess[r] * x;
      sxx += in.hess[r] * x * x;
      sgx += in.grad[r] * x;
    }
    const double mu = sx / sh;
    const double den = s.ramp_lambda + (sxx - sx * mu);
    const double b = den <= kTinySlopeDenominator ? 0.0 : -(sgx - sg * mu) / den;
    if (!std::isfinite(b)) return v;
    slopes[kept[0]] = b / terms.scale[f];
    return v - mu * b;
  }
  // The three-row minimum counts every row of the leaf, eligible or not.
  if (q + m == 0 || in.rows.size() < kJointMinRows) return v;

  // Joint form over the D = q + m term values z of each row.
  const size_t d = q + m;
  scratch.z.resize(d);
  scratch.sgz.assign(d, 0.0);
  scratch.shz.assign(d, 0.0);
  scratch.h.assign(d * d, 0.0);
  double* z = scratch.z.data();
  // Only the upper triangle of the Hessian-weighted Gram matrix is summed per row; the loop below
  // mirrors it.
  for (const uint32_t r : in.rows) {
    if (!in.eligible[r]) continue;
    for (size_t j = 0; j < q; ++j) z[j] = scaled_value(bins, n_rows, terms, slot_of(j), r);
    for (size_t i = 0; i < m; ++i) z[q + i] = pair_value(bins, n_rows, terms, i, r);
    const double g = in.grad[r];
    const double h = in.hess[r];
    for (size_t j = 0; j < d; ++j) {
      scratch.sgz[j] += g * z[j];
      scratch.shz[j] += h * z[j];
      double* row = scratch.h.data() + j * d;
      for (size_t k = j; k < d; ++k) row[k] += h * z[j] * z[k];
    }
  }
  for (size_t j = 0; j < d; ++j) {
    for (size_t k = j + 1; k < d; ++k) scratch.h[k * d + j] = scratch.h[j * d + k];
  }
  // z now holds the mean vector mu.
  for (size_t j = 0; j < d; ++j) z[j] = scratch.shz[j] / sh;
  // The ridge grows when terms outnumber rows: d = 6 over 4 rows gives 1.5 * ramp_lambda, while 6
  // over 60 rows gives plain ramp_lambda.
  const double ridge = s.ramp_lambda * std::max(static_cast<double>(d) /
                                                    static_cast<double>(in.rows.size()), 1.0);
  scratch.a.resize(d * d);
  scratch.rhs.resize(d);
  // The centred system (H - shz mu^T) w = -(sgz - sg mu) fits the terms with the leaf's intercept
  // profiled out, matching the single-slope form.
  for (size_t j = 0; j < d; ++j) {
    scratch.rhs[j] = -(scratch.sgz[j] - sg * z[j]);
    for (size_t k = 0; k < d; ++k) {
      scratch.a[j * d + k] = scratch.h[j * d + k] - scratch.shz[j] * z[k];
    }
    scratch.a[j * d + j] += ridge;
  }
  // A failed solve returns the ridge value with slopes and quad left zero.
  if (!solve_dense(d, scratch.a, scratch.rhs, scratch.factor, scratch.work, scratch.solution)) {
    return v;
  }
  const std::vector<double>& w = scratch.solution;
  // Weights apply to scaled values, so each one is divided by its scale to give slopes per raw
  // bin, or per product of raw bins for the pairs.
  for (size_t j = 0; j < q; ++j) slopes[kept[j]] = w[j] / terms.scale[slot_of(j)];
  for (size_t i = 0; i < m; ++i) {
    const auto [a, b] = terms.pairs[i];
    quad[i] = w[q + i] * (1.0 / (terms.scale[a] * terms.scale[b]));
  }
  // The shift w . mu keeps the leaf's output equal to v at the mean term values.
  double shift = 0.0;
  for (size_t j = 0; j < d; ++j) shift += w[j] * z[j];
  return v - shift;
}

}  // namespace vellox
