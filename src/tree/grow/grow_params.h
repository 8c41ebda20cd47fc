// Settings records of the single-output tree growers. Each record holds what a
// grower receives besides its data (the bins, gradients, hessians and row
// list). Defaults are the values that switch every optional behaviour off;
// the boosting loop fills the rest from the model options.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "tree/split/split_rules.h"
#include "tree/split/split_search_cat_pair.h"

namespace vellox {

struct GrowBuffers;

// Settings of grow_tree_depthwise (policies "depthwise", "adaptive" and every
// policy no other grower claims): the shared split rules and what only this
// grower reads.
struct GrowParams {
  SplitRules rules;
  uint64_t max_depth = 6;          // any value; growth ends where the rows end
  double lookahead_alpha = 0.0;
  bool leaf_model = false;
  bool sparse_oblique_splits = false;  // also try two-feature oblique splits
  bool interval_splits = false;    // root only
  std::optional<uint64_t> root_feature;
  bool adaptive = false;
  JitCatPairConfig jit_catpair;
  std::optional<std::span<const uint32_t>> honest_rows;
  std::optional<std::span<const double>> feature_gain_prior;
  double thermal = 0.0;
  double thermal_n_exp = 0.5;
  double thermal_depth_gamma = 1.0;
  // Working memory kept from one tree to the next by the caller (see
  // GrowBuffers); nullptr: the tree allocates its own.
  GrowBuffers* buffers = nullptr;
};

// Settings of grow_tree_leafwise (policies "leafwise" and "trunk1_balanced").
// Acceptance always runs non-adaptive, the scans always use random_strength;
// colsample_bylevel samples one list per depth.
struct LeafwiseParams {
  SplitRules rules;
  uint64_t max_depth = 6;
  uint64_t max_leaves = 64;        // callers pass leaves_for_depth(max_depth) for option 0
  bool sparse_oblique_splits = false;
  bool interval_splits = false;    // every node
  bool trunk1_balanced = false;
  JitCatPairConfig jit_catpair;
};

// Settings of grow_tree_oblivious (policy "oblivious"). Its rules' extra_trees
// draws one pseudo-random threshold per numeric feature and level.
struct ObliviousParams {
  SplitRules rules;
  uint64_t max_depth = 6;
};

// Settings of grow_tree_honest. combine_mode: 1 geometric mean, 2 minimum,
// 3 mean of the split-row and estimation-row scores; 0 hands the tree to
// grow_tree_depthwise.
struct HonestParams {
  SplitRules rules;
  std::span<const uint32_t> estimation_rows;
  uint64_t max_depth = 6;
  uint8_t combine_mode = 0;
};

// 2^max_depth leaves, saturating at u64::MAX from depth 64 (the leafwise
// budget callers pass when the max_leaves option is 0).
inline uint64_t leaves_for_depth(uint64_t max_depth) {
  return max_depth >= 64 ? std::numeric_limits<uint64_t>::max() : uint64_t{1} << max_depth;
}

}  // namespace vellox
