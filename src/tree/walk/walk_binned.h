// Walks of one already-binned row through one tree: rows of a BinnedData,
// of a feature-major bin matrix (entry f * stride + row) or of a row-major
// bin matrix (entry row * width + f). Leaf output: the leaf's lookup table
// when it has one, else its value plus its additive terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

// Leaf reached by a training row (numeric, categorical, oblique and
// categorical-pair nodes; no score nodes).
uint32_t leaf_index_binned(const DecisionTree& t, const BinnedData& d, uint64_t row);

// Leaf reached by a row of a feature-major matrix (same node kinds).
uint32_t leaf_index_bins(const DecisionTree& t, std::span<const uint16_t> bins, uint64_t stride,
                         uint64_t row);

// Tree output for a training row; lookup keys from `cll_hash_bins`.
double predict_value_binned(const DecisionTree& t, const BinnedData& d, uint64_t row);

// The output of a training row known to end in `leaf`: the same bits as
// predict_value_binned without the descent.
double leaf_output_binned(const DecisionTree& t, const BinnedData& d, size_t leaf, uint64_t row);

// Tree output for a row of a feature-major matrix. Lookup keys come from
// `keys` (same layout) when it is non-empty, else from the bins themselves.
double predict_value_bins(const DecisionTree& t, std::span<const uint16_t> bins, uint64_t stride,
                          uint64_t row, std::span<const uint16_t> keys);

// As predict_value_bins, also taking score nodes: left when `score` is at
// most the node's f32 threshold, the missing side for a NaN or infinite score.
double predict_value_bins_scored(const DecisionTree& t, std::span<const uint16_t> bins,
                                 uint64_t stride, uint64_t row, std::span<const uint16_t> keys,
                                 double score);

// values[leaf] for a tree of numeric and categorical nodes only.
double predict_value_bins_plain(const DecisionTree& t, std::span<const uint16_t> bins,
                                uint64_t stride, uint64_t row);
double predict_value_rowbins_plain(const DecisionTree& t, std::span<const uint16_t> bins,
                                   uint64_t width, uint64_t row);

// values[leaf] plus leaf terms read from the row-major matrix; numeric and
// categorical nodes only; lookup tables are not consulted.
double predict_value_rowbins(const DecisionTree& t, std::span<const uint16_t> bins,
                             uint64_t width, uint64_t row);

// The leaf's ramp, pair and product terms on a feature-major matrix; 0 for a
// row at or beyond the stride.
double leaf_additive_terms(const DecisionTree& t, size_t leaf, std::span<const uint16_t> bins,
                           uint64_t stride, uint64_t row);

// Answer of a lookup table for a row of a feature-major matrix: numeric keys
// from `bins`, categorical keys from `keys`.
double lookup_answer_bins(const CatLookup& table, std::span<const uint16_t> bins,
                          std::span<const uint16_t> keys, uint64_t stride, uint64_t row);

}  // namespace vellox
