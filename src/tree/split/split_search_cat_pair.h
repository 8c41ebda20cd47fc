// Categorical-pair split search: some effects show only in the combination of
// two categorical features. The categorical candidates of a node are ranked
// by their best single-feature split; the categories of each of the strongest
// few are folded into K buckets (runs of the smoothed-mean order), and for
// every pair of them a left set of cells of the K x K bucket grid is searched.
// A row missing either feature (or with a bin outside a bucket map) is
// undecidable and follows the missing side.
//
// A pair must be confirmed by the held-out audit; its gain is then
// 0.45 * training score + 0.55 * held-out gain, and it must beat gain_margin
// times the node's best ordinary gain and every earlier pair (ties keep the
// earlier pair). The score keeps the L1 threshold (of the parent's sum too)
// and the pessimism; there is no missing penalty. The left sums of the
// result stay NaN.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "tree/bins/binned_data.h"
#include "tree/split/histogram.h"
#include "tree/split/split_candidate.h"
#include "tree/split/split_scan.h"

namespace vellox {

// The jit_catpair_* options as the growers hand them down. The defaults keep
// the search off.
struct JitCatPairConfig {
  uint64_t top_k = 4;            // ranked features that form pairs
  uint64_t min_node_rows = 512;  // guard: fewer rows, no search
  uint64_t max_node_depth = 2;   // guard: deeper nodes, no search
  double gain_margin = 1.05;     // a pair must exceed this times the ordinary best gain
  uint8_t k_buckets = 8;         // buckets per feature; 2 <= K and K * K <= 64 or no split
  bool enabled = false;
};

// Bucket of the i-th of c categories in the smoothed-mean order:
// min(floor(i * K / c), K - 1).
uint8_t cat_pair_bucket(uint64_t i, uint64_t c, uint64_t k_buckets);

// One pair's training split with its held-out audit (nothing when the audit
// gave no result).
struct CatPairTrial {
  SplitCandidate split;
  std::optional<std::pair<double, double>> audit;
};

// Acceptance in rank order: a trial whose audit sum S = a + b is finite and
// positive has the blended gain 0.45 * training gain + 0.55 * S, and is
// accepted when that exceeds `threshold` and the blended gain of every
// earlier accepted trial (both strictly). Returns the last accepted trial's
// index, or trials.size() when none is, and writes its blended gain.
size_t accept_cat_pair(std::span<const CatPairTrial> trials, double threshold, double& blended);

// Best categorical-pair split that beats `best_ordinary` by the margin, or no
// split. Reads lambda, l1, gamma, min_child_weight and cat_smooth of
// `params`. Without the guard (enabled, depth, rows) or with a bucket count
// outside 2..8 it reads no row.
SplitCandidate cat_pair_split_search(const BinnedData& data, const NodeRows& node_rows, GradHessSum node,
                                     const SplitScanParams& params, double best_ordinary,
                                     std::span<const uint64_t> features, uint64_t depth,
                                     const JitCatPairConfig& config);

}  // namespace vellox
