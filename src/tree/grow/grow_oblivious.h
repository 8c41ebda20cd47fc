// The oblivious (symmetric) grower of the policy "oblivious": every node of a
// level is split by the same rule, chosen by the summed penalised gain over
// the level's nodes, so the tree is complete and stored breadth first (the
// children of node i are 2i + 1 and 2i + 2).
//
// Growth ends at max_depth, at a level whose best summed gain is not
// positive, when the permutation test (BinnedData::signal_gate > 0) finds the
// gain no better than on gradients shuffled within the nodes, or at a level
// that holds more nodes than max(rows, 32,768): a complete tree's node count
// doubles per level, and a level with more nodes than rows cannot separate
// them further. Trees up to depth 16 never meet that bound.
//
// Of each pair of children, the one left_child_is_built names has its sums
// and histograms summed from its rows and the other takes its parent's minus
// them (see oblivious_histograms.h): a fixed order for any thread count.
#pragma once

#include <cstdint>
#include <span>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/grow/grow_params.h"

namespace vellox {

// Grows one symmetric tree on the listed rows (each occurrence counts). Every
// node has its value, node_h_sum and node_count; a node without rows has
// value 0 (also when lambda is 0).
DecisionTree grow_tree_oblivious(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                                 std::span<const uint32_t> rows, const ObliviousParams& params);

}  // namespace vellox
