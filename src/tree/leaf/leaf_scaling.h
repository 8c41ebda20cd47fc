// In-place damping and rescaling of a finished tree's outputs: one factor
// for everything, a pseudo-count pull toward zero, hierarchical shrinkage of
// every node toward its parent, and a confidence factor from the sign of
// each leaf's mean gradient. The structure never changes.
//
// A node's terms are its lookup table (values and default), its `ramp_k`
// ramp slots, its pair slope and its `quad_n_interactions` quad slots; slots
// beyond the end of a term list do not exist (re-split trees keep short
// lists). To multiply a leaf by w is to multiply its value and all its terms.
#pragma once

#include <cstdint>
#include <span>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

// Applies op(double&) to each ramp, pair and quad slot of `node` inside its list.
template <class Op>
void for_each_leaf_term(DecisionTree& t, size_t node, Op op) {
  const uint64_t r = t.ramp_k;
  for (uint64_t i = 0; i < r; ++i) {
    const size_t j = node * r + i;
    if (j < t.ramp_slopes.size()) op(t.ramp_slopes[j]);
  }
  if (node < t.leaf_pair_slopes.size()) op(t.leaf_pair_slopes[node]);
  const uint64_t q = t.quad_n_interactions;
  for (uint64_t i = 0; i < q; ++i) {
    const size_t j = node * q + i;
    if (j < t.quad_slopes.size()) op(t.quad_slopes[j]);
  }
}

// Value and terms of one node times factor; its lookup table too when asked.
void scale_node_outputs(DecisionTree& t, size_t node, double factor, bool with_lookup);

// Every node value, slope and lookup entry times factor.
void scale_tree(DecisionTree& t, double factor);

// The count shrinkage factor of a leaf of n rows: n / (x + n), or 1 when
// that is at least 0.999999, when n is 0 or when x <= 0.
double count_shrink_factor(uint32_t n, double x);

// Every leaf of node_count n > 0 multiplied by count_shrink_factor(n, x).
void shrink_leaves_by_count(DecisionTree& t, double x);

// Hierarchical shrinkage below `node`: each non-root node's value moves to
// p + f (v - p), p its parent's new value and f = n / (n + strength /
// (min(z, 12) + 1)), z = sqrt(max(H, n / 4) d^2), d = v - p (f = 0 without
// rows). A leaf's table is re-centred as b -> v' + f (b - v) and its slopes
// scaled by f. Depth first, left before right, on an explicit stack, so deep
// chains cannot overflow the thread's stack.
void shrink_subtree(DecisionTree& t, uint64_t node, double parent_value, double strength);

// power > 0: each leaf reached by at least two of `rows` has its value (not
// its terms) times c^power, c = m^2 / (m^2 + var / n) of its rows' gradients
// (1 when that denominator is at most 1e-30).
void confidence_shrink_leaves(DecisionTree& t, const BinnedData& data, std::span<const double> g,
                              std::span<const uint32_t> rows, double power);

}  // namespace vellox
