// Extra-trees split of a multi-output tree node: per candidate feature up to
// three hashed thresholds (numeric) or hashed cuts of the smoothed category
// order (categorical), scored by the diagonal Newton gain. Every trial is an
// integer hash of (seed + depth + node, feature position, trial), so a node's
// split does not depend on the order in which the grower expands nodes.
#pragma once

#include <cstdint>
#include <span>

#include "tree/split/multiout/multiout_scan.h"
#include "tree/split/split_candidate.h"

namespace vellox {

// Trials per feature.
inline constexpr uint64_t kMultiOutRandomTrials = 3;

// Best hashed split of node `node_id` at `depth` with rows `rows` and class
// sums node_g, node_h (sum_h their hessian total). Feature positions count
// every entry of `features`, skipped ones too. Uses settings.lambda, gamma,
// min_child_weight (floored at 1e-10) and cat_smooth (10 when not positive),
// and the Gb, Hb, Gm, Hm buffers of `scratch`. Gain -inf: no split.
SplitCandidate multiout_random_threshold_split(const MultiOutData& data, const MultiOutSettings& settings,
                                               std::span<const uint32_t> rows, uint64_t node_id, uint64_t depth,
                                               std::span<const double> node_g, std::span<const double> node_h,
                                               double sum_h, std::span<const uint64_t> features, uint64_t seed,
                                               MultiOutScanScratch& scratch);

// The hashed draws: u = ((position + a*m1 + trial*m2) * m3) >> 33 with
// a = seed + depth + node (wrapping), for numeric and categorical features.
uint64_t multiout_random_numeric_draw(uint64_t position, uint64_t a, uint64_t trial);
uint64_t multiout_random_categorical_draw(uint64_t position, uint64_t a, uint64_t trial);

}  // namespace vellox
