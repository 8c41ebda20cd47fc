// The leafwise (best-first) grower of the policies "leafwise" and
// "trunk1_balanced": every evaluated leaf whose best split is accepted waits
// in a max-heap keyed by its acceptance score (times a balance factor under
// trunk1_balanced), and the best waiting split is performed next, until the
// leaf budget is spent, nothing is left or depth forbids more.
//
// Branch points not built yet (fit refuses the options): extra_trees (the
// row search serves) and sparse_oblique_splits. With cat_lookup_smooth > 0 a
// node whose best lookup table beats its split, and a leaf of two rows or
// more that may not split, carries that table.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/grow/grow_params.h"

namespace vellox {

// Grows one tree of at most max_leaves leaves. Node ids follow the order of
// the splits performed. When leaf_index is given it is refilled with n_rows
// entries: the leaf every listed row ends in, NO_FEATURE (u32::MAX) for rows
// outside the row list.
DecisionTree grow_tree_leafwise(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                                std::span<const uint32_t> rows, const LeafwiseParams& params,
                                std::vector<uint32_t>* leaf_index = nullptr);

// The same tree grown strictly a leaf at a time, each split worked out only
// when its leaf pops: the reference the splits worked out ahead are checked
// against.
DecisionTree grow_tree_leafwise_one_at_a_time(const BinnedData& data, std::span<const double> g,
                                              std::span<const double> h, std::span<const uint32_t> rows,
                                              const LeafwiseParams& params,
                                              std::vector<uint32_t>* leaf_index = nullptr);

}  // namespace vellox
