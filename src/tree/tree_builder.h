// A tree under construction and the writers that grow it node by node.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tree/decision_tree.h"
#include "tree/split/split_candidate.h"

namespace vellox {

// The per-node arrays of DecisionTree without the leaf-term arrays, in the
// same relative order. Children are always appended after their parent, so
// every child index is greater than its parent's.
struct TreeBuilder {
  std::vector<uint32_t> split_features;
  std::vector<uint16_t> split_bins;
  std::vector<double> values;
  std::vector<uint32_t> left_children;
  std::vector<uint32_t> right_children;
  std::vector<bool> missing_goes_left;
  std::vector<bool> is_oblique_split;
  std::vector<bool> is_cat_split;
  std::vector<std::vector<uint64_t>> cat_left_masks;
  std::vector<uint32_t> oblique_features;  // two per node
  std::vector<float> oblique_weights;      // two per node
  std::vector<float> oblique_thresholds;
  std::vector<std::optional<CatLookup>> cat_lookups;
  std::vector<double> node_h_sum;
  std::vector<uint32_t> node_count;
  std::vector<uint32_t> cat_pair_feat2;
  std::vector<std::vector<uint8_t>> cat_pair_bucket_map_a;
  std::vector<std::vector<uint8_t>> cat_pair_bucket_map_b;
  std::vector<uint64_t> cat_pair_cell_mask;
  std::vector<uint8_t> cat_pair_k_buckets;

  size_t n_nodes() const { return split_features.size(); }
};

// An empty builder with room for n nodes (a reservation, not a limit).
TreeBuilder tree_builder_with_capacity(size_t n);

// Appends a default leaf and returns its index.
uint32_t add_node(TreeBuilder& b);

// Splits `node`: appends the left then the right child (indices n and n + 1
// for a builder of n nodes) and overwrites the node's split fields. The
// categorical-pair fields, lookup table and statistics of the node are kept.
std::pair<uint32_t, uint32_t> set_node_split(TreeBuilder& b, uint32_t node, uint32_t feature,
                                             uint16_t split_bin, bool missing_goes_left,
                                             bool is_oblique,
                                             std::array<uint32_t, 2> oblique_pair,
                                             std::array<float, 2> oblique_weights, double value,
                                             float oblique_threshold, bool is_cat,
                                             std::vector<uint64_t> mask);

// Writes a split candidate into `node` and consumes it (its mask and bucket
// maps move into the tree). `value` is the split node's own value.
std::pair<uint32_t, uint32_t> apply_split_to_node(TreeBuilder& b, uint32_t node,
                                                  SplitCandidate&& candidate, double value);

// Moves the builder's arrays into a tree with no leaf terms (ramp_k 1, no
// product terms).
DecisionTree tree_from_builder(TreeBuilder&& b);

}  // namespace vellox
