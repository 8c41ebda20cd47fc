/*
 * Keeps fold-ordered boosting state: the constructor deals rows into folds once with a seeded
 * shuffle and copies the training margins, one per row. Each `add_tree` call then moves a row's
 * margin by a leaf value refit from the gradient and hessian totals of the other folds in that
 * row's leaf. `uses_fold_state` decides whether the state is built at all.
 */
#include "model/rounds/fold_state.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "tree/walk/walk_binned.h"
#include "util/parallel.h"
#include "util/rng.h"

namespace vellox {

namespace {
constexpr uint64_t kFoldSeedOffset = 77178;
// Folds are stored in one byte; a loaded record is not clamped again, so
// the count is capped here too.
constexpr uint64_t kMaxFolds = 256;
}  // namespace

// Example: 100 rows allow up to 25 folds; 26 fails.
bool uses_fold_state(const VelloxModel& m, uint64_t n_rows, bool out_of_bag) {
  const uint64_t k = m.fold_ordered;
  return k >= 2 && !out_of_bag && !(m.ncl_lambda > 0.0) && !(m.dart_rate > 0.0) &&
         k <= n_rows / 4;
}

FoldState::FoldState(uint64_t fold_ordered, uint64_t seed, std::span<const double> train_margins) {
  const uint64_t n = train_margins.size();
  // Example: fold_ordered 10 on 12 rows gives min(10, 6, 256) = 6 folds.
  folds = std::max<uint64_t>(std::min<uint64_t>({fold_ordered, n / 2, kMaxFolds}), 2);
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  Rng rng(seed + kFoldSeedOffset);
  if (n >= 2) rng.shuffle(std::span<uint32_t>(order));
  fold.resize(n);
  for (uint64_t i = 0; i < n; ++i) fold[order[i]] = static_cast<uint8_t>(i % folds);
  margins.assign(train_margins.begin(), train_margins.end());
}

void FoldState::add_tree(const DecisionTree& t, const BinnedData& bins,
                         std::span<const double> grad, std::span<const double> hess,
                         std::span<const uint32_t> leaf_of_row, double lambda, double w,
                         std::span<const double> leaf_ratio) {
  const size_t n = margins.size();
  const size_t nodes = t.n_nodes();
  // The cached leaves are used only when they cover every row; other rows are walked.
  const bool cached = leaf_of_row.size() == n;
  std::vector<uint32_t> leaf(n);
  parallel_chunks(n, size_t{1} << 14, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      leaf[i] = cached && leaf_of_row[i] != NO_FEATURE ? leaf_of_row[i]
                                                       : leaf_index_binned(t, bins, i);
    }
  });
  // Totals per leaf (slot l * (K + 1)) and per leaf and fold (slot
  // l * (K + 1) + 1 + k), summed in row order.
  const size_t stride = folds + 1;
  std::vector<double> g_sum(nodes * stride, 0.0), h_sum(nodes * stride, 0.0);
  // A single sequential pass in row order keeps the sums identical on any thread pool.
  for (size_t i = 0; i < n; ++i) {
    const size_t base = leaf[i] * stride;
    const size_t own = base + 1 + fold[i];
    g_sum[base] += grad[i];
    h_sum[base] += hess[i];
    g_sum[own] += grad[i];
    h_sum[own] += hess[i];
  }
  parallel_chunks(n, size_t{1} << 14, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const size_t base = leaf[i] * stride;
      const size_t own = base + 1 + fold[i];
      const double ratio = leaf_ratio.empty() ? 1.0 : leaf_ratio[leaf[i]];
      if (std::isnan(ratio)) {  // the leaf's rows take the tree's own value
        margins[i] += w * t.values[leaf[i]];
        continue;
      }
      // Hessian of the leaf outside the row's own fold; the row's own gradient never enters its
      // update.
      const double h_rest = h_sum[base] - h_sum[own];
      const double den = lambda + h_rest;
      if (!(h_rest > 1e-10) || !(den > 1e-10)) continue;
      double value = (g_sum[base] - g_sum[own]) / den;
      if (!leaf_ratio.empty()) value *= ratio;
      margins[i] -= w * value;
    }
  });
}

}  // namespace vellox
