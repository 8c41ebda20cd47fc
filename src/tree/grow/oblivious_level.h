// The level scan of the oblivious grower: the best single rule (one feature
// with one threshold or one category set, and one missing side) for all
// nodes of a level at once, by the summed penalised gain over the nodes.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/split/histogram.h"

namespace vellox {

// Result of one feature's evaluation and of the level scan.
struct LevelSplit {
  double gain = 0.0;  // summed over the level's nodes; -infinity = feature unusable
  uint64_t feature = 0;
  uint64_t bin = 0;   // numeric: bins <= bin go left; 0 for a categorical split
  bool missing_goes_left = true;
  bool is_categorical = false;
  std::vector<uint64_t> cat_mask;  // bit b of word b / 64: category bin b goes left
};

// Sums of one node of the level: gradient, hessian, squared gradient, rows.
struct LevelNodeSums {
  double g = 0.0, h = 0.0, q = 0.0, n = 0.0;
};

// Read-only state of one level, shared by every feature evaluation. The rows
// of node k are order[ranges[k].first, ranges[k].second).
struct ObliviousLevelState {
  const BinnedData* data = nullptr;
  std::span<const uint32_t> order;
  std::span<const std::pair<uint64_t, uint64_t>> ranges;
  std::span<const LevelNodeSums> nodes;
  std::span<const double> h;
  double lambda = 0.0;
  double l1 = 0.0;
  double gamma = 0.0;
  double gain_penalty = 0.0;
  double leaf_var_shrink = 0.0;
  double mcw = 1e-10;  // floored min_child_weight
  bool extra_trees = false;
  uint64_t seed = 0;
  uint64_t level = 0;
  bool parallel = false;
  std::span<const uint64_t> candidates;
  // Per node of the level, its histogram of the candidates (slice c holds
  // candidates[c]) for nodes with two rows or more, nullptr for the others.
  // Empty when the level keeps none: each node's histogram of a feature is
  // then summed from the column when the scan reaches it (in row order, four
  // moments). With leaf_var_shrink the scan reads no kept histograms.
  std::span<const NodeHistogram* const> node_histograms;
  // leaf_var_shrink: storage for the four-moment histograms built for the
  // whole level at once (nullptr: the scan allocates its own).
  std::vector<double>* hist_store = nullptr;
};

// The best level split over the candidate features (ties: the earlier
// feature). Starts from gain 0, so a result with gain <= 0 means no split.
// The gradients are separate so the permutation test can pass shuffled ones.
LevelSplit scan_level_features_parallel(const ObliviousLevelState& state, std::span<const double> g);

}  // namespace vellox
