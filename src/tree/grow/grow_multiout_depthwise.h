// The multi-output depthwise grower: one tree structure on the gradients of
// all K classes at once, for every growth policy except "oblivious". Nodes
// are taken from a stack (the last pushed first; right pushed before left, so
// node ids follow a depth-first, left-first expansion). Each node is split by
// the multi-output node search (or, in extra-trees mode, by hashed random
// thresholds), optionally checked against the same search on gradients
// permuted within the node (BinnedData::signal_gate) and by the adaptive
// complexity test.
//
// Every node's value is a class-0 placeholder; node_h_sum (summed over the
// classes) and node_count are written for every node. The caller copies the
// structure per class and refits the values.
#pragma once

#include <span>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/grow/multiout_grow_params.h"

namespace vellox {

DecisionTree grow_multiout_tree_depthwise(const BinnedData& binned, std::span<const double> g,
                                          std::span<const double> h, std::span<const double> p,
                                          std::span<const uint32_t> rows, const MultiOutGrowParams& params);

// The adaptive test's threshold factor: thr * f as described at the grower
// (thr from the node's rows m, hessian sum, root hessian sum, depth, candidate
// count and split kind; f from the child hessian sums). A node becomes a leaf
// when gain <= the returned product (a NaN product never does).
double multiout_adaptive_threshold(uint64_t m, double sum_h, double root_h, uint64_t depth, uint64_t max_depth,
                                   uint64_t n_cand, double kind_constant, double h_left, double h_right);

}  // namespace vellox
