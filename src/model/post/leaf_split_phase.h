// The leaf-split phase after training: every tree's leaves may split once
// more on the gradients of the current ensemble, each pass followed by one
// refinement pass.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

struct PostTrainingInputs;

// Splits leaves of `tree` on gradients g and hessians h, given each node's
// training rows (ascending; empty for internal nodes), appending the new
// children; returns how many leaves split. Arguments after the row lists:
// lambda_reg, min_child_weight, cat_smooth.
using ResplitLeaves = std::function<uint64_t(
    DecisionTree& tree, const BinnedData& bins, std::span<const double> g,
    std::span<const double> h, const std::vector<std::vector<uint32_t>>& leaf_rows,
    double lambda, double min_child_weight, double cat_smooth)>;

// n_leaf_splits passes. Each starts from fresh margins as prediction has them
// (the fit's initial margins, trees with their prediction factors) and visits
// the trees in order: task "regression" without a positive huber_delta
// re-splits on the residuals without the tree (h = 1), every other case on
// the task's gradients at the margins without the tree; the margins then
// take the tree's new leaves. One refinement pass ends every pass. Row loops
// run in parallel chunks from 5,000 rows, with the same values.
void leaf_split_phase(VelloxModel& m, const BinnedData& bins, const PostTrainingInputs& in,
                      const ResplitLeaves& resplit);

}  // namespace vellox
