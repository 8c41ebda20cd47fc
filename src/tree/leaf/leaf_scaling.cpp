// Scaling, count shrinkage, hierarchical and confidence shrinkage of leaves.
#include "tree/leaf/leaf_scaling.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include "tree/walk/walk_binned.h"
#include "util/errors.h"

namespace vellox {

namespace {

// Example: a count of 10^7 with x = 1 gives w of about 0.9999999, which is treated as 1 and leaves
// the node unscaled.
constexpr double kKeepCountFactor = 0.999999;  // factors this close to 1 are not applied
constexpr double kMaxSupport = 12.0;           // cap of a deviation's support in shrink_subtree

// Hierarchical shrinkage of one node; returns (new value, factor f).
std::pair<double, double> shrink_node(const DecisionTree& t, size_t i, double p, double strength) {
  // A node without a count gets f = 0 and takes its parent's new value.
  const double n = i < t.node_count.size() ? static_cast<double>(t.node_count[i]) : 0.0;
  const double hs = i < t.node_h_sum.size() ? t.node_h_sum[i] : 0.0;
  const double H = hs > 0.0 ? hs : 0.0;  // NaN counts as 0
  const double d = t.values[i] - p;
  double f = 0.0;
  if (n > 0.0) {
    // Example: n = 20, H = 4, d = 1 and strength 10 give z = sqrt(5) = 2.236 and f = 20 / (20 + 10
    // / 3.236) = 0.866. A larger deviation or more support pulls f towards 1.
    const double z = std::sqrt(std::max(H, 0.25 * n) * d * d);
    f = n / (n + strength / (std::min(z, kMaxSupport) + 1.0));
  }
  return {p + f * d, f};
}

}  // namespace

// With with_lookup set, the node's table cells and default value are scaled along with its value
// and leaf terms.
void scale_node_outputs(DecisionTree& t, size_t node, double factor, bool with_lookup) {
  t.values[node] *= factor;
  for_each_leaf_term(t, node, [factor](double& v) { v *= factor; });
  if (!with_lookup || node >= t.cat_lookups.size() || !t.cat_lookups[node]) return;
  CatLookup& tab = *t.cat_lookups[node];
  for (double& v : tab.bin_values) v *= factor;
  tab.default_value *= factor;
}

void scale_tree(DecisionTree& t, double factor) {
  for (double& v : t.values) v *= factor;
  for (double& v : t.ramp_slopes) v *= factor;
  for (double& v : t.leaf_pair_slopes) v *= factor;
  for (double& v : t.quad_slopes) v *= factor;
  for (std::optional<CatLookup>& lookup : t.cat_lookups) {
    if (!lookup) continue;
    for (double& v : lookup->bin_values) v *= factor;
    lookup->default_value *= factor;
  }
}

double count_shrink_factor(uint32_t n, double x) {
  if (!(x > 0.0) || n == 0) return 1.0;
  const double c = static_cast<double>(n);
  const double w = c / (x + c);
  // Example: a leaf with 30 rows and x = 10 is scaled by 0.75.
  return w >= kKeepCountFactor ? 1.0 : w;
}

void shrink_leaves_by_count(DecisionTree& t, double x) {
  if (!(x > 0.0)) return;
  const size_t n = std::min(t.n_nodes(), t.node_count.size());
  for (size_t i = 0; i < n; ++i) {
    if (!t.is_leaf(i)) continue;
    const double w = count_shrink_factor(t.node_count[i], x);
    if (w != 1.0) scale_node_outputs(t, i, w, true);
  }
}

void shrink_subtree(DecisionTree& t, uint64_t node, double parent_value, double strength) {
  // Pending (node, its parent's new value); the right child is pushed under
  // the left one, so the visiting order is that of the recursive walk.
  std::vector<std::pair<uint64_t, double>> stack{{node, parent_value}};
  while (!stack.empty()) {
    const auto [i, p_in] = stack.back();
    stack.pop_back();
    if (i >= t.values.size()) continue;
    if (i >= t.split_features.size()) throw InternalError("shrink_subtree: node beyond the split features");
    const double v = t.values[i];
    double p = v, f = 1.0;
    // The root keeps its value with f = 1. Every other node is shrunk towards its parent's new
    // value, which the stack carries down.
    if (i != 0) {
      std::tie(p, f) = shrink_node(t, i, p_in, strength);
      t.values[i] = p;
    }
    if (!t.is_leaf(i)) {
      if (i >= t.left_children.size() || i >= t.right_children.size()) {
        throw InternalError("shrink_subtree: node beyond the child lists");
      }
      stack.emplace_back(t.right_children[i], p);
      stack.emplace_back(t.left_children[i], p);
      continue;
    }
    if (i < t.cat_lookups.size() && t.cat_lookups[i]) {
      CatLookup& tab = *t.cat_lookups[i];
      // Cells are shrunk around the leaf's old value v, so a cell equal to v moves exactly to the
      // new value p, and every other cell keeps f times its offset from it.
      for (double& b : tab.bin_values) b = p + f * (b - v);
      tab.default_value = p + f * (tab.default_value - v);
    }
    // Ramp and other leaf-term slopes are deviations from the leaf value, so they scale by the
    // same f.
    for_each_leaf_term(t, i, [f](double& s) { s *= f; });
  }
}

void confidence_shrink_leaves(DecisionTree& t, const BinnedData& data, std::span<const double> g,
                              std::span<const uint32_t> rows, double power) {
  if (!(power > 0.0)) return;
  const size_t n_nodes = t.n_nodes();
  std::vector<double> sum(n_nodes, 0.0), sum_sq(n_nodes, 0.0);
  std::vector<uint64_t> count(n_nodes, 0);
  for (const uint32_t r : rows) {
    if (r >= g.size()) throw InternalError("confidence shrinkage: row beyond the gradient list");
    const uint32_t leaf = leaf_index_binned(t, data, r);
    if (leaf >= n_nodes) throw InternalError("confidence shrinkage: leaf beyond the tree");
    sum[leaf] += g[r];
    sum_sq[leaf] += g[r] * g[r];
    ++count[leaf];
  }
  for (size_t i = 0; i < n_nodes; ++i) {
    if (count[i] < 2) continue;
    const double n = static_cast<double>(count[i]);
    const double m = sum[i] / n;
    const double var = std::max(sum_sq[i] / n - m * m, 0.0);
    const double D = m * m + var / n;
    // c is the signal share m^2 / (m^2 + var / n). Example: m = 1, var = 4 and n = 4 give D = 2
    // and c = 0.5; with power 2 the value is multiplied by 0.25. Nodes with fewer than 2 rows are
    // left unchanged.
    const double c = D > 1e-30 ? std::min(m * m / D, 1.0) : 1.0;
    t.values[i] *= std::pow(c, power);
  }
}

}  // namespace vellox
