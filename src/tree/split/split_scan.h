// Per-feature split scan: scores every admissible threshold of a numeric
// feature, or every admissible prefix of the candidate category orders of a
// categorical feature, with the second-order gain, its penalties and seeded
// noise, and returns the feature's best candidate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/split/category_order.h"
#include "tree/split/histogram.h"
#include "tree/split/split_candidate.h"
#include "tree/split/split_rules.h"

namespace vellox {

// Settings shared by every scan of one node, as the grower hands them down.
struct SplitScanParams {
  double lambda = 0.0;            // lambda_reg
  double l1 = 0.0;                // l1_reg; <= 0 means no soft threshold
  double gamma = 0.0;
  double min_child_weight = 1e-10;  // already floored at 1e-10 by the grower
  double noise_scale = 0.0;       // random_strength, or the grower's thermal scale
  double cat_smooth = 0.0;
  double gain_penalty = 0.0;
  bool interval_splits = false;
  uint64_t seed = 0;              // the node's seed; the same for every feature
};

// A tree's scan settings from its split rules and its floored minimum child
// weight: noise from random_strength, no interval splits, the tree's seed.
// Growers build this once per tree and set the per-node seed and noise.
SplitScanParams split_scan_params(const SplitRules& rules, double min_child_weight);

// Monotone sign of a feature: +1, -1, or 0 (also for features beyond the list).
inline int8_t monotone_sign(std::span<const int8_t> monotone, uint64_t feature) {
  return feature < monotone.size() ? monotone[feature] : 0;
}

// Scans `feature` over the node's rows. `node` holds the sums over the node's
// rows (missing rows included). The scratch slices (at least the feature's bin
// count each) are overwritten with the feature's histogram.
SplitCandidate split_scan_feature(uint64_t feature, const BinnedData& data, const NodeRows& node_rows,
                                  GradHessSum node, const SplitScanParams& params, int8_t monotone,
                                  std::span<double> grad_scratch, std::span<double> hess_scratch);

// The same candidate rules on a histogram slice the caller already holds (the
// first bin-count entries of grad_slice/hess_slice, and the slice's missing
// sums). Tries the missing-right variant of a numeric threshold only when the
// node has missing rows; takes a shortcut scan when no penalty, noise, L1 or
// constraint is active.
SplitCandidate split_scan_histogram(uint64_t feature, const BinnedData& data,
                                    std::span<const double> grad_slice, std::span<const double> hess_slice,
                                    GradHessSum missing, GradHessSum node, const SplitScanParams& params,
                                    int8_t monotone);

// Which boundaries of an ordered category list are worth scoring: entry i = 1
// scores the boundary after element i (stats.size() - 1 entries; empty for
// fewer than two). All of them up to 32 elements or when cap >= n; otherwise
// hessian quantiles, both ends, the highest-contrast and the best-quality
// boundaries. cap = 0 means the default thinning.
std::vector<uint8_t> candidate_split_bins(std::span<const CategoryStat> stats, uint64_t cap);

// Shrinks a positive gain by how weakly the two child values differ against
// their noise, and (for appended features) by a multiple-testing term.
double apply_split_contrast_penalty(const BinnedData& data, uint64_t feature, uint64_t tests, double gain,
                                    double left_g, double left_h, double right_g, double right_h,
                                    double lambda, double l1);

// Best interval split (bins s..e against the rest) of a numeric feature with at
// least four bins, from its histogram. No split for other features.
SplitCandidate interval_split_scan(const BinnedData& data, uint64_t feature, std::span<const double> grad_hist,
                                   std::span<const double> hess_hist, GradHessSum missing, GradHessSum node,
                                   const SplitScanParams& params);

}  // namespace vellox
