// The multi-output oblivious grower of the policy "oblivious": a symmetric
// structure in which every node of a level carries the same split, chosen by
// the level search over all current leaves (a categorical-pair split of the
// whole level may compete). Every leaf is finished (placeholder value,
// node_h_sum, node_count) before its level is searched, so growth may stop
// at any level; leaves without rows are still split and get zero children.
// Node ids follow creation order: the children of the level's leaves in leaf
// order, left before right.
#pragma once

#include <span>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/grow/multiout_grow_params.h"

namespace vellox {

// Uses K, max_depth, feature_mask, seed, extra, coupled, pair_config, lambda,
// gamma, min_child_weight and gain_penalty of the parameters.
DecisionTree grow_multiout_tree_oblivious(const BinnedData& binned, std::span<const double> g,
                                          std::span<const double> h, std::span<const double> p,
                                          std::span<const uint32_t> rows, const MultiOutGrowParams& params);

// Whether a categorical-pair split of the whole level, totalling pair_total
// over the leaves, replaces the level split: strictly above
// max(level gain, 0) * gain_margin (a NaN level gain counting as 0).
bool multiout_pair_beats_level(double pair_total, double level_gain, double gain_margin);

}  // namespace vellox
