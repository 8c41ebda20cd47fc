// Sparse oblique split search: a split on W1 * b1 + W2 * b2 <= T over the bins
// of two numeric features, with f32 weights and threshold.
//
// Sparse three ways: only the 3 or 4 numeric, unconstrained candidates with
// the strongest per-bin signal take part (at most 6 pairs); each pair's
// direction is a ridge-regularised weighted least-squares fit of the rows'
// Newton values on the two bins scaled to [-1, 1], over fewer than 8,192
// sampled rows; and the threshold is searched over a coarse grid of at most
// 64 x 64 cells ordered by their mean projection. A positive result must be
// confirmed by the held-out audit, whose loss change it is blended with.
//
// Equal screening scores and equal mean projections keep the order in which
// the lists are built (stable sorts). The left sums of the result stay NaN.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/split/histogram.h"
#include "tree/split/split_candidate.h"
#include "tree/split/split_scan.h"

namespace vellox {

// Row counts of the search's limits.
inline constexpr uint64_t kObliqueWideScreenRows = 4096;  // up to here 4 features are kept, above 3
inline constexpr uint64_t kObliqueSampleTarget = 4096;    // the direction samples every n / 4096-th row

// The unit direction (u1, u2) of a pair from its sample moments (sum over
// sampled rows of w*x1^2, w*x1*x2, w*x2^2, w*x1*y, w*x2*y and the row count);
// false when the pair has no direction.
struct ObliqueMoments {
  double sxx = 0.0, sxy = 0.0, syy = 0.0, sxt = 0.0, syt = 0.0, count = 0.0;
};
bool oblique_direction(const ObliqueMoments& m, double& u1, double& u2);

// The features that take part, strongest first: the numeric, unconstrained
// candidates with a positive screening score, at most 4 on a node of up to
// 4,096 rows and 3 above. With `histogram` the per-bin sums come from it,
// otherwise from one pass over the rows per candidate.
std::vector<uint64_t> oblique_screened_features(const BinnedData& data, const NodeRows& node_rows,
                                                GradHessSum node, double lambda,
                                                std::span<const uint64_t> features,
                                                std::span<const int8_t> monotone, const NodeHistogram* histogram,
                                                std::span<const uint64_t> hist_features);

// Best oblique split of the node over `features`, or no split. Reads lambda,
// gamma and min_child_weight of `params`. `histogram` (nullptr = none) holds
// the node's per-bin sums for `hist_features` (ascending); with it the
// screening reads no rows.
SplitCandidate sparse_oblique_split_search(const BinnedData& data, const NodeRows& node_rows, GradHessSum node,
                                           const SplitScanParams& params, std::span<const uint64_t> features,
                                           std::span<const int8_t> monotone, const NodeHistogram* histogram,
                                           std::span<const uint64_t> hist_features);

}  // namespace vellox
