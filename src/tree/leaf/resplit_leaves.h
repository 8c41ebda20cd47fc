// One more split for the leaves of a finished tree: each leaf with rows gets
// the best single split of its rows, and its two new children are appended
// with damped Newton values. Used by the post-training leaf-split passes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

// leaf_rows[i]: the rows of node i (leaves only; other lists empty). Every
// listed leaf with at least two rows and hessian >= max(min_child_weight,
// 1e-10) is split when find_best_split over all features finds a finite
// positive gain; it keeps its value, loses its lookup table, and its
// children take -G / (lambda + H + lambda / sqrt(max(n, 1))). Children made
// here are not split again in the same call, and carry no leaf terms (the
// term lists are not extended). Returns the number of leaves split.
uint64_t resplit_leaves(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                        std::span<const double> h, const std::vector<std::vector<uint32_t>>& leaf_rows,
                        double lambda, double min_child_weight, double cat_smooth);

}  // namespace vellox
