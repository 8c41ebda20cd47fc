// Best-split drivers: the best single-output split of one node over a list of
// candidate features, from the node's rows or from a histogram the grower
// already holds. Features are scanned sequentially or in parallel; either way
// the partial bests are combined in list order with a strictly-greater rule,
// so the result does not depend on the thread count.
#pragma once

#include <cstdint>
#include <span>

#include "tree/bins/binned_data.h"
#include "tree/split/histogram.h"
#include "tree/split/split_candidate.h"
#include "tree/split/split_scan.h"
#include "tree/split/split_search_cat_pair.h"

namespace vellox {

// Scans every feature of `features` over the node's rows. Scratch slices must
// hold the largest bin count among the features (parallel scans use their own).
// A positive candidate on a node of 96 rows or more is audited when
// split_pessimism > 0. An empty feature list gives no split with feature 0.
SplitCandidate find_best_split(const BinnedData& data, const NodeRows& node_rows, GradHessSum node,
                               const SplitScanParams& params, std::span<const uint64_t> features,
                               std::span<const int8_t> monotone, std::span<double> grad_scratch,
                               std::span<double> hess_scratch);

// find_best_split, then the categorical-pair search when the config enables it;
// the pair wins only with a strictly greater gain.
SplitCandidate find_best_split_with_pairs(const BinnedData& data, const NodeRows& node_rows, GradHessSum node,
                                          const SplitScanParams& params, std::span<const uint64_t> features,
                                          std::span<const int8_t> monotone, std::span<double> grad_scratch,
                                          std::span<double> hess_scratch, const JitCatPairConfig& cat_pair_config,
                                          uint64_t depth);

// Scans the candidates `features` on `histogram`, whose slice k belongs to
// hist_features[k]; candidates without a slice are skipped. `audit_rows` (empty
// spans = not given) enables the audit. With a feature_gain_prior (indexed by
// feature, 1 beyond its end) candidates compete on gain * prior; the returned
// gain is unweighted.
SplitCandidate find_best_split_in_histograms(const NodeHistogram& histogram,
                                             std::span<const uint64_t> hist_features,
                                             std::span<const uint64_t> features, const BinnedData& data,
                                             GradHessSum node, const SplitScanParams& params,
                                             std::span<const int8_t> monotone, const NodeRows& audit_rows,
                                             std::span<const double> feature_gain_prior);

}  // namespace vellox
