// Linear leaf terms fitted on one leaf's rows: ramps in one or two numeric
// features, and two ramps with their product. A row's position in feature f
// is x = bin / max(edge count of f, 1); a missing bin has x = 0 and still
// counts in the leaf's G and H, which pulls that feature's weighted mean
// towards 0. Every fit is centred on the hessian-weighted means, so the
// leaf's mean output stays at its default value D.
//
// Scores are on the scale of the lookup-table scores (half the Newton gain),
// damped for small leaves by n / (n + 8) for one ramp, n / (n + 16) for two
// and n / (n + 24) for the pair product.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tree/bins/binned_data.h"

namespace vellox {

// Output of a leaf: intercept + slope * b1 + slope2 * b2, a missing feature
// contributing nothing. feature2 is all ones and slope2 0 when k = 1.
struct LeafRamp {
  uint64_t feature = 0;
  uint64_t feature2 = UINT64_MAX;
  double slope = 0.0;
  double slope2 = 0.0;
  uint64_t k = 1;
  double intercept = 0.0;
  double score = 0.0;
};

// Output of a leaf: intercept + slope * b1 + slope2 * b2 + pair_slope * b1 * b2.
struct LeafPairProduct {
  uint64_t feature = 0;
  uint64_t feature2 = 0;
  double slope = 0.0;
  double slope2 = 0.0;
  uint64_t k = 2;
  double pair_slope = 0.0;
  double intercept = 0.0;
  double score = 0.0;
};

// The rows' sums (G, H) and settings every leaf fit shares.
struct LeafRowSums {
  std::span<const double> g;
  std::span<const double> h;
  std::span<const uint32_t> rows;
  double G = 0.0;
  double H = 0.0;
};

// Features that are neither categorical nor lookup keys, in index order.
bool ramp_eligible(const BinnedData& data, uint64_t feature);

// Best one-feature ramp, or a two-feature ramp among the four best features
// that scores strictly above it. Callers run it with n >= 8 rows.
std::optional<LeafRamp> fit_leaf_ramp(const BinnedData& data, const LeafRowSums& leaf, double lambda,
                                      double default_value);

// Best pair product among the four best single-ramp features. Callers run it
// with n >= 12 rows and 2 to 10 eligible features.
std::optional<LeafPairProduct> fit_leaf_pair_product(const BinnedData& data, const LeafRowSums& leaf,
                                                     double lambda, double default_value);

}  // namespace vellox
