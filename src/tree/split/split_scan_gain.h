// The gain chain shared by the numeric, categorical and interval scans.
// Internal to the split search.
//
// For a left side (lg, lh) and a right side (rg, rh) of a node (G, H):
//   v = 0.5 * ((T(lg, lh) + T(rg, rh)) - T(G, H)) - gamma,  T(g, h) = s(g)^2 / (h + lambda)
// then, in this order: the gain penalty, the pessimism shrink, the category
// audit shrink (categorical prefixes only), the contrast penalty, the missing
// penalty and the seeded noise factor. Every step is written once here so that
// every scan evaluates it in the same operation order.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "tree/bins/binned_data.h"
#include "tree/split/histogram.h"
#include "tree/split/split_scan.h"

namespace vellox::scan {

inline constexpr double kNegInf = -std::numeric_limits<double>::infinity();

inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Soft threshold by l1; the identity when l1 <= 0.
inline double soft(double x, double l1) {
  if (!(l1 > 0.0)) return x;
  if (x > l1) return x - l1;
  if (x < -l1) return x + l1;
  return 0.0;
}

inline double score_term(double g, double h, double lambda, double l1) {
  const double s = soft(g, l1);
  return s * s / (h + lambda);
}

// ln(max(F * tests, 2)) with F floored at 1 and the product saturating.
inline double log_tests(uint64_t n_features, uint64_t tests) {
  const uint64_t f = n_features > 0 ? n_features : 1;
  const uint64_t p = sat_mul(f, tests);
  return std::log(static_cast<double>(p > 2 ? p : 2));
}

// Per-feature constants of the chain.
struct FeatureGain {
  const BinnedData* data = nullptr;
  uint64_t feature = 0;
  double G = 0.0, H = 0.0;  // node sums, missing rows included
  double parent_term = 0.0;  // T(G, H)
  double lambda = 0.0, l1 = 0.0, gamma = 0.0, gain_penalty = 0.0;
  double pessimism = 0.0;    // split_pessimism
  double cat_audit = 0.0;    // cat_audit_strength
  double contrast = 0.0;     // split_contrast_penalty
  double missing_penalty = 0.0;
  double noise_scale = 0.0;
  uint64_t hash_base = 0;
  // True when some step after the base gain can change a value.
  bool extras = false;
};

inline FeatureGain make_feature_gain(const BinnedData& data, uint64_t feature, GradHessSum node,
                                     GradHessSum missing, const SplitScanParams& p) {
  FeatureGain fg;
  fg.data = &data;
  fg.feature = feature;
  fg.G = node.grad;
  fg.H = node.hess;
  fg.lambda = p.lambda;
  fg.l1 = p.l1;
  fg.gamma = p.gamma;
  fg.gain_penalty = p.gain_penalty;
  fg.pessimism = data.split_pessimism;
  fg.cat_audit = data.cat_audit_strength;
  fg.contrast = data.split_contrast_penalty;
  fg.noise_scale = p.noise_scale;
  fg.parent_term = score_term(node.grad, node.hess, p.lambda, p.l1);
  const double hn = node.hess - missing.hess;
  fg.missing_penalty = (missing.hess > 1e-12 && std::fmax(hn, 0.0) > 1e-12)
                           ? 0.5 * std::log(1.0 + std::fmax(node.hess, 0.0))
                           : 0.0;
  fg.hash_base = (p.seed * 0x9E3779B97F4A7C15ULL + feature) * 0x517CC1B727220A95ULL;
  fg.extras = fg.gain_penalty > 0.0 || fg.pessimism > 0.0 || fg.contrast > 0.0 ||
              fg.missing_penalty != 0.0 || fg.noise_scale > 0.0;
  return fg;
}

inline double base_gain(const FeatureGain& fg, double lg, double lh, double rg, double rh) {
  const double tl = score_term(lg, lh, fg.lambda, fg.l1);
  const double tr = score_term(rg, rh, fg.lambda, fg.l1);
  return 0.5 * ((tl + tr) - fg.parent_term) - fg.gamma;
}

// The pessimism shrink: v * m / max(m + P, 1e-12) - P * D.
inline double pessimism_shrink(double v, double penalty, double lh, double rh, double H, double lambda) {
  const double m = std::fmax(std::fmin(lh, rh), 0.0);
  const double d = std::fmax(
      0.0, 0.5 * (1.0 / std::fmax(lambda + lh, 1e-12) + 1.0 / std::fmax(lambda + rh, 1e-12) -
                  1.0 / std::fmax(H + lambda, 1e-12)));
  return v * m / std::fmax(m + penalty, 1e-12) - penalty * d;
}

// Multiplier in [-1, 1) from the candidate's hash input.
inline double noise_unit(uint64_t w) {
  uint64_t x = w;
  x ^= x >> 32;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 32;
  return static_cast<double>(static_cast<int64_t>(x)) / 9223372036854775808.0;
}

// Test-count context of one candidate.
struct Tests {
  double penalty = 0.0;       // P of the pessimism step
  uint64_t count = 1;         // tests of the contrast penalty
  double cat_penalty = 0.0;   // P2 of the category audit; used when > 0 path is active
  bool categorical = false;   // apply the category audit step
};

// Steps after the base gain, in order.
inline double finish_gain(const FeatureGain& fg, double v, double lg, double lh, double rg, double rh,
                          const Tests& t, uint64_t w) {
  if (fg.gain_penalty > 0.0)
    v -= 0.5 * fg.gain_penalty * (1.0 / (fg.lambda + lh) + 1.0 / (fg.lambda + rh) - 1.0 / (fg.H + fg.lambda));
  if (fg.pessimism > 0.0 && std::isfinite(v) && v > 0.0)
    v = pessimism_shrink(v, t.penalty, lh, rh, fg.H, fg.lambda);
  if (t.categorical && fg.cat_audit > 0.0 && std::isfinite(v) && v > 0.0)
    v = pessimism_shrink(v, t.cat_penalty, lh, rh, fg.H, fg.lambda);
  v = apply_split_contrast_penalty(*fg.data, fg.feature, t.count, v, lg, lh, rg, rh, fg.lambda, fg.l1);
  v -= fg.missing_penalty;
  if (fg.noise_scale > 0.0 && v > 0.0) v *= 1.0 + fg.noise_scale * noise_unit(w);
  return v;
}

inline double full_gain(const FeatureGain& fg, double lg, double lh, double rg, double rh, const Tests& t,
                        uint64_t w) {
  return finish_gain(fg, base_gain(fg, lg, lh, rg, rh), lg, lh, rg, rh, t, w);
}

}  // namespace vellox::scan
