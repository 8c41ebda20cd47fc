// Merges splits whose two leaf children do not differ significantly, given
// their hessian mass, back into one leaf (bottom-up, cascading).
#pragma once

#include <cstdint>

#include "tree/decision_tree.h"

namespace vellox {

// The largest merge threshold the boosting loops pass.
inline constexpr double kMaxMergeThreshold = 4.0;

// Merges below and at `node`; returns whether the node is a leaf when the call
// ends (it was one, it merged, or it lies beyond the tree). A split with leaf
// children L and R merges when
//   F = (vL - vR)^2 / max(1 / (lambda + hL) + 1 / (lambda + hR), 1e-12) <= threshold,
// F finite, both hessian masses hL, hR = node_h_sum (NaN and negative as 0)
// positive and both values finite. The merged node takes the hessian-weighted
// mean value; its old children stay in the arrays, unreachable, so node
// indices never change. Both subtrees are always visited, so a merge below a
// split that is kept still happens.
bool merge_insignificant_splits(DecisionTree& tree, uint64_t node, double lambda, double threshold);

// The threshold of the refine phase: min(0.75 + 4 * split_pessimism + max(gamma, 0), 4),
// a NaN gamma counting as 0.
double merge_threshold(double split_pessimism, double gamma);

// The ridge of the refine phase: max(lambda_reg, 1e-12), a NaN giving 1e-12.
double merge_lambda(double lambda_reg);

}  // namespace vellox
