/*
 * Computes one K-vector per tree node. Each listed row is walked from the root to its leaf, and
 * its weighted softmax gradient and full K x K Hessian are added to every node it passes; each
 * reached node's sums are then solved as a ridged Newton system. goes_left makes each routing
 * decision from binned values, add_softmax_row accumulates the sums, and coupled_step turns one
 * node's sums into a centred step whose length is capped. Nodes that no row reaches keep zero
 * values and zero counts.
 */
#include "model/multiclass/multiout_coupled.h"

#include <algorithm>
#include <cmath>

#include "model/multiclass/multiclass_gradients.h"
#include "tree/walk/routing.h"
#include "util/dense_solve.h"

namespace vellox {

namespace {

constexpr uint16_t kMissingBin = 0xFFFF;

bool goes_left(const DecisionTree& t, const BinnedData& bins, uint32_t node, uint64_t row) {
  const uint32_t f = t.split_features[node];
  // A node with a second categorical feature routes on the pair: route 1 goes left, 0 goes right,
  // and any other value takes the missing direction.
  if (node < t.cat_pair_feat2.size() && t.cat_pair_feat2[node] != NO_FEATURE) {
    const int route = cat_pair_route_binned(t, node, bins, row);
    if (route == 1) return true;
    if (route == 0) return false;
    return t.missing_goes_left[node];
  }
  // bin_indices is feature-major, so feature f's column starts at f * n_rows.
  const uint16_t b = bins.bin_indices[static_cast<size_t>(f) * bins.n_rows + row];
  if (b == kMissingBin) return t.missing_goes_left[node];
  if (t.is_cat_split[node]) {
    const std::vector<uint64_t>& mask = t.cat_left_masks[node];
    // Bin b is tested at bit b % 64 of word b / 64 of the left mask, so b = 70 reads bit 6 of word
    // 1; a bin past the mask's words goes right.
    const size_t word = b / 64;
    return word < mask.size() && ((mask[word] >> (b % 64)) & 1u) != 0;
  }
  return b <= t.split_bins[node];
}

}  // namespace

void smoothed_targets(uint64_t y, uint64_t K, double label_smooth, std::span<double> t) {
  for (uint64_t k = 0; k < K; ++k) {
    const double target = y == k ? 1.0 : 0.0;
    // With K = 4 and label_smooth = 0.1, the true class gets 0.025 + 0.9 = 0.925 and each other
    // class gets 0.025, so the targets still sum to 1.
    t[k] = label_smooth > 0.0 ? label_smooth / static_cast<double>(K) + (1.0 - label_smooth) * target : target;
  }
}

double add_softmax_row(uint64_t K, double w, std::span<const double> p, std::span<const double> t,
                       std::span<double> G, std::span<double> H) {
  double diag = 0.0;
  for (uint64_t k = 0; k < K; ++k) G[k] += w * (p[k] - t[k]);
  for (uint64_t k = 0; k < K; ++k) {
    for (uint64_t j = 0; j < K; ++j) {
      if (j == k) {
        // Diagonal term w p_k (1 - p_k); its running sum is returned and is used by
        // fit_joint_lookup_leaves as a cell's weight.
        const double d = w * p[k] * (1.0 - p[k]);
        H[k * K + k] += d;
        diag += d;
      } else {
        H[k * K + j] += w * (-p[j] * p[k]);
      }
    }
  }
  return diag;
}

std::vector<double> coupled_step(uint64_t K, std::vector<double> H, std::span<const double> G, double ridge,
                                 double cap) {
  std::vector<double> rhs(K);
  for (uint64_t k = 0; k < K; ++k) {
    // When p sums to one, every row of the summed Hessian sums to zero, so the system is singular
    // along the all-ones direction unless the ridge is added.
    H[k * K + k] += ridge;
    rhs[k] = -G[k];
  }
  std::vector<double> x = solve_or_zeros(K, H, rhs);
  double mean = 0.0;
  for (uint64_t k = 0; k < K; ++k) mean += x[k];
  mean /= static_cast<double>(K);
  // Subtracting the mean removes the all-ones component. Adding one constant to every class margin
  // leaves softmax probabilities unchanged, so that component does nothing.
  for (uint64_t k = 0; k < K; ++k) x[k] -= mean;
  double q = 0.0;
  for (uint64_t k = 0; k < K; ++k) q -= G[k] * x[k];
  // For example, q = 16 with cap 1 scales x by 0.25. A non-finite q, or q no larger than cap
  // squared, leaves x as solved.
  if (std::isfinite(q) && q > cap * cap) {
    const double f = cap / std::sqrt(q);
    for (uint64_t k = 0; k < K; ++k) x[k] *= f;
  }
  return x;
}

CoupledValues coupled_node_values(const VelloxModel& m, const DecisionTree& tree, const BinnedData& bins,
                                  std::span<const double> labels, std::span<const double> probs,
                                  double label_smooth, std::span<const uint32_t> rows, uint64_t K,
                                  std::optional<std::span<const double>> sample_weight) {
  const size_t n_nodes = tree.values.size();
  CoupledValues out;
  out.values.assign(n_nodes * K, 0.0);
  out.counts.assign(n_nodes, 0);
  std::vector<double> G(n_nodes * K, 0.0), H(n_nodes * K * K, 0.0), t(K), pk(K);
  const ClassGradientSettings weights{K, 0.0, m.class_weights, sample_weight};
  for (const uint32_t r : rows) {
    const uint64_t y = class_index(labels[r]);
    const double w = class_row_weight(weights, y, r);
    smoothed_targets(y, K, label_smooth, t);
    for (uint64_t k = 0; k < K; ++k) pk[k] = probs[static_cast<size_t>(r) * K + k];
    uint32_t node = 0;
    // The node < n_nodes guard stops the walk if a child index falls outside the tree.
    while (node < n_nodes) {
      out.counts[node] += 1;
      add_softmax_row(K, w, pk, t, std::span<double>(G).subspan(node * K, K),
                      std::span<double>(H).subspan(node * K * K, K * K));
      // The leaf is detected only after its statistics are added, so the leaf receives every row,
      // and so does each internal node on the path.
      if (tree.split_features[node] == NO_FEATURE) break;
      node = goes_left(tree, bins, node, r) ? tree.left_children[node] : tree.right_children[node];
    }
  }
  // A non-positive cap falls back to 1.
  const double cap = m.newton_decrement_cap > 0.0 ? m.newton_decrement_cap : 1.0;
  const double lambda = m.lambda_reg;
  for (size_t i = 0; i < n_nodes; ++i) {
    if (out.counts[i] == 0) continue;
    // ridge = lambda (1 + 1 / sqrt(count)), floored at 1e-6. For example, lambda 1 with 4 rows
    // gives 1.5, and lambda 0 gives 1e-6.
    const double ridge =
        std::max(lambda + lambda / std::sqrt(static_cast<double>(std::max<uint32_t>(out.counts[i], 1))), 1e-6);
    // coupled_step adds the ridge into its H argument, so a copy of the node's slice is passed.
    const std::vector<double> x =
        coupled_step(K, std::vector<double>(H.begin() + static_cast<std::ptrdiff_t>(i * K * K),
                                            H.begin() + static_cast<std::ptrdiff_t>((i + 1) * K * K)),
                     std::span<const double>(G).subspan(i * K, K), ridge, cap);
    std::copy(x.begin(), x.end(), out.values.begin() + static_cast<std::ptrdiff_t>(i * K));
  }
  return out;
}

}  // namespace vellox
