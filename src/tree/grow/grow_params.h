// Settings records of the single-output tree growers. Each record holds what a
// grower receives besides its data (the bins, gradients, hessians and row
// list). Defaults are the values that switch every optional behaviour off;
// the boosting loop fills the rest from the model options.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "tree/split/split_search_cat_pair.h"

namespace vellox {

struct GrowBuffers;

// Settings of grow_tree_depthwise (policies "depthwise", "adaptive" and every
// policy no other grower claims), in the order the growers receive them.
struct GrowParams {
  double lambda_reg = 1.0;
  double l1_reg = 0.0;
  double gamma = 0.0;
  double min_child_weight = 1.0;   // floored at 1e-10 (NaN -> 1e-10) by the grower
  double colsample_bylevel = 1.0;  // fraction of candidates per node; >= 1 = all
  double random_strength = 0.0;
  double cat_smooth = 0.0;
  double cat_lookup_smooth = 0.0;  // > 0: leaf lookup tables (see grow_depthwise.h)
  uint64_t max_depth = 6;          // any value; growth ends where the rows end
  std::span<const uint8_t> feature_mask;  // at least n_features entries; 1 = allowed
  uint64_t seed = 0;
  std::span<const int8_t> monotone;       // features beyond its end are free
  double gain_penalty = 0.0;
  bool extra_trees = false;        // hashed cuts from the rows instead of histogram scans
  double lookahead_alpha = 0.0;
  bool leaf_model = false;
  bool sparse_oblique_splits = false;  // also try two-feature oblique splits
  bool interval_splits = false;    // root only
  std::optional<uint64_t> root_feature;
  bool adaptive = false;
  double leaf_var_shrink = 0.0;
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
// Acceptance always runs non-adaptive, the scans always use random_strength.
struct LeafwiseParams {
  double lambda_reg = 1.0;
  double l1_reg = 0.0;
  double gamma = 0.0;
  double min_child_weight = 1.0;
  double colsample_bylevel = 1.0;  // one sampled list per depth
  double random_strength = 0.0;
  double cat_smooth = 0.0;
  double cat_lookup_smooth = 0.0;
  uint64_t max_depth = 6;
  uint64_t max_leaves = 64;        // callers pass leaves_for_depth(max_depth) for option 0
  std::span<const uint8_t> feature_mask;
  uint64_t seed = 0;
  std::span<const int8_t> monotone;
  double gain_penalty = 0.0;
  bool extra_trees = false;
  bool sparse_oblique_splits = false;
  bool interval_splits = false;    // every node
  bool trunk1_balanced = false;
  double leaf_var_shrink = 0.0;
  JitCatPairConfig jit_catpair;
};

// Settings of grow_tree_oblivious (policy "oblivious").
struct ObliviousParams {
  double lambda = 1.0;
  double l1 = 0.0;
  double gamma = 0.0;
  double min_child_weight = 1.0;
  double gain_penalty = 0.0;
  double leaf_var_shrink = 0.0;
  uint64_t max_depth = 6;
  std::span<const uint8_t> feature_mask;
  bool extra_trees = false;  // one pseudo-random threshold per numeric feature and level
  uint64_t seed = 0;
};

// Settings of grow_tree_honest. combine_mode: 1 geometric mean, 2 minimum,
// 3 mean of the split-row and estimation-row scores; 0 hands the tree to
// grow_tree_depthwise.
struct HonestParams {
  double lambda_reg = 1.0;
  double gamma = 0.0;
  double min_child_weight = 1.0;
  double colsample_bylevel = 1.0;
  double random_strength = 0.0;
  double cat_smooth = 0.0;
  double cat_lookup_smooth = 0.0;
  double gain_penalty = 0.0;
  std::span<const uint32_t> estimation_rows;
  uint64_t max_depth = 6;
  std::span<const uint8_t> feature_mask;
  uint64_t seed = 0;
  std::span<const int8_t> monotone;
  bool extra_trees = false;
  uint8_t combine_mode = 0;
  bool leaf_model = false;
};

// 2^max_depth leaves, saturating at u64::MAX from depth 64 (the leafwise
// budget callers pass when the max_leaves option is 0).
inline uint64_t leaves_for_depth(uint64_t max_depth) {
  return max_depth >= 64 ? std::numeric_limits<uint64_t>::max() : uint64_t{1} << max_depth;
}

}  // namespace vellox
