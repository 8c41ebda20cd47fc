// Categorical-pair split search: settings and entry point. The search itself
// is not built yet; until it is, it finds nothing (gain negative infinity), so
// find_best_split_with_pairs returns the plain split, and callers refuse the
// jit_catpair_* options.
#pragma once

#include <cstdint>
#include <span>

#include "tree/bins/binned_data.h"
#include "tree/split/histogram.h"
#include "tree/split/split_candidate.h"
#include "tree/split/split_scan.h"

namespace vellox {

struct JitCatPairConfig {
  uint64_t top_k = 4;
  uint64_t min_node_rows = 512;
  uint64_t max_node_depth = 2;
  double gain_margin = 1.05;
  uint8_t k_buckets = 8;
  bool enabled = false;
};

// Whether cat_pair_split_search can return a split at all.
inline constexpr bool kCatPairSearchAvailable = false;

// Best categorical-pair split that beats `best_ordinary` by the margin, or no
// split. Branch point: currently always no split.
SplitCandidate cat_pair_split_search(const BinnedData& data, const NodeRows& node_rows, GradHessSum node,
                                     const SplitScanParams& params, double best_ordinary,
                                     std::span<const uint64_t> features, uint64_t depth,
                                     const JitCatPairConfig& config);

}  // namespace vellox
