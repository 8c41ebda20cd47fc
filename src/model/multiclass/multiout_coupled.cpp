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
  if (node < t.cat_pair_feat2.size() && t.cat_pair_feat2[node] != NO_FEATURE) {
    const int route = cat_pair_route_binned(t, node, bins, row);
    if (route == 1) return true;
    if (route == 0) return false;
    return t.missing_goes_left[node];
  }
  const uint16_t b = bins.bin_indices[static_cast<size_t>(f) * bins.n_rows + row];
  if (b == kMissingBin) return t.missing_goes_left[node];
  if (t.is_cat_split[node]) {
    const std::vector<uint64_t>& mask = t.cat_left_masks[node];
    const size_t word = b / 64;
    return word < mask.size() && ((mask[word] >> (b % 64)) & 1u) != 0;
  }
  return b <= t.split_bins[node];
}

}  // namespace

CoupledValues coupled_node_values(const VelloxModel& m, const DecisionTree& tree, const BinnedData& bins,
                                  std::span<const double> labels, std::span<const double> probs,
                                  double label_smooth, std::span<const uint32_t> rows, uint64_t K) {
  const size_t n_nodes = tree.values.size();
  CoupledValues out;
  out.values.assign(n_nodes * K, 0.0);
  out.counts.assign(n_nodes, 0);
  std::vector<double> G(n_nodes * K, 0.0), H(n_nodes * K * K, 0.0), t(K), pk(K);
  const bool weighted = m.class_weights.size() == K;
  for (const uint32_t r : rows) {
    const uint64_t y = class_index(labels[r]);
    const double w = weighted && y < K ? m.class_weights[y] : 1.0;
    for (uint64_t k = 0; k < K; ++k) {
      const double target = y == k ? 1.0 : 0.0;
      t[k] = label_smooth > 0.0 ? label_smooth / static_cast<double>(K) + (1.0 - label_smooth) * target : target;
      pk[k] = probs[static_cast<size_t>(r) * K + k];
    }
    uint32_t node = 0;
    while (node < n_nodes) {
      out.counts[node] += 1;
      double* Gi = &G[node * K];
      double* Hi = &H[node * K * K];
      for (uint64_t k = 0; k < K; ++k) Gi[k] += w * (pk[k] - t[k]);
      for (uint64_t k = 0; k < K; ++k) {
        for (uint64_t j = 0; j < K; ++j) {
          Hi[k * K + j] += j == k ? w * pk[k] * (1.0 - pk[k]) : w * (-pk[j] * pk[k]);
        }
      }
      if (tree.split_features[node] == NO_FEATURE) break;
      node = goes_left(tree, bins, node, r) ? tree.left_children[node] : tree.right_children[node];
    }
  }
  const double cap = m.newton_decrement_cap > 0.0 ? m.newton_decrement_cap : 1.0;
  const double lambda = m.lambda_reg;
  std::vector<double> A(K * K), rhs(K);
  for (size_t i = 0; i < n_nodes; ++i) {
    if (out.counts[i] == 0) continue;
    const double ridge =
        std::max(lambda + lambda / std::sqrt(static_cast<double>(std::max<uint32_t>(out.counts[i], 1))), 1e-6);
    std::copy(H.begin() + static_cast<std::ptrdiff_t>(i * K * K),
              H.begin() + static_cast<std::ptrdiff_t>((i + 1) * K * K), A.begin());
    for (uint64_t k = 0; k < K; ++k) A[k * K + k] += ridge;
    for (uint64_t k = 0; k < K; ++k) rhs[k] = -G[i * K + k];
    std::vector<double> x = solve_or_zeros(K, A, rhs);
    double mean = 0.0;
    for (uint64_t k = 0; k < K; ++k) mean += x[k];
    mean /= static_cast<double>(K);
    for (uint64_t k = 0; k < K; ++k) x[k] -= mean;
    double q = 0.0;
    for (uint64_t k = 0; k < K; ++k) q -= G[i * K + k] * x[k];
    if (std::isfinite(q) && q > cap * cap) {
      const double f = cap / std::sqrt(q);
      for (uint64_t k = 0; k < K; ++k) x[k] *= f;
    }
    std::copy(x.begin(), x.end(), out.values.begin() + static_cast<std::ptrdiff_t>(i * K));
  }
  return out;
}

}  // namespace vellox
