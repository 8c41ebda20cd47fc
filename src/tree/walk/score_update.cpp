#include "tree/walk/score_update.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "tree/plain_tree.h"
#include "tree/walk/routing.h"
#include "tree/walk/walk_binned.h"
#include "tree/walk/walk_binned_impl.h"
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
  const size_t threads =
      static_cast<size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  parallel_chunks(n, std::max(n / threads, min_chunk), f);
}

constexpr size_t kSequentialBelow = 4096;
constexpr size_t kMinChunk = 1024;
constexpr size_t kCachedSequentialBelow = 8192;
constexpr size_t kCachedMinChunk = 2048;
// Fixed chunk of the flat-copy walks and of the leave-one-out passes.
constexpr size_t kPlainChunk = 4096;

// The flat copy reads column f of rows below n_rows with no checks, so the
// matrix must hold them all.
void check_bins(std::span<const uint16_t> bins, uint64_t stride, size_t n_rows,
                uint64_t n_columns) {
  if (n_rows > stride || bins.size() < n_columns * stride) {
    throw InternalError("score update: bin matrix smaller than its rows and columns");
  }
}

// Calls out(i, payload) for rows 0 .. n - 1 of a feature-major matrix of
// n_columns columns (feature f of row r at bins[f * stride + r]), payload that
// of the leaf the row reaches in the flat copy (made for n_columns columns);
// eight rows per group, fixed chunks.
template <class Out>
void walk_plain_rows(const PlainTree& p, std::span<const uint16_t> bins, uint64_t stride,
                     uint64_t n_columns, size_t n, Out&& out) {
  check_bins(bins, stride, n, n_columns);
  const uint16_t* b = bins.data();
  parallel_chunks(n, kPlainChunk, [&](size_t begin, size_t end) {
    double payload[kPlainGroup];
    for (size_t r = begin; r < end; r += kPlainGroup) {
      const size_t k = std::min(kPlainGroup, end - r);
      plain_walk_group(p, k, payload, [&](size_t j, uint32_t f) { return b[f * stride + r + j]; });
      for (size_t j = 0; j < k; ++j) out(r + j, payload[j]);
    }
  });
}

}  // namespace

void predict_binned_parallel(const DecisionTree& t, const BinnedData& d, std::span<double> scores,
                             double factor) {
  const PlainTree p = compile_plain_tree(t, d.n_features);
  if (!p.empty()) {
    walk_plain_rows(p, d.bin_indices, d.n_rows, d.n_features, scores.size(),
                    [&](size_t i, double v) { scores[i] += factor * v; });
    return;
  }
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
  const uint64_t n_columns = stride == 0 ? 0 : bins.size() / stride;
  const PlainTree p = compile_plain_tree(t, n_columns);
  if (!p.empty()) {
    walk_plain_rows(p, bins, stride, n_columns, scores.size(),
                    [&](size_t i, double v) { scores[i] += factor * v; });
    return;
  }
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
      scores[i] += factor * predict_value_bins_scored(t, bins, stride, i, keys, scores[i]);
    }
  });
}

namespace {

// Whether a leaf cache knows at least half its rows. One that knows fewer (a
// tree grown on a sample) saves less than the lockstep flat walk of every
// row gains; both give the same leaves.
bool mostly_known(std::span<const uint32_t> leaf_cache) {
  const size_t known = ordered_reduce(
      leaf_cache.size(), size_t{1} << 16, size_t{0},
      [&](size_t b, size_t e) {
        size_t k = 0;
        for (size_t i = b; i < e; ++i) k += leaf_cache[i] != NO_FEATURE;
        return k;
      },
      [](size_t a, size_t b) { return a + b; });
  return known >= leaf_cache.size() - leaf_cache.size() / 2;
}

}  // namespace

void predict_by_leaf_index_parallel(const DecisionTree& t, const BinnedData& d,
                                    std::span<const uint32_t> leaf_cache,
                                    std::span<double> scores, double factor) {
  if (leaf_cache.size() != scores.size()) {
    predict_binned_parallel(t, d, scores, factor);
    return;
  }
  if (!mostly_known(leaf_cache)) {
    predict_binned_parallel(t, d, scores, factor);
    return;
  }
  const size_t n_nodes = t.split_features.size();
  const bool extras = walk_detail::has_leaf_extras(t);
  for_rows(scores.size(), kCachedSequentialBelow, kCachedMinChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      uint32_t leaf = leaf_cache[i];
      if (leaf == NO_FEATURE) leaf = leaf_index_binned(t, d, i);
      if (leaf >= n_nodes) {
        throw InternalError("cached leaf " + std::to_string(leaf) + " of row " +
                            std::to_string(i) + " beyond the tree's " + std::to_string(n_nodes) +
                            " nodes");
      }
      // With leaf terms or tables, the leaf's output as predict_value_binned
      // computes it, so the bits match the walk.
      const double out =
          extras ? walk_detail::leaf_output(t, leaf, feature_major_row(d.bin_indices, d.n_rows, i),
                                            FeatureMajorRow{d.cll_hash_bins, d.n_rows, i})
                 : node_field(t.values, leaf, "values");
      scores[i] += factor * out;
    }
  });
}

namespace {

// Per-leaf sums of grad and hess (and counts) over the subset, each leaf's
// rows added in subset order, and member[r] = 1 for every subset row. Large
// subsets are first bucketed by leaf with a stable counting sort over fixed
// chunks, then each leaf's bucket is summed as its own task: the same
// additions in the same order as one pass over the subset.
void leaf_sums_in_subset_order(std::span<const uint32_t> subset, const uint32_t* leaf, const double* grad,
                               const double* hess, size_t n_nodes, double* gs, double* hs, uint32_t* cs,
                               uint8_t* member) {
  constexpr size_t kChunk = 16384;
  constexpr size_t kMaxBucketedNodes = 4096;
  const size_t m = subset.size();
  const uint32_t* rows = subset.data();
  // The bucketing pays only when the leaves can be summed side by side.
  const bool alone = oneapi::tbb::this_task_arena::max_concurrency() <= 1;
  if (alone || m < 4 * kChunk || n_nodes > kMaxBucketedNodes) {
    for (size_t i = 0; i < m; ++i) {
      const uint32_t r = rows[i];
      const uint32_t g = leaf[r];
      member[r] = 1;
      gs[g] += grad[r];
      hs[g] += hess[r];
      cs[g] += 1;
    }
    return;
  }
  const size_t chunks = chunk_count(m, kChunk);
  // at[c * n_nodes + g]: rows of leaf g in chunk c, then where they go.
  std::vector<size_t> at(chunks * n_nodes, 0);
  parallel_chunks(m, kChunk, [&](size_t b, size_t e) {
    size_t* c = at.data() + (b / kChunk) * n_nodes;
    for (size_t i = b; i < e; ++i) ++c[leaf[rows[i]]];
  });
  std::vector<size_t> start(n_nodes + 1, 0);
  size_t pos = 0;
  for (size_t g = 0; g < n_nodes; ++g) {
    start[g] = pos;
    for (size_t c = 0; c < chunks; ++c) {
      const size_t k = at[c * n_nodes + g];
      at[c * n_nodes + g] = pos;
      pos += k;
    }
  }
  start[n_nodes] = pos;
  // The gradient pairs themselves go into their leaf's bucket (read in subset
  // order, written to one stream per leaf), so each leaf's sum reads its
  // bucket front to back.
  const std::unique_ptr<double[]> bucketed(new double[2 * m]);
  double* const pairs = bucketed.get();
  parallel_chunks(m, kChunk, [&](size_t b, size_t e) {
    size_t* c = at.data() + (b / kChunk) * n_nodes;
    for (size_t i = b; i < e; ++i) {
      const uint32_t r = rows[i];
      const size_t to = c[leaf[r]]++;
      pairs[2 * to] = grad[r];
      pairs[2 * to + 1] = hess[r];
      // A row listed twice may sit in two chunks: both store the same 1.
      std::atomic_ref<uint8_t>(member[r]).store(1, std::memory_order_relaxed);
    }
  });
  // Largest leaves first, so the longest sums do not start last.
  std::vector<uint32_t> by_size;
  for (size_t g = 0; g < n_nodes; ++g) {
    cs[g] = static_cast<uint32_t>(start[g + 1] - start[g]);
    if (cs[g] != 0) by_size.push_back(static_cast<uint32_t>(g));
  }
  std::stable_sort(by_size.begin(), by_size.end(), [&](uint32_t a, uint32_t b) { return cs[a] > cs[b]; });
  parallel_for_each(by_size.size(), [&](size_t k) {
    const size_t g = by_size[k];
    double gg = 0.0, hh = 0.0;
    for (size_t i = start[g]; i < start[g + 1]; ++i) {
      gg += pairs[2 * i];
      hh += pairs[2 * i + 1];
    }
    gs[g] = gg;
    hs[g] = hh;
  });
}

}  // namespace

void leave_one_out_outputs(const DecisionTree& t, const BinnedData& d, std::span<double> scores,
                           std::span<const double> grad, std::span<const double> hess,
                           double factor, double lambda, double shrink,
                           std::span<const uint32_t> subset, std::span<const uint32_t> leaf_cache,
                           std::span<const double> leaf_ratio) {
  const size_t n = scores.size();
  const size_t n_nodes = t.n_nodes();
  if (t.values.size() < n_nodes) throw InternalError("leave-one-out: tree without node values");
  if (!leaf_ratio.empty() && leaf_ratio.size() < n_nodes) {
    throw InternalError("leave-one-out: fewer leaf ratios than nodes");
  }

  // leaf[i]: the leaf training row i reaches (every entry written below).
  // Plain trees are walked through a flat copy whose leaves carry their own
  // node index.
  const std::unique_ptr<uint32_t[]> leaf(new uint32_t[n]);
  const bool cached = leaf_cache.size() == n && mostly_known(leaf_cache);
  const PlainTree p = cached ? PlainTree{} : compile_plain_leaf_index_tree(t, d.n_features);
  if (cached) {
    parallel_chunks(n, kPlainChunk, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const uint32_t g = leaf_cache[i];
        leaf[i] = g == NO_FEATURE ? leaf_index_binned(t, d, i) : g;
        if (leaf[i] >= n_nodes) throw InternalError("leave-one-out: cached leaf beyond the tree");
      }
    });
  } else if (!p.empty()) {
    walk_plain_rows(p, d.bin_indices, d.n_rows, d.n_features, n,
                    [&](size_t i, double v) { leaf[i] = static_cast<uint32_t>(v); });
  } else {
    parallel_chunks(n, kPlainChunk, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) leaf[i] = leaf_index_binned(t, d, i);
    });
  }

  const uint32_t highest = parallel_max(subset);
  if (!subset.empty() && (highest >= n || highest >= grad.size() || highest >= hess.size())) {
    throw InternalError("leave-one-out: subset row " + std::to_string(highest) +
                        " beyond the score, gradient or hessian vector");
  }

  std::vector<double> g_sum(n_nodes, 0.0), h_sum(n_nodes, 0.0);
  std::vector<uint32_t> count(n_nodes, 0);
  std::vector<uint8_t> in_subset(n, 0);
  leaf_sums_in_subset_order(subset, leaf.get(), grad.data(), hess.data(), n_nodes, g_sum.data(), h_sum.data(),
                            count.data(), in_subset.data());

  const bool plain = !walk_detail::has_leaf_extras(t);
  parallel_chunks(n, kPlainChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const uint32_t g = leaf[i];
      const double leaf_value = t.values[g];
      double h = leaf_value;
      if (in_subset[i] && count[g] >= 2 && (leaf_ratio.empty() || !std::isnan(leaf_ratio[g]))) {
        const double m = lambda + (h_sum[g] - hess[i]);
        if (m > 1e-10) {
          h = -(g_sum[g] - grad[i]) / m;
          if (shrink > 0.0) {
            const double k = static_cast<double>(count[g] - 1);
            h = (k / (shrink + k)) * h;
          }
          if (!leaf_ratio.empty()) h *= leaf_ratio[g];
        }
      }
      double extra = 0.0;
      if (!plain) {
        if (g < t.cat_lookups.size() && t.cat_lookups[g]) {
          extra = lookup_answer_bins(*t.cat_lookups[g], d.bin_indices, d.cll_hash_bins, d.n_rows,
                                     i) -
                  leaf_value;
        } else {
          extra = leaf_additive_terms(t, g, d.bin_indices, d.n_rows, i);
        }
      }
      scores[i] += factor * (h + extra);
    }
  });
}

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
    node_field(t.oblique_thresholds, v, "oblique_thresholds");
    t.split_features[v] = SCORE_FEATURE;
    t.oblique_thresholds[v] = static_cast<float>(table[bin]);
    changed = true;
  }
  return changed;
}

}  // namespace vellox
