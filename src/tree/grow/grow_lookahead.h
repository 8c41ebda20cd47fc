// One-level lookahead of the depthwise grower: scores a node's candidates by
// their own gain plus the best gain their children could reach next, and may
// replace the node's best split by another feature's.
#pragma once

#include <cstdint>
#include <span>

#include "tree/bins/binned_data.h"
#include "tree/split/histogram.h"
#include "tree/split/split_candidate.h"
#include "tree/split/split_scan.h"

namespace vellox {

struct LookaheadContext {
  const BinnedData* data = nullptr;
  NodeRows rows;                       // the node's rows
  GradHessSum node;                    // their sums
  double h_root = 0.0;
  uint64_t depth = 0;
  uint64_t max_depth = 0;
  std::span<const uint64_t> features;  // the node's feature list F
  uint64_t seed = 0;                   // L = tree seed + node + 31 * depth
  SplitScanParams scan;                // lambda, l1, gamma, mcw, cat_smooth, gain_penalty
  double random_strength = 0.0;        // noise of the alternative searches
  bool interval_splits = false;        // the node's interval flag
  std::span<const int8_t> monotone;
  double alpha = 0.0;                  // lookahead_alpha
  bool leaf_model = false;             // children valued by their fitted leaf models
  double lookup_smooth = 0.0;          // cat_lookup_smooth of those fits
  std::span<double> grad_scratch;      // max_bins entries each
  std::span<double> hess_scratch;
};

// The best gain a child of the candidate's split could reach next (the larger
// of the two children's), or with leaf models the sum of the children's
// positive leaf-model scores; 0 when the split is not usable.
double lookahead_child_gain(const LookaheadContext& ctx, const SplitCandidate& candidate);

// ln(1 + gain) + alpha * bonus of the children's value against the split's
// shape; -infinity for a candidate without a positive finite gain.
double lookahead_score(const LookaheadContext& ctx, const SplitCandidate& candidate, double value);

// The lookahead choice among `best` and every other feature's best split.
SplitCandidate lookahead_choose(const LookaheadContext& ctx, SplitCandidate best);

}  // namespace vellox
