// Settings of one multi-output tree structure: one tree grown on the
// gradients of all K classes at once (class-major g and h, row-major p).
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/split/multiout/multiout_hist.h"
#include "tree/split/split_rules.h"
#include "tree/split/split_search_cat_pair.h"

namespace vellox {

// Working memory of the multi-output growers that a caller may keep between
// trees, so that the trees of a run reuse it instead of having fresh pages
// faulted in for every tree: the two sides of the row buffer with their
// gradient pairs, the partition's work space and the node histograms.
// Nothing in it carries over from one tree to the next.
struct MultiOutGrowBuffers {
  std::vector<uint32_t> rows[2];
  std::vector<double> pairs[2];
  std::vector<uint8_t> flags;
  std::vector<uint32_t> order;
  std::deque<MultiOutHist> hists;  // a deque: handing out one more moves none
};

// Split rules with no L2 weight and no minimum child weight: the multi-output
// growers' defaults, which callers override from the options.
inline SplitRules unregularised_rules() {
  SplitRules r;
  r.lambda_reg = 0.0;
  r.min_child_weight = 0.0;
  return r;
}

// The shared split rules (L1, leaf variance shrink, monotone signs and lookup
// smoothing are not read; colsample_bylevel, random_strength and cat_smooth
// only by the depthwise grower) and what only the multi-output growers read.
struct MultiOutGrowParams {
  SplitRules rules = unregularised_rules();
  uint64_t K = 0;
  uint64_t max_depth = 0;
  bool coupled = false;   // full Newton statistics (K >= 3); disables extra-trees in the depthwise grower
  bool adaptive = false;  // the adaptive complexity test (depthwise only)
  JitCatPairConfig jit_catpair;
  MultiOutGrowBuffers* buffers = nullptr;  // kept by the caller between trees; none: the grower's own
};

// The features the mask allows, ascending, after checking that g and h hold
// K * n_rows values, the mask covers every feature and every row is a row of
// the data (internal faults otherwise).
std::vector<uint64_t> multiout_allowed_features(const BinnedData& binned, std::span<const double> g,
                                                std::span<const double> h, std::span<const uint32_t> rows,
                                                const MultiOutGrowParams& prm);

// max(min_child_weight, 1e-10), a NaN setting giving 1e-10.
double multiout_min_child_weight(double min_child_weight);

// Nodes of a complete tree of this depth plus one, min(2^(depth+1), 65,536):
// the reservation of the growers (never a shift past 63 bits).
uint64_t multiout_node_capacity(uint64_t max_depth);

// The placeholder value every node of a structure carries, from class 0:
// -G0 / ((lambda + H0) + lambda / sqrt(max(rows, 1))).
double multiout_placeholder(double G0, double H0, double lambda, uint64_t rows);

}  // namespace vellox
