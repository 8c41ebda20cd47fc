// The honest grower: splits are searched on the tree's split rows and every
// candidate is scored again on estimation rows the search never saw; the
// combined score decides (HonestParams::combine_mode). Leaf values come from
// the split rows only. Without estimation rows, with combine_mode 0 or with
// extra_trees the whole tree is grown by grow_tree_depthwise instead.
//
// With cat_lookup_smooth > 0 leaves carry lookup tables fitted on their
// split rows (also a node whose table scores above its split).
#pragma once

#include <cstdint>
#include <span>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/grow/grow_params.h"

namespace vellox {

// Grows one tree depth first, left child first (node ids as the depthwise
// grower's).
DecisionTree grow_tree_honest(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                              std::span<const uint32_t> rows, const HonestParams& params);

// The depthwise settings of the fallback.
GrowParams honest_fallback_params(const HonestParams& params);

}  // namespace vellox
