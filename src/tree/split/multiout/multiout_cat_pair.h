// Categorical-pair split of a multi-output tree node: rank the categorical
// features by their best single-feature grouping, then try every partition of
// the occupied level combinations of small pairs and every prefix of the
// ordered bucket cells of the top pairs.
#pragma once

#include <cstdint>
#include <span>

#include "tree/split/multiout/multiout_scan.h"
#include "tree/split/split_candidate.h"
#include "tree/split/split_search_cat_pair.h"

namespace vellox {

// Largest number of cells a bucketed pair may use (one bit each in the mask).
inline constexpr uint64_t kMultiOutPairMaxCells = 64;
// Exact partitions are tried for pairs of at most this many level combinations.
inline constexpr uint64_t kMultiOutPairExactMaxCells = 12;

// Best categorical-pair split of `node` (rows, G, H, w; P, Q and parent are
// its full-mode sums and Newton score) whose gain exceeds
// config.gain_margin * numeric_gain (or 0 when numeric_gain is not a positive
// finite value). No split (gain -inf) when K < 2, the search is disabled, the
// node is deeper than max_node_depth or has fewer than min_node_rows rows,
// fewer than two features are categorical, or k_buckets^2 exceeds 64.
SplitCandidate multiout_cat_pair_split(const MultiOutData& data, const MultiOutSettings& settings,
                                       const MultiOutNode& node, double numeric_gain,
                                       std::span<const uint64_t> features, bool full_flag, uint64_t depth,
                                       const JitCatPairConfig& config);

}  // namespace vellox
