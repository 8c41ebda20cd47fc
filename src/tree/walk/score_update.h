// In-place score updates after a tree is grown: scores[i] += factor * (the
// tree's output for row i), for the training rows (BinnedData) and for other
// bin matrices (evaluation rows), plus the leave-one-out form and the marking
// of running-score nodes. Each row is written exactly once, in its own chunk,
// so results never depend on the thread count.
//
// Bin matrices are feature-major (feature f of row r at f * stride + r).
// Trees of numeric and categorical nodes without leaf terms or lookup tables
// are walked through their flat copy (tree/plain_tree.h), eight rows in
// lockstep, in fixed chunks; every other tree takes the general walkers of
// tree/walk_binned.h. Both reach the same leaf, so the values are the same
// bit for bit. A flat walk first checks that the matrix holds every row and
// column it reads (InternalError otherwise).
#pragma once

#include <cstdint>
#include <span>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

// Rows 0 .. scores.size() - 1 of the training bins.
void predict_binned_parallel(const DecisionTree& t, const BinnedData& d, std::span<double> scores,
                             double factor);

// Rows 0 .. scores.size() - 1 of a feature-major matrix with the given stride;
// `keys` is the matching lookup-key matrix (may be empty).
void predict_bins_parallel(const DecisionTree& t, std::span<const uint16_t> bins, uint64_t stride,
                           std::span<double> scores, std::span<const uint16_t> keys,
                           double factor);

// As predict_bins_parallel, for a tree with score nodes: each row's score
// before the update is the running score its score nodes compare.
void predict_bins_scored_parallel(const DecisionTree& t, std::span<const uint16_t> bins,
                                  uint64_t stride, std::span<double> scores,
                                  std::span<const uint16_t> keys, double factor);

// A leaf cache of exactly scores.size() entries: adds factor * the output of
// the cached leaf (values[leaf], or with leaf terms or a table the walkers'
// leaf output; NO_FEATURE entries are recomputed). Otherwise it is
// predict_binned_parallel.
void predict_by_leaf_index_parallel(const DecisionTree& t, const BinnedData& d,
                                    std::span<const uint32_t> leaf_cache,
                                    std::span<double> scores, double factor);

// Leave-one-out training update. Every training row i < scores.size() gets
// factor * the tree's output; a row listed in `subset` (the rows that grew the
// tree; repeats count) whose leaf holds at least two listed rows gets, instead
// of the leaf value, the value refitted without its own gradient and hessian,
// -(G - g_i) / (lambda + H - h_i) when that denominator exceeds 1e-10, times
// (n - 1) / (shrink + n - 1) when shrink > 0; G, H and n are the leaf's sums
// and count over `subset`. Leaf terms and lookup tables apply as in the
// tree's output. Leaves are found and rows updated in parallel, in fixed
// chunks; each leaf's sums are added in `subset` order. A leaf cache of
// exactly scores.size() entries (NO_FEATURE entries are walked) spares the
// walk of the rows it knows. `leaf_ratio` (empty, or one entry per node)
// carries what happened to each leaf after growth: a refitted value is
// multiplied by its leaf's entry, and a NaN entry gives the leaf's rows the
// plain value instead.
void leave_one_out_outputs(const DecisionTree& t, const BinnedData& d, std::span<double> scores,
                           std::span<const double> grad, std::span<const double> hess,
                           double factor, double lambda, double shrink,
                           std::span<const uint32_t> subset,
                           std::span<const uint32_t> leaf_cache = {},
                           std::span<const double> leaf_ratio = {});

// Turns the nodes that split on `feature` (not oblique, categorical or
// categorical-pair, split bin inside `table`) into score nodes with threshold
// f32(table[bin]). Returns whether any node changed.
bool mark_score_splits(DecisionTree& t, uint32_t feature, std::span<const double> table);

}  // namespace vellox
