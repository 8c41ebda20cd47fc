// The split rules every tree grower shares: regularisation, acceptance
// thresholds, candidate sampling and the tree's seed. Each grower's settings
// record embeds one; the boosting loops fill it from the options once per tree
// (model/loop/tree_production.h, split_rules). Field names are the option names.
#pragma once

#include <cstdint>
#include <span>

namespace vellox {

struct SplitRules {
  double lambda_reg = 1.0;         // the tree's L2 weight (a round or variant may change it)
  double l1_reg = 0.0;             // <= 0: no soft threshold
  double gamma = 0.0;              // minimum gain of an accepted split
  double min_child_weight = 1.0;   // floored at 1e-10 (NaN -> 1e-10) by the growers
  double gain_penalty = 0.0;
  double colsample_bylevel = 1.0;  // fraction of candidates per node or level; >= 1 = all
  double random_strength = 0.0;    // scale of the scans' gain noise
  double cat_smooth = 0.0;         // smoothing of category orderings
  double cat_lookup_smooth = 0.0;  // > 0: leaf lookup tables
  double leaf_var_shrink = 0.0;
  std::span<const uint8_t> feature_mask;  // at least n_features entries; 1 = allowed
  std::span<const int8_t> monotone;       // features beyond its end are free
  uint64_t seed = 0;
  bool extra_trees = false;        // pseudo-random cuts instead of full scans
};

}  // namespace vellox
