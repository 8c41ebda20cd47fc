/*
 * For each previous tree in turn, finds every training row's leaf, averages the current gradients
 * per leaf and subtracts a share of that mean from each row. Later trees therefore see gradients
 * that earlier trees have already adjusted.
 */
#include "model/rounds/orthogonalise.h"

#include <vector>

#include "tree/walk/walk_binned.h"
#include "util/parallel.h"

namespace vellox {

void orthogonalise_gradients(double alpha, std::span<const DecisionTree> previous,
                             const BinnedData& bins, std::span<double> grad) {
  const size_t k = previous.size();
  if (!(alpha > 0.0) || k == 0) return;
  // Skipped single-node trees still count in k. For example, alpha 0.5 with 2 trees gives a step
  // of 0.25, so a leaf whose mean gradient is 4 takes 1 off each of its rows.
  const double step = alpha / static_cast<double>(k);
  const size_t n = grad.size();
  std::vector<uint32_t> leaf(n);
  for (const DecisionTree& t : previous) {
    if (t.split_features.size() <= 1) continue;
    parallel_chunks(n, size_t{1} << 14, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) leaf[i] = leaf_index_binned(t, bins, i);
    });
    const size_t nodes = t.split_features.size();
    // Leaf indices are node indices, so the per-leaf accumulators are sized by the node count. The
    // sums run sequentially so their order is fixed.
    std::vector<double> sum(nodes, 0.0);
    std::vector<uint64_t> count(nodes, 0);
    for (size_t i = 0; i < n; ++i) {
      sum[leaf[i]] += grad[i];
      ++count[leaf[i]];
    }
    for (size_t l = 0; l < nodes; ++l) {
      if (count[l] > 0) sum[l] /= static_cast<double>(count[l]);
    }
    for (size_t i = 0; i < n; ++i) grad[i] -= step * sum[leaf[i]];
  }
}

}  // namespace vellox
