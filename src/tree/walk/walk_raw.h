// Walks of one raw row (the engineered row: raw columns then engineered ones)
// through one tree, reading the training BinnedData for edges, category codes,
// lookup-key kinds and the synthesised-column definitions. Only these walks
// blend both children where a category is unknown, apply score nodes without
// bins, and compute the pruned and soft predictions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

// Nested blends or pruned levels deeper than this are refused as a fault
// rather than risking the thread's stack on a malformed tree.
inline constexpr uint32_t kMaxRawWalkDepth = 4096;

// Value of feature f for the row: a synthesised column evaluated from x, x[f],
// or NaN when absent.
double raw_feature_value(const BinnedData& d, std::span<const double> x, uint64_t f);

// Hard routing with blending of unknown categories; leaf by leaf_value_raw.
double predict_raw(const DecisionTree& t, const BinnedData& d, std::span<const double> x);

// As predict_raw, with score nodes compared against `score` (the row's
// ensemble score before this tree).
double predict_raw_scored(const DecisionTree& t, const BinnedData& d, std::span<const double> x,
                          double score);

// Numeric splits only: values[leaf].
double predict_raw_plain(const DecisionTree& t, const BinnedData& d, std::span<const double> x);

// Confidence-weighted walk of the pruned predictions (tau > 0).
double predict_raw_pruned(const DecisionTree& t, const BinnedData& d, std::span<const double> x,
                          double tau);

// Soft routing on numeric splits with the given bandwidth and per-column scales.
double predict_soft(const DecisionTree& t, const BinnedData& d, std::span<const double> x,
                    std::span<const double> scale, double bandwidth);

// Appends to `out` the (node, weight) pairs where predict_soft places the
// row's weight, in walk order: the leaves it reaches, and internal nodes
// where an unknown category cannot be blended. For a tree without leaf
// terms, predict_soft is the sum of weight * values[node] over them in this
// order, starting from 0.
void soft_route_weights(const DecisionTree& t, const BinnedData& d, std::span<const double> x,
                        std::span<const double> scale, double bandwidth,
                        std::vector<std::pair<uint32_t, double>>& out);

// Leaf output for a raw row: its lookup table, else value plus leaf terms.
double leaf_value_raw(const DecisionTree& t, size_t leaf, const BinnedData& d,
                      std::span<const double> x);

// Weighted bin sum of an oblique node; nothing when it cannot be formed.
std::optional<double> oblique_sum_raw(const DecisionTree& t, size_t node,
                                      const std::vector<std::vector<double>>& bin_edges,
                                      std::span<const double> x);

// Lookup key of the raw value of feature f (f must lie inside the row).
std::optional<uint64_t> raw_value_to_cat_bin(uint64_t f, std::span<const double> x,
                                             const BinnedData& d);

// Leaf reached by a raw row, as the leaf-index walk defines it: unknown
// categories go right, undecided pairs take the missing side.
uint32_t leaf_index_raw(const DecisionTree& t, const BinnedData& d, std::span<const double> x);

}  // namespace vellox
