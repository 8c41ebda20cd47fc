// Bottom-up merge of insignificant splits.
#include "model/post/split_merge.h"

#include <cmath>
#include <algorithm>
#include <limits>
#include <vector>

#include "util/numeric.h"

namespace vellox {
namespace {

constexpr double kTinyMass = 1e-12;

template <class V>
auto entry_or(const V& vec, uint64_t i, typename V::value_type fallback) {
  return i < vec.size() ? vec[i] : fallback;
}

// The pair of children of split n, when both lie after n inside the tree
// (every stored tree keeps children after their parent; a split whose
// children do not is kept as it is).
bool valid_children(const DecisionTree& t, uint64_t n, uint64_t& left, uint64_t& right) {
  const uint64_t n_nodes = t.n_nodes();
  left = entry_or(t.left_children, n, 0u);
  right = entry_or(t.right_children, n, 0u);
  return left < n_nodes && right < n_nodes && left > n && right > n;
}

// Merges split n, whose children are leaves, when they do not differ
// significantly; returns whether it merged.
bool try_merge(DecisionTree& t, uint64_t n, uint64_t left, uint64_t right, double lambda,
               double threshold) {
  if (right >= t.node_h_sum.size()) return false;
  const double h_left = max_nan_to_bound(entry_or(t.node_h_sum, left, 0.0), 0.0);
  const double h_right = max_nan_to_bound(t.node_h_sum[right], 0.0);
  if (h_left <= 0.0 || h_right <= 0.0) return false;
  const double v_left = entry_or(t.values, left, 0.0);
  const double v_right = entry_or(t.values, right, 0.0);
  if (!std::isfinite(v_left) || !std::isfinite(v_right)) return false;
  const double diff = v_left - v_right;
  const double variance =
      std::max(1.0 / (lambda + h_left) + 1.0 / (lambda + h_right), kTinyMass);
  const double statistic = diff * diff / variance;
  if (!(std::isfinite(statistic) && statistic <= threshold)) return false;

  const double mass = std::max(h_left + h_right, kTinyMass);
  if (n < t.values.size()) t.values[n] = (h_left * v_left + h_right * v_right) / mass;
  t.split_features[n] = NO_FEATURE;
  if (n < t.left_children.size()) t.left_children[n] = 0;
  if (n < t.right_children.size()) t.right_children[n] = 0;
  if (n < t.is_cat_split.size()) t.is_cat_split[n] = false;
  if (n < t.is_oblique_split.size()) t.is_oblique_split[n] = false;
  if (n < t.cat_lookups.size()) t.cat_lookups[n].reset();
  if (n < t.node_h_sum.size()) t.node_h_sum[n] = mass;
  if (n < t.node_count.size()) {
    const uint64_t count = uint64_t{entry_or(t.node_count, left, 0u)} +
                           uint64_t{entry_or(t.node_count, right, 0u)};
    t.node_count[n] = static_cast<uint32_t>(
        std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
  }
  const uint64_t k = t.ramp_k;
  for (uint64_t i = 0; i < k; ++i) {
    const uint64_t j = n * k + i;
    if (j >= t.ramp_slopes.size()) break;
    t.ramp_slopes[j] = 0.0;
  }
  return true;
}

}  // namespace

// Post-order without recursion (a leaf-wise tree may be thousands of levels
// deep): children lie after their parent, so visiting the nodes under `node`
// in decreasing index order settles both children of a split before the
// split itself, exactly as a recursion into left then right would.
bool merge_insignificant_splits(DecisionTree& tree, uint64_t node, double lambda,
                                double threshold) {
  const uint64_t n_nodes = tree.n_nodes();
  if (node >= n_nodes || tree.split_features[node] == NO_FEATURE) return true;
  // reached: the node hangs below `node` through splits with valid children.
  // leaf: the node is a leaf once its subtree is settled.
  std::vector<uint8_t> reached(n_nodes, 0), leaf(n_nodes, 0);
  reached[node] = 1;
  for (uint64_t n = node; n < n_nodes; ++n) {
    uint64_t left = 0, right = 0;
    if (!reached[n] || tree.split_features[n] == NO_FEATURE) continue;
    if (!valid_children(tree, n, left, right)) continue;
    reached[left] = 1;
    reached[right] = 1;
  }
  for (uint64_t n = n_nodes; n-- > node;) {
    if (!reached[n]) continue;
    if (tree.split_features[n] == NO_FEATURE) {
      leaf[n] = 1;
      continue;
    }
    uint64_t left = 0, right = 0;
    if (!valid_children(tree, n, left, right) || !leaf[left] || !leaf[right]) continue;
    leaf[n] = try_merge(tree, n, left, right, lambda, threshold) ? 1 : 0;
  }
  return leaf[node] != 0;
}

double merge_threshold(double split_pessimism, double gamma) {
  const double g = std::isnan(gamma) ? 0.0 : std::max(gamma, 0.0);
  return std::min(0.75 + 4.0 * split_pessimism + g, kMaxMergeThreshold);
}

double merge_lambda(double lambda_reg) { return max_nan_to_bound(lambda_reg, 1e-12); }

}  // namespace vellox
