// Margin updates of a new tree on the worker pool: the tree's output added to
// every row of a bin matrix, and the leave-one-out training margins.
//
// Bin matrices are feature-major (feature f of row r at f * stride + r);
// margins are one f64 per row. Each row is written once, by one task of a
// fixed chunking, so results never depend on the thread count. Trees of
// numeric and categorical nodes without leaf terms or lookup tables are
// walked through their flat copy (tree/plain_tree.h), eight rows in
// lockstep; every other tree takes the general walkers. Both give the same
// values as the score updates of tree/score_update.h, bit for bit.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

// margins[i] += factor * the tree's output for row i of the training bins,
// for i < margins.size().
void add_tree_to_training_margins(const DecisionTree& t, const BinnedData& d,
                                  std::span<double> margins, double factor);

// The same for rows of another matrix with the training columns (the
// evaluation bins); `keys` are its lookup keys (may be empty).
void add_tree_to_margins(const DecisionTree& t, std::span<const uint16_t> bins, uint64_t stride,
                         std::span<double> margins, std::span<const uint16_t> keys, double factor);

// Leave-one-out training margins. Every training row gets factor * the
// tree's output; a listed row whose leaf holds at least two listed rows gets,
// instead of the leaf value, the value refitted without its own gradient
// and hessian, -(G - g_i) / (lambda + H - h_i) (when that denominator exceeds
// 1e-10), times (n - 1) / (shrink + n - 1) when shrink > 0, n the leaf's
// listed rows. Leaf terms and lookup tables apply as in the tree's output.
// The leaf sums are added in list order on the calling thread.
void leave_one_out_margins(const DecisionTree& t, const BinnedData& d, std::span<double> scores,
                           std::span<const double> grad, std::span<const double> hess,
                           double factor, double lambda, double shrink,
                           std::span<const uint32_t> rows);

}  // namespace vellox
