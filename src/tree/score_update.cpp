/*
 * Adds one tree's scaled outputs to per-row scores, walking binned data or bin arrays, reusing
 * cached leaf indices, or computing leave-one-out leaf values. for_rows cuts the rows into chunks
 * for the worker pool. Each parallel row writes only its own score, so the result does not depend
 * on chunking. mark_score_splits rewrites numeric splits on one feature into score-feature splits
 * with thresholds taken from a table.
 */
#include "tree/score_update.h"

#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "tree/routing.h"
#include "tree/walk_binned.h"
#include "tree/walk_binned_impl.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// Rows in order on the calling thread below `sequential_below`; otherwise
// consecutive chunks of max(n / T, min_chunk) rows, T the current pool's
// thread count. Every row's result is the same either way.
template <class F>
void for_rows(size_t n, size_t sequential_below, size_t min_chunk, F&& f) {
  if (n < sequential_below) {
    f(size_t{0}, n);
    return;
  }
  // Example: 100000 rows on 8 threads gives chunks of 12500; 5000 rows gives 625, raised to
  // min_chunk.
  const size_t threads =
      static_cast<size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  parallel_chunks(n, std::max(n / threads, min_chunk), f);
}

constexpr size_t kSequentialBelow = 4096;
constexpr size_t kMinChunk = 1024;
// These larger limits are used by the cached-leaf path, where a row with a cached leaf skips the
// walk.
constexpr size_t kCachedSequentialBelow = 8192;
constexpr size_t kCachedMinChunk = 2048;

}  // namespace

void predict_binned_parallel(const DecisionTree& t, const BinnedData& d, std::span<double> scores,
                             double factor) {
  // Without leaf extras the output is the leaf value alone, so finding the leaf index is enough.
  const bool plain = !walk_detail::has_leaf_extras(t);
  for_rows(scores.size(), kSequentialBelow, kMinChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const double out = plain ? node_field(t.values, leaf_index_binned(t, d, i), "values")
                               : predict_value_binned(t, d, i);
      scores[i] += factor * out;
    }
  });
}

void predict_bins_parallel(const DecisionTree& t, std::span<const uint16_t> bins, uint64_t stride,
                           std::span<double> scores, std::span<const uint16_t> keys,
                           double factor) {
  for_rows(scores.size(), kSequentialBelow, kMinChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      scores[i] += factor * predict_value_bins(t, bins, stride, i, keys);
    }
  });
}

void predict_bins_scored_parallel(const DecisionTree& t, std::span<const uint16_t> bins,
                                  uint64_t stride, std::span<double> scores,
                                  std::span<const uint16_t> keys, double factor) {
  for_rows(scores.size(), kSequentialBelow, kMinChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      // The row's current score is read as an input before this row's addition is made.
      scores[i] += factor * predict_value_bins_scored(t, bins, stride, i, keys, scores[i]);
    }
  });
}

void predict_by_leaf_index_parallel(const DecisionTree& t, const BinnedData& d,
                                    std::span<const uint32_t> leaf_cache,
                                    std::span<double> scores, double factor) {
  // A cached index yields only the leaf value, so trees with leaf extras and caches of the wrong
  // length take the full walk.
  if (walk_detail::has_leaf_extras(t) || leaf_cache.size() != scores.size()) {
    predict_binned_parallel(t, d, scores, factor);
    return;
  }
  const size_t n_nodes = t.split_features.size();
  for_rows(scores.size(), kCachedSequentialBelow, kCachedMinChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      uint32_t leaf = leaf_cache[i];
      // NO_FEATURE marks a row without a cached leaf.
      if (leaf == NO_FEATURE) leaf = leaf_index_binned(t, d, i);
      if (leaf >= n_nodes) {
        throw InternalError("cached leaf " + std::to_string(leaf) + " of row " +
                            std::to_string(i) + " beyond the tree's " + std::to_string(n_nodes) +
                            " nodes");
      }
      scores[i] += factor * node_field(t.values, leaf, "values");
    }
  });
}

void leave_one_out_outputs(const DecisionTree& t, const BinnedData& d, std::span<double> scores,
                           std::span<const double> grad, std::span<const double> hess,
                           double factor, double lambda, double shrink,
                           std::span<const uint32_t> subset) {
  const size_t n = scores.size();
  const size_t n_nodes = t.split_features.size();
  // Gradient, hessian and row counts summed per leaf over the subset only; a row listed twice is
  // counted twice.
  std::vector<double> g_sum(n_nodes, 0.0), h_sum(n_nodes, 0.0);
  std::vector<uint32_t> count(n_nodes, 0);
  std::vector<bool> in_subset(n, false);
  for (const uint32_t r : subset) {
    // Every subset row is range-checked before it is used as an index.
    if (r >= n || r >= grad.size() || r >= hess.size()) {
      throw InternalError("leave-one-out: subset row " + std::to_string(r) +
                          " beyond the score, gradient or hessian vector");
    }
    const uint32_t g = leaf_index_binned(t, d, r);
    in_subset[r] = true;
    g_sum[g] += grad[r];
    h_sum[g] += hess[r];
    count[g] += 1;
  }
  const bool plain = !walk_detail::has_leaf_extras(t);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t g = leaf_index_binned(t, d, i);
    const double leaf_value = node_field(t.values, g, "values");
    double h = leaf_value;
    // At least one other subset row must share the leaf. Example: rows with grads 1, 2, 3 and
    // hessians 1, lambda 1: for the first row m = 1 + 2 = 3 and h = -5/3; with shrink 1, k = 2
    // scales it by 2/3 to -10/9.
    if (in_subset[i] && count[g] >= 2) {
      const double m = lambda + (h_sum[g] - hess[i]);
      // A denominator near zero keeps the stored leaf value.
      if (m > 1e-10) {
        h = -(g_sum[g] - grad[i]) / m;
        if (shrink > 0.0) {
          const double k = static_cast<double>(count[g] - 1);
          h = (k / (shrink + k)) * h;
        }
      }
    }
    // For trees with leaf extras, the lookup answer minus the leaf value (so h stands in for the
    // value) or the leaf's additive terms.
    double extra = 0.0;
    if (!plain) {
      if (g < t.cat_lookups.size() && t.cat_lookups[g]) {
        extra = lookup_answer_bins(*t.cat_lookups[g], d.bin_indices, d.cll_hash_bins, d.n_rows, i) -
                leaf_value;
      } else {
        extra = leaf_additive_terms(t, g, d.bin_indices, d.n_rows, i);
      }
    }
    scores[i] += factor * (h + extra);
  }
}

// Returns whether any node was changed; oblique, categorical and category-pair nodes, and bins
// beyond the table, are left alone.
bool mark_score_splits(DecisionTree& t, uint32_t feature, std::span<const double> table) {
  bool changed = false;
  for (size_t v = 0; v < t.split_features.size(); ++v) {
    if (t.split_features[v] != feature) continue;
    if (node_flag(t.is_oblique_split, v) || node_flag(t.is_cat_split, v) ||
        is_cat_pair_node(t, v)) {
      continue;
    }
    const uint16_t bin = node_field(t.split_bins, v, "split_bins");
    if (bin >= table.size()) continue;
    // The result is discarded; the call is made only for index v before the write below.
    node_field(t.oblique_thresholds, v, "oblique_thresholds");
    t.split_features[v] = SCORE_FEATURE;
    t.oblique_thresholds[v] = static_cast<float>(table[bin]);
    changed = true;
  }
  return changed;
}

}  // namespace vellox
