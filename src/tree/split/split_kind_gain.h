// Pieces shared by the randomised and two-feature split searches
// (extra-trees, sparse oblique, categorical pair), chiefly their plain gain.
// Internal to the split search.
//
// For a left side (GL, HL) and a right side (GR, HR) of a node (G, H):
//   v = 0.5 * (s(GL)^2 / (lambda + HL) + s(GR)^2 / (lambda + HR) - s(G)^2 / (H + lambda)) - gamma
// with s the L1 soft threshold (the identity for l1 <= 0; only the pair
// search passes an l1), then, for a positive finite v and split_pessimism > 0,
// the pessimism shrink of the per-feature scan with a penalty P fixed per
// feature or pair. Unlike the per-feature scan there is no gain penalty, no
// contrast penalty, no category audit and no noise; each search subtracts its
// own missing penalty (the pair search has none).
#pragma once

#include <cmath>
#include <cstdint>

#include "tree/bins/binned_data.h"
#include "tree/split/split_scan_gain.h"

namespace vellox::scan {

struct KindGain {
  double parent_term = 0.0;  // s(G)^2 / (H + lambda)
  double H = 0.0;
  double lambda = 0.0, l1 = 0.0, gamma = 0.0;
  double pessimism = 0.0;  // split_pessimism of the bins
};

inline KindGain make_kind_gain(GradHessSum node, double lambda, double l1, double gamma, double pessimism) {
  KindGain k;
  k.parent_term = score_term(node.grad, node.hess, lambda, l1);
  k.H = node.hess;
  k.lambda = lambda;
  k.l1 = l1;
  k.gamma = gamma;
  k.pessimism = pessimism;
  return k;
}

// v of the formula above for penalty P.
inline double kind_gain(const KindGain& k, double gl, double hl, double gr, double hr, double penalty) {
  double v = 0.5 * ((score_term(gl, hl, k.lambda, k.l1) + score_term(gr, hr, k.lambda, k.l1)) - k.parent_term) -
             k.gamma;
  if (k.pessimism > 0.0 && std::isfinite(v) && v > 0.0) v = pessimism_shrink(v, penalty, hl, hr, k.H, k.lambda);
  return v;
}

// Feature f has a full column in the bins.
inline bool column_in_range(const BinnedData& d, uint64_t f) {
  return f < d.n_features && sat_mul(f + 1, d.n_rows) <= d.bin_indices.size();
}

// Both children at least the minimum hessian (a NaN side fails).
inline bool children_heavy_enough(double hl, double hr, double min_child_weight) {
  return hl >= min_child_weight && hr >= min_child_weight;
}

// 0.5 * ln(1 + max(H, 0)) when the node has rows with and without a value
// (missing hessian Hm, H - Hm), else 0.
inline double missing_penalty(double H, double Hm) {
  return std::fmin(Hm, std::fmax(H - Hm, 0.0)) > 1e-12 ? 0.5 * std::log(std::fmax(H, 0.0) + 1.0) : 0.0;
}

}  // namespace vellox::scan
