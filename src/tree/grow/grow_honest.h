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
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/grow/grow_params.h"

namespace vellox {

// Grows one tree; node ids are those of growing depth first, left child
// first (as the depthwise grower's). Without per-node feature sampling, nodes
// grow side by side on the worker pool. With `leaf_of_row`, it becomes
// one entry per row of the bins: the leaf each split or estimation row ends
// in, NO_FEATURE (4,294,967,295) for rows in neither list (the fallback
// records its split rows only).
DecisionTree grow_tree_honest(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                              std::span<const uint32_t> rows, const HonestParams& params,
                              std::vector<uint32_t>* leaf_of_row = nullptr);

// The same tree grown strictly one node at a time off the work stack: the
// reference the side-by-side growth is checked against.
DecisionTree grow_tree_honest_node_by_node(const BinnedData& data, std::span<const double> g,
                                           std::span<const double> h, std::span<const uint32_t> rows,
                                           const HonestParams& params,
                                           std::vector<uint32_t>* leaf_of_row = nullptr);

// The depthwise settings of the fallback.
GrowParams honest_fallback_params(const HonestParams& params);

}  // namespace vellox
