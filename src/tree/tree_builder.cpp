/*
 * Grows a decision tree as parallel per-node arrays, indexed by node number, that are later moved
 * whole into a DecisionTree. add_node pushes one default entry onto every array (two onto the
 * oblique feature and weight arrays), so all arrays stay in step with n_nodes(), which is read
 * from split_features. A split first checks the node, then appends its left and right children,
 * then overwrites the node's fields. Any array added to TreeBuilder must be reserved, pushed in
 * add_node and moved in tree_from_builder.
 */
#include "tree/tree_builder.h"

#include <limits>
#include <string>

#include "util/errors.h"

namespace vellox {

namespace {

// Every indexed write below relies on this check, which rejects any index at or past n_nodes().
void check_node(const TreeBuilder& b, uint32_t node) {
  if (node >= b.n_nodes()) {
    throw InternalError("tree builder: node " + std::to_string(node) + " out of range (" +
                        std::to_string(b.n_nodes()) + " nodes)");
  }
}

// Room for both children is checked before either is added. Otherwise add_node could fail on the
// second child after the first was already appended, leaving an orphan node.
std::pair<uint32_t, uint32_t> append_children(TreeBuilder& b) {
  if (b.n_nodes() > std::numeric_limits<uint32_t>::max() - 2) {
    throw InternalError("tree builder: node count exceeds the u32 index range");
  }
  // Left is added first, so right is always left + 1.
  const uint32_t left = add_node(b);
  const uint32_t right = add_node(b);
  return {left, right};
}

}  // namespace

// Oblique features and weights hold two slots per node, so they reserve 2n.
TreeBuilder tree_builder_with_capacity(size_t n) {
  TreeBuilder b;
  b.split_features.reserve(n);
  b.split_bins.reserve(n);
  b.values.reserve(n);
  b.left_children.reserve(n);
  b.right_children.reserve(n);
  b.missing_goes_left.reserve(n);
  b.is_oblique_split.reserve(n);
  b.is_cat_split.reserve(n);
  b.cat_left_masks.reserve(n);
  b.oblique_features.reserve(2 * n);
  b.oblique_weights.reserve(2 * n);
  b.oblique_thresholds.reserve(n);
  b.cat_lookups.reserve(n);
  b.node_h_sum.reserve(n);
  b.node_count.reserve(n);
  b.cat_pair_feat2.reserve(n);
  b.cat_pair_bucket_map_a.reserve(n);
  b.cat_pair_bucket_map_b.reserve(n);
  b.cat_pair_cell_mask.reserve(n);
  b.cat_pair_k_buckets.reserve(n);
  return b;
}

uint32_t add_node(TreeBuilder& b) {
  const size_t index = b.n_nodes();
  // The check keeps every returned index at or below the u32 maximum minus one, so the index
  // always fits the u32 return type and the u32 child fields.
  if (index > std::numeric_limits<uint32_t>::max() - 1) {
    throw InternalError("tree builder: node count exceeds the u32 index range");
  }
  // A new node is a leaf: no feature, both child indices 0, missing values go left, and no oblique
  // or categorical data.
  b.split_features.push_back(NO_FEATURE);
  b.split_bins.push_back(0);
  b.values.push_back(0.0);
  b.left_children.push_back(0);
  b.right_children.push_back(0);
  b.missing_goes_left.push_back(true);
  b.is_oblique_split.push_back(false);
  b.is_cat_split.push_back(false);
  b.cat_left_masks.emplace_back();
  b.oblique_features.push_back(NO_FEATURE);
  b.oblique_features.push_back(NO_FEATURE);
  b.oblique_weights.push_back(0.0f);
  b.oblique_weights.push_back(0.0f);
  b.oblique_thresholds.push_back(0.0f);
  b.cat_lookups.emplace_back();
  b.node_h_sum.push_back(0.0);
  b.node_count.push_back(0);
  b.cat_pair_feat2.push_back(NO_FEATURE);
  b.cat_pair_bucket_map_a.emplace_back();
  b.cat_pair_bucket_map_b.emplace_back();
  b.cat_pair_cell_mask.push_back(0);
  b.cat_pair_k_buckets.push_back(0);
  return static_cast<uint32_t>(index);
}

std::pair<uint32_t, uint32_t> set_node_split(TreeBuilder& b, uint32_t node, uint32_t feature,
                                             uint16_t split_bin, bool missing_goes_left,
                                             bool is_oblique,
                                             std::array<uint32_t, 2> oblique_pair,
                                             std::array<float, 2> oblique_weights, double value,
                                             float oblique_threshold, bool is_cat,
                                             std::vector<uint64_t> mask) {
  // The node is checked before any child is appended, so a bad index leaves the builder unchanged.
  check_node(b, node);
  const auto [left, right] = append_children(b);
  b.split_features[node] = feature;
  b.split_bins[node] = split_bin;
  b.values[node] = value;
  b.left_children[node] = left;
  b.right_children[node] = right;
  b.missing_goes_left[node] = missing_goes_left;
  b.is_oblique_split[node] = is_oblique;
  b.is_cat_split[node] = is_cat;
  b.cat_left_masks[node] = std::move(mask);
  // size_t{node} widens the index before doubling, so 2 * node cannot wrap in u32. For example,
  // node 3 writes slots 6 and 7.
  b.oblique_features[2 * size_t{node}] = oblique_pair[0];
  b.oblique_features[2 * size_t{node} + 1] = oblique_pair[1];
  b.oblique_weights[2 * size_t{node}] = oblique_weights[0];
  b.oblique_weights[2 * size_t{node} + 1] = oblique_weights[1];
  b.oblique_thresholds[node] = oblique_threshold;
  return {left, right};
}

std::pair<uint32_t, uint32_t> apply_split_to_node(TreeBuilder& b, uint32_t node,
                                                  SplitCandidate&& c, double value) {
  // Features beyond the u32 range are rejected before the narrowing cast.
  if (c.feature > std::numeric_limits<uint32_t>::max()) {
    throw InternalError("tree builder: split feature " + std::to_string(c.feature) +
                        " beyond the u32 index range");
  }
  const uint32_t feature = static_cast<uint32_t>(c.feature);
  // A categorical-pair split writes its own fields: split bin 0, oblique and categorical flags
  // cleared, and the categorical mask emptied. The oblique pair, weights and threshold keep their
  // current values.
  if (c.is_cat_pair) {
    check_node(b, node);
    const auto [left, right] = append_children(b);
    b.split_features[node] = feature;
    b.split_bins[node] = 0;
    b.values[node] = value;
    b.left_children[node] = left;
    b.right_children[node] = right;
    b.missing_goes_left[node] = c.missing_goes_left;
    b.is_oblique_split[node] = false;
    b.is_cat_split[node] = false;
    b.cat_left_masks[node].clear();
    b.cat_pair_feat2[node] = c.feat2;
    // The bucket maps move out of the candidate, which is why apply_split_to_node takes it by
    // rvalue.
    b.cat_pair_bucket_map_a[node] = std::move(c.bucket_map_a);
    b.cat_pair_bucket_map_b[node] = std::move(c.bucket_map_b);
    b.cat_pair_cell_mask[node] = c.cell_mask;
    b.cat_pair_k_buckets[node] = c.k_buckets;
    return {left, right};
  }
  // The threshold bin is checked only on this path, because the categorical-pair branch always
  // stores bin 0.
  if (c.threshold_bin > std::numeric_limits<uint16_t>::max()) {
    throw InternalError("tree builder: threshold bin " + std::to_string(c.threshold_bin) +
                        " beyond the u16 range");
  }
  return set_node_split(b, node, feature, static_cast<uint16_t>(c.threshold_bin),
                        c.missing_goes_left, c.is_oblique, c.oblique_features, c.oblique_weights,
                        value, c.oblique_threshold, c.is_cat, std::move(c.cat_mask));
}

// All arrays move over unchanged, so node indices and child links stay valid in the tree.
DecisionTree tree_from_builder(TreeBuilder&& b) {
  DecisionTree t;
  t.split_features = std::move(b.split_features);
  t.split_bins = std::move(b.split_bins);
  t.values = std::move(b.values);
  t.left_children = std::move(b.left_children);
  t.right_children = std::move(b.right_children);
  t.missing_goes_left = std::move(b.missing_goes_left);
  t.is_oblique_split = std::move(b.is_oblique_split);
  t.is_cat_split = std::move(b.is_cat_split);
  t.cat_left_masks = std::move(b.cat_left_masks);
  t.oblique_features = std::move(b.oblique_features);
  t.oblique_weights = std::move(b.oblique_weights);
  t.oblique_thresholds = std::move(b.oblique_thresholds);
  t.cat_lookups = std::move(b.cat_lookups);
  t.ramp_k = 1;
  t.quad_n_interactions = 0;
  t.node_h_sum = std::move(b.node_h_sum);
  t.node_count = std::move(b.node_count);
  t.cat_pair_feat2 = std::move(b.cat_pair_feat2);
  t.cat_pair_bucket_map_a = std::move(b.cat_pair_bucket_map_a);
  t.cat_pair_bucket_map_b = std::move(b.cat_pair_bucket_map_b);
  t.cat_pair_cell_mask = std::move(b.cat_pair_cell_mask);
  t.cat_pair_k_buckets = std::move(b.cat_pair_k_buckets);
  // Moved-from vectors are in a valid but unspecified state. Resetting the builder leaves it
  // empty, with every array at length zero.
  b = TreeBuilder{};
  return t;
}

}  // namespace vellox
