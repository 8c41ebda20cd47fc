/*
 * Adds a new tree's output to per-row margins, and computes leave-one-out training margins.
 * flat_copy picks the path: an empty PlainTree sends the call to the general binned walkers,
 * otherwise check_bins validates the matrix shape and walk_plain_rows visits the rows in fixed
 * chunks. leave_one_out_margins reuses the flat walk to find each row's leaf, by compiling a copy
 * whose leaf payloads are their own node indices. It then sums the listed rows per leaf serially
 * and writes every row's score in parallel.
 */
#include "model/new_tree_margins.h"

#include <string>
#include <vector>

#include "tree/plain_tree.h"
#include "tree/score_update.h"
#include "tree/walk_binned.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// Rows per parallel task; being fixed, it makes the task that writes each row independent of the
// thread count.
constexpr size_t kChunk = 4096;

// Calls out(i, value) for rows 0 .. n - 1 of a feature-major matrix, value the
// payload of the leaf the row reaches in the flat tree.
template <class Out>
void walk_plain_rows(const PlainTree& p, std::span<const uint16_t> bins, uint64_t stride, size_t n,
                     Out&& out) {
  const uint16_t* b = bins.data();
  parallel_chunks(n, kChunk, [&](size_t begin, size_t end) {
    // One group's leaf payloads; k never exceeds kPlainGroup.
    double values[kPlainGroup];
    for (size_t r = begin; r < end; r += kPlainGroup) {
      // Only the tail of a chunk can be short: a 10-row chunk with groups of eight walks 8 rows,
      // then 2.
      const size_t k = std::min(kPlainGroup, end - r);
      // Feature f of row r + j in the feature-major layout, where column f starts at f * stride.
      plain_walk_group(p, k, values, [&](size_t j, uint32_t f) { return b[f * stride + r + j]; });
      for (size_t j = 0; j < k; ++j) out(r + j, values[j]);
    }
  });
}

// The flat copy of a plain tree for a matrix of `n_columns` columns, or an
// empty copy when the tree has leaf terms or lookup tables (or another node
// kind), which the general walkers then take.
PlainTree flat_copy(const DecisionTree& t, uint64_t n_columns) {
  // Any slope list or any present lookup table makes the flat walk unable to reproduce the output;
  // the empty result tells the callers to fall back.
  if (!t.ramp_slopes.empty() || !t.leaf_pair_slopes.empty() || !t.quad_slopes.empty()) return {};
  for (const auto& c : t.cat_lookups) {
    if (c) return {};
  }
  return compile_plain_tree(t, n_columns);
}

void check_bins(std::span<const uint16_t> bins, uint64_t stride, size_t n_rows, size_t n_columns) {
  // Guards the flat walk's unchecked reads: every row must lie inside a column and all columns
  // must fit, e.g. stride 100 with 3 columns needs 300 entries and at most 100 rows.
  if (n_rows > stride || bins.size() < n_columns * stride) {
    throw InternalError("margin update: bin matrix smaller than its rows and columns");
  }
}

}  // namespace

void add_tree_to_training_margins(const DecisionTree& t, const BinnedData& d,
                                  std::span<double> margins, double factor) {
  // The training matrix's stride is its row count, and margins.size() rows are updated.
  const PlainTree p = flat_copy(t, d.n_features);
  if (p.empty()) {
    predict_binned_parallel(t, d, margins, factor);
    return;
  }
  check_bins(d.bin_indices, d.n_rows, margins.size(), d.n_features);
  walk_plain_rows(p, d.bin_indices, d.n_rows, margins.size(),
                  [&](size_t i, double v) { margins[i] += factor * v; });
}

void add_tree_to_margins(const DecisionTree& t, std::span<const uint16_t> bins, uint64_t stride,
                         std::span<double> margins, std::span<const uint16_t> keys, double factor) {
  // Stride 0 gives no columns instead of dividing by zero; 3000 entries at stride 1000 give 3
  // columns, and any partial column left by the integer division is ignored.
  const uint64_t n_columns = stride == 0 ? 0 : bins.size() / stride;
  const PlainTree p = flat_copy(t, n_columns);
  if (p.empty()) {
    // Only the general walker takes the keys, since trees with lookup tables never reach the flat
    // walk.
    predict_bins_parallel(t, bins, stride, margins, keys, factor);
    return;
  }
  check_bins(bins, stride, margins.size(), n_columns);
  walk_plain_rows(p, bins, stride, margins.size(),
                  [&](size_t i, double v) { margins[i] += factor * v; });
}

void leave_one_out_margins(const DecisionTree& t, const BinnedData& d, std::span<double> scores,
                           std::span<const double> grad, std::span<const double> hess,
                           double factor, double lambda, double shrink,
                           std::span<const uint32_t> rows) {
  const size_t n = scores.size();
  const size_t n_nodes = t.n_nodes();
  // Node values are read below by leaf index, so they must cover every node.
  if (t.values.size() < n_nodes) throw InternalError("leave-one-out: tree without node values");

  // leaf[i]: the leaf training row i reaches. A flat copy whose leaves carry
  // their own node index finds it for plain trees.
  std::vector<uint32_t> leaf(n);
  DecisionTree indexed = t;
  // Each node's value becomes its index, so the flat walk's payload is the leaf's node index,
  // which a double holds exactly for any 32-bit index.
  for (size_t v = 0; v < n_nodes; ++v) indexed.values[v] = static_cast<double>(v);
  const PlainTree p = flat_copy(indexed, d.n_features);
  if (!p.empty()) {
    check_bins(d.bin_indices, d.n_rows, n, d.n_features);
    walk_plain_rows(p, d.bin_indices, d.n_rows, n,
                    [&](size_t i, double v) { leaf[i] = static_cast<uint32_t>(v); });
  } else {
    parallel_chunks(n, kChunk, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) leaf[i] = leaf_index_binned(t, d, i);
    });
  }

  // Per-node sums, indexed by leaf node; a row listed twice adds to them twice.
  std::vector<double> g_sum(n_nodes, 0.0), h_sum(n_nodes, 0.0);
  std::vector<uint32_t> count(n_nodes, 0);
  std::vector<uint8_t> listed(n, 0);
  // Serial and in list order, so the floating-point sums do not depend on threading.
  for (const uint32_t r : rows) {
    if (r >= n || r >= grad.size() || r >= hess.size()) {
      throw InternalError("leave-one-out: row " + std::to_string(r) +
                          " beyond the score, gradient or hessian list");
    }
    const uint32_t l = leaf[r];
    listed[r] = 1;
    g_sum[l] += grad[r];
    h_sum[l] += hess[r];
    count[l] += 1;
  }

  const bool has_terms = !t.ramp_slopes.empty() || !t.leaf_pair_slopes.empty() ||
                         !t.quad_slopes.empty();
  bool has_lookups = false;
  for (const auto& c : t.cat_lookups) has_lookups = has_lookups || c.has_value();

  parallel_chunks(n, kChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const uint32_t l = leaf[i];
      const double leaf_value = t.values[l];
      double v = leaf_value;
      // With a single listed row in the leaf, removing it leaves nothing to refit, so the leaf
      // value stays.
      if (listed[i] && count[l] >= 2) {
        // Example: lambda 1, H 5, h_i 1 give m = 5; with G 2 and g_i 0.5, v = -1.5 / 5 = -0.3.
        const double m = lambda + (h_sum[l] - hess[i]);
        if (m > 1e-10) {
          v = -(g_sum[l] - grad[i]) / m;
          if (shrink > 0.0) {
            const double k = static_cast<double>(count[l] - 1);
            // Example: shrink 2 and three listed rows give k = 2 and a factor 2 / 4, so -0.3
            // becomes -0.15.
            v = (k / (shrink + k)) * v;
          }
        }
      }
      double extra = 0.0;
      if (has_lookups && l < t.cat_lookups.size() && t.cat_lookups[l]) {
        // The lookup answer minus the plain leaf value, so an unrefitted row ends at the lookup
        // answer and a refitted one keeps the lookup's offset from the leaf value.
        extra = lookup_answer_bins(*t.cat_lookups[l], d.bin_indices, d.cll_hash_bins, d.n_rows, i) -
                leaf_value;
      } else if (has_terms) {
        extra = leaf_additive_terms(t, l, d.bin_indices, d.n_rows, i);
      }
      // Each row is written once, by the one task that owns its chunk.
      scores[i] += factor * (v + extra);
    }
  });
}

}  // namespace vellox
