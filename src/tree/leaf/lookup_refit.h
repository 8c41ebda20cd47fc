// Post-growth fits of a finished tree's leaf models from a row set: new
// values for existing lookup tables, a fresh single-key table per leaf, or
// the full leaf-model chooser (tables, ramps, a pair product) per leaf.
//
// Each routine sends every row of the set to its leaf (leaf_index_binned)
// and works on the leaves' rows in row-set order, so a leaf's sums do not
// depend on the thread count; leaves may be fitted in parallel, each writing
// only its own slots.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/leaf/leaf_lookup_fit.h"

namespace vellox {

// The rows of `rows` per node of the tree, each list in row-set order.
std::vector<std::vector<uint32_t>> rows_by_leaf(const DecisionTree& tree, const BinnedData& data,
                                                std::span<const uint32_t> rows);

// For every node with a categorical (not numeric) table: the node value
// becomes D = -G / (H + lambda + lambda / sqrt(n)) of its rows (kept without
// rows or hessian), the table keeps its shape and its cells and default are
// refitted toward D.
void refit_cat_lookup_values(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                             std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                             double smooth, double min_cell_hess);

// For every categorical table of a node some row reaches: the table keeps
// its shape and keys, its default becomes the damped value of the node's
// rows, D = -soft(G, l1) / (H + lambda + lambda / sqrt(n)), and its cells are
// blended toward D from their sums as a grower's table fit blends them
// (init_lookup_values). Node values stay as they are.
void refit_lookup_cells(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                        std::span<const double> h, std::span<const uint32_t> rows, double lambda, double l1,
                        double smooth, double min_cell_hess);

// Every leaf with two rows or more gets the best single-table on one
// categorical feature's bins (N = kept codes + 1 cells), valued toward the
// leaf's value; a leaf without a qualifying feature keeps what it had.
void rescore_cat_lookups(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                         std::span<const double> h, std::span<const uint32_t> rows, double lambda, double penalty,
                         double min_cell_hess, double smooth);

// Lays the term lists out with two ramp slots per node (ramp_k 2), then
// every leaf with two rows or more takes the winner of fit_cat_lookup: a
// table, ramps (value = intercept) or ramps with a pair product; no winner
// leaves it with its value and no terms. `shapes` (one optional entry per
// node) asks for the refit of that table shape.
void refit_cat_lookups(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                       std::span<const double> h, std::span<const uint32_t> rows, const LookupFitParams& params,
                       std::span<const std::optional<LookupShape>> shapes, const CatTupleSettings* tuple_settings);

}  // namespace vellox
