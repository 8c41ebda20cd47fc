// Leaf value re-estimation on a finished tree: the rows of a chosen set are
// grouped by the leaf they reach, and each reached leaf gets a new value
// from its rows (damped Newton, or one of four robust estimators). Leaves
// the set does not reach, leaves without usable hessian and internal nodes
// keep their values, hessian sums and counts.
//
// Every estimator damps the regularisation of small leaves: lambda' =
// lambda * max(10 / n, 1). With prior_count > 0 the new value v is blended
// with the old one as w * v + (1 - w) * v_old, w = n / (prior_count + n).
#pragma once

#include <cstdint>
#include <span>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

// value = -soft(G, l1) / (H + lambda'), for every leaf with listed rows and
// H > 0; writes the leaves' node_h_sum and node_count. `leaf_cache`, when it
// has one entry per row of the bins, gives the leaf of every row whose entry
// is not NO_FEATURE (the others are walked).
void refit_leaf_values(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                       std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                       double prior_count, double l1, std::span<const uint32_t> leaf_cache = {});

// Chooses, in this order: MAD clipping (mad_clip > 0); the hessian-weighted
// median blended with the mean (leaf_median, or median_blend > 0); with kappa
// 0 trimming of the largest |g| (trim_pct > 0) or refit_leaf_values without
// L1; with kappa < 0 refit_leaf_values without L1; otherwise (kappa > 0 or
// NaN) the median-versus-mean blend that adapts to their disagreement.
void refit_leaves_robust(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                         std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                         double prior_count, double trim_pct, double median_blend, double mad_clip, double kappa,
                         bool leaf_median);

}  // namespace vellox
