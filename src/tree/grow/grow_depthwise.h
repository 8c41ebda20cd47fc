// The depthwise grower: the default single-output grower (policies
// "depthwise" and "adaptive"), the honest grower's fallback and the grower of
// the fit pipeline's probe trees.
//
// Nodes come off a work stack, so the tree grows depth first, left child
// first: a split node's children get the next two ids and the left subtree is
// finished before the right child is taken (a full depth-2 tree is 0; 1, 2;
// 3, 4 under 1; 5, 6 under 2).
//
// When no choice at a node depends on its id, the nodes of one depth are
// processed together (the pool works on all of them at once) and the tree is
// written afterwards in the stack order above, so the result is the same tree.
//
// Extra-trees mode grows node by node without histograms: its draws are
// seeded by the node id, which the depth-at-a-time processing learns only
// when the tree is written.
//
// With cat_lookup_smooth > 0 a node that stays a leaf, or whose best lookup
// table beats its best split, carries that table (node by node only); with
// leaf_model the lookahead values children by their fitted leaf models.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/grow/grow_params.h"
#include "tree/split/histogram.h"

namespace vellox {

// Working memory of the grower that a caller growing many trees keeps between
// them (the boosting loop holds one per fit), so a tree allocates and clears
// memory only where it needs more than the trees before it. Every buffer is
// written before it is read, so what an earlier tree left changes nothing.
struct GrowBuffers {
  HistogramPool histograms;
  std::vector<uint32_t> rows;  // the working row list
  // Partition space shared by the nodes of a depth, each in its own row range.
  std::vector<uint32_t> partition_tape, partition_origin;
  std::vector<uint8_t> partition_flags;
  std::vector<std::vector<size_t>> partition_chunks;  // one per node of a depth
};

// Grows one tree on the listed rows (any order; a repeated row counts once
// per occurrence). Every node has node_h_sum, node_count and its own value;
// leaves have split feature NO_FEATURE; no leaf terms. Working memory comes
// from params.buffers when given, else it is owned by the call and freed with
// it. With `leaf_index`, it
// becomes one entry per row of the bins: the leaf each listed row ends in,
// NO_FEATURE (4,294,967,295) for rows not listed.
DecisionTree grow_tree_depthwise(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                                 std::span<const uint32_t> rows, const GrowParams& params,
                                 std::vector<uint32_t>* leaf_index = nullptr);

// The same tree grown strictly one node at a time, off the work stack: the
// reference the depth-at-a-time processing is checked against.
DecisionTree grow_tree_depthwise_node_by_node(const BinnedData& data, std::span<const double> g,
                                              std::span<const double> h, std::span<const uint32_t> rows,
                                              const GrowParams& params,
                                              std::vector<uint32_t>* leaf_index = nullptr);

}  // namespace vellox
