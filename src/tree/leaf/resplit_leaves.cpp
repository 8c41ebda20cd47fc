// Leaf re-split of a finished tree (see resplit_leaves.h).
#include "tree/leaf/resplit_leaves.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "tree/grow/grow_common.h"
#include "tree/split/histogram.h"
#include "tree/split/split_search.h"
#include "tree/walk/routing.h"
#include "util/errors.h"

namespace vellox {

namespace {

// This is the lowest minimum child hessian used. A zero, negative or NaN min_child_weight is
// raised to it.
constexpr double kMinHessFloor = 1e-10;

// Appends a node with the defaults of a new leaf. Per-node lists shorter
// than the tree are first padded, so the new node's entries line up.
uint32_t append_leaf(DecisionTree& t) {
  // The new node's index is the old node count. Oblique feature and weight lists hold two entries
  // per node.
  const size_t n = t.n_nodes();
  t.split_features.push_back(NO_FEATURE);
  t.split_bins.resize(n + 1, 0);
  t.values.resize(n + 1, 0.0);
  t.left_children.resize(n + 1, 0);
  t.right_children.resize(n + 1, 0);
  t.missing_goes_left.resize(n + 1, true);
  t.is_oblique_split.resize(n + 1, false);
  t.is_cat_split.resize(n + 1, false);
  t.cat_left_masks.resize(n + 1);
  t.oblique_features.resize(2 * (n + 1), NO_FEATURE);
  t.oblique_weights.resize(2 * (n + 1), 0.0f);
  t.oblique_thresholds.resize(n + 1, 0.0f);
  t.cat_lookups.resize(n + 1);
  t.node_h_sum.resize(n + 1, 0.0);
  t.node_count.resize(n + 1, 0);
  t.cat_pair_feat2.resize(n + 1, NO_FEATURE);
  t.cat_pair_bucket_map_a.resize(n + 1);
  t.cat_pair_bucket_map_b.resize(n + 1);
  t.cat_pair_cell_mask.resize(n + 1, 0);
  t.cat_pair_k_buckets.resize(n + 1, 0);
  return static_cast<uint32_t>(n);
}

bool goes_left(const SplitCandidate& c, const BinnedData& data, uint32_t r) {
  // Routing follows the candidate's rule: missing bins go by its flag, numeric bins at or below
  // the threshold go left, and categorical bins go by their mask bit.
  if (c.is_oblique) return split_goes_left(c, data, r);
  const uint16_t b = data.bin_indices[c.feature * data.n_rows + r];
  if (b == MISSING_BIN) return c.missing_goes_left;
  if (!c.is_cat) return b <= c.threshold_bin;
  // Bin b's bit is bit b % 64 of word b / 64, so bin 70 reads bit 6 of word 1. Bins past the mask
  // go right.
  return b / 64 < c.cat_mask.size() && ((c.cat_mask[b / 64] >> (b % 64)) & 1u) != 0;
}

double damped_value(double G, double H, double n, double lambda) {
  // Example: G -6, H 4, n 4 and lambda 2 give 6 / (2 + 4 + 1) = 0.857. n is floored at 1 before
  // the square root.
  return -G / (lambda + H + lambda / std::sqrt(std::max(n, 1.0)));
}

// Writes c into node i with children (left, left + 1); clears the node's
// table and categorical-pair fields.
void write_split(DecisionTree& t, size_t i, uint32_t left, SplitCandidate& c) {
  // The children are consecutive nodes, left and left + 1.
  t.cat_lookups[i].reset();
  t.split_features[i] = static_cast<uint32_t>(c.feature);
  t.split_bins[i] = static_cast<uint16_t>(c.threshold_bin);
  t.missing_goes_left[i] = c.missing_goes_left;
  t.is_oblique_split[i] = c.is_oblique;
  t.is_cat_split[i] = c.is_cat;
  t.left_children[i] = left;
  t.right_children[i] = left + 1;
  t.cat_pair_feat2[i] = NO_FEATURE;
  t.cat_pair_bucket_map_a[i].clear();
  t.cat_pair_bucket_map_b[i].clear();
  t.cat_pair_cell_mask[i] = 0;
  t.cat_pair_k_buckets[i] = 0;
  t.oblique_features[2 * i] = c.oblique_features[0];
  t.oblique_features[2 * i + 1] = c.oblique_features[1];
  t.oblique_weights[2 * i] = c.oblique_weights[0];
  t.oblique_weights[2 * i + 1] = c.oblique_weights[1];
  t.oblique_thresholds[i] = c.oblique_threshold;
  t.cat_left_masks[i] = std::move(c.cat_mask);
}

}  // namespace

uint64_t resplit_leaves(DecisionTree& tree, const BinnedData& data, std::span<const double> g,
                        std::span<const double> h, const std::vector<std::vector<uint32_t>>& leaf_rows,
                        double lambda, double min_child_weight, double cat_smooth) {
  std::vector<size_t> leaves;
  // Leaves are listed before any split, so the nodes appended below are not re-split in this call.
  // Nodes beyond leaf_rows are ignored.
  for (size_t i = 0; i < std::min(tree.n_nodes(), leaf_rows.size()); ++i) {
    if (tree.is_leaf(i) && leaf_rows[i].size() >= 2) leaves.push_back(i);
  }
  if (leaves.empty()) return 0;
  const uint64_t max_bins = max_bin_count(data);
  // Scratch buffers sized for the widest feature are reused by every search, and every feature is
  // offered to it.
  std::vector<double> grad_scratch(max_bins), hess_scratch(max_bins);
  std::vector<uint64_t> features(data.n_features);
  std::iota(features.begin(), features.end(), uint64_t{0});
  const double mcw = min_child_weight > kMinHessFloor ? min_child_weight : kMinHessFloor;  // NaN -> floor
  SplitScanParams params;
  params.lambda = lambda;
  params.min_child_weight = mcw;
  params.cat_smooth = cat_smooth;
  uint64_t n_split = 0;
  for (const size_t i : leaves) {
    const std::vector<uint32_t>& rows = leaf_rows[i];
    for (const uint32_t r : rows) {
      if (r >= g.size() || r >= h.size()) throw InternalError("resplit_leaves: row beyond the gradient list");
    }
    const GradHessSum node = sum_grad_hess(g, h, rows);
    // A leaf too light to meet the minimum child hessian is not searched.
    if (node.hess < mcw) continue;
    SplitCandidate c = find_best_split(data, NodeRows{g, h, rows}, node, params, features, {}, grad_scratch,
                                       hess_scratch);
    // Only a finite, strictly positive gain splits. NaN or infinite gains leave the leaf alone.
    if (!(std::isfinite(c.gain) && c.gain > 0.0)) continue;
    // The two appends make left and left + 1 the children, matching write_split.
    const uint32_t left = append_leaf(tree);
    append_leaf(tree);
    GradHessSum sums[2];
    uint32_t counts[2] = {0, 0};
    // Child sums and counts are recomputed by routing each row, not taken from the candidate.
    for (const uint32_t r : rows) {
      const int side = goes_left(c, data, r) ? 0 : 1;
      sums[side].grad += g[r];
      sums[side].hess += h[r];
      ++counts[side];
    }
    // The split is written only after routing, because write_split moves out the candidate's mask
    // that goes_left reads.
    write_split(tree, i, left, c);
    tree.node_h_sum[i] = node.hess;
    // The parent keeps its value. Only the new children get damped values, and the ramp, pair and
    // quad lists are not extended for them.
    tree.node_count[i] = static_cast<uint32_t>(rows.size());
    for (int side = 0; side < 2; ++side) {
      const size_t child = left + side;
      tree.node_h_sum[child] = sums[side].hess;
      tree.node_count[child] = counts[side];
      tree.values[child] = damped_value(sums[side].grad, sums[side].hess, counts[side], lambda);
    }
    ++n_split;
  }
  // Each split adds two nodes, so the tree grows by twice this count.
  return n_split;
}

}  // namespace vellox
