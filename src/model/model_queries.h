// Bodies of the inspection and post-fit editing methods of VelloxModel. The
// getters never change the record and need no training; the editors change
// only tree weights, leaf values and the soft bandwidth, and change nothing
// when they fail.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/model_record.h"

namespace vellox {

uint64_t n_trees(const VelloxModel& m);
uint64_t n_classes(const VelloxModel& m);
std::string task_name(const VelloxModel& m);
// Per tree: (leaf count, split-node count); score nodes count as splits.
std::vector<std::pair<uint64_t, uint64_t>> tree_info(const VelloxModel& m);
// A copy of dart_tree_weights (empty: every tree weighs 1.0).
std::vector<double> tree_weights(const VelloxModel& m);
uint64_t best_tree_count(const VelloxModel& m);
std::vector<double> val_loss_history(const VelloxModel& m);
// (numeric, categorical, categorical-on-numeric, oblique, categorical-pair);
// five zeros without training bins.
std::array<uint64_t, 5> split_op_counts(const VelloxModel& m);
// (single, pair, triple, numeric, cells) over every lookup table.
std::array<uint64_t, 5> lookup_op_counts(const VelloxModel& m);
// Split usage per feature, max(n_features, 1) entries.
std::vector<double> feature_split_counts(const VelloxModel& m);

// Empty clears the weights; otherwise one finite non-negative weight per tree
// (ValueError otherwise, record unchanged).
void set_tree_weights(VelloxModel& m, std::vector<double> weights);

// Adds delta[i] to leaf node_idx[i] of tree tree_idx[i]. Every entry is
// checked (lengths, tree, node, leaf, finite delta, finite resulting leaf
// value) before any is applied.
void add_leaf_corrections(VelloxModel& m, std::span<const uint32_t> tree_idx,
                          std::span<const uint32_t> node_idx, std::span<const double> delta);

// Stores bw clamped to [0, 10] (NaN kept, which leaves soft routing off).
void set_soft_predict_bandwidth(VelloxModel& m, double bw);

}  // namespace vellox
