// Ensemble margins of training and raw rows for the post-training passes.
#include "model/loop/ensemble_margins.h"

#include <algorithm>

#include "tree/plain_tree.h"
#include "tree/walk/walk_binned.h"
#include "tree/walk/walk_raw.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

// Rows per parallel task; a row's result depends only on its start value and its own trees, so
// this size affects scheduling, not values.
constexpr size_t kRowChunk = 1024;

// One byte per tree, computed once so the row loops test a flag instead of scanning split lists
// for every row.
std::vector<uint8_t> score_flags(const VelloxModel& m) {
  std::vector<uint8_t> flags(m.trees.size());
  for (size_t t = 0; t < m.trees.size(); ++t) flags[t] = splits_on_score(m.trees[t]) ? 1 : 0;
  return flags;
}

}  // namespace

bool splits_on_score(const DecisionTree& t) {
  return std::find(t.split_features.begin(), t.split_features.end(), SCORE_FEATURE) !=
         t.split_features.end();
}

std::vector<double> binned_ensemble_margins(const VelloxModel& m, const BinnedData& bins,
                                            uint64_t n_rows,
                                            std::optional<std::span<const double>> start) {
  // Both walks read bins column-major with n_rows as the stride, so a count mismatch would
  // misplace every lookup.
  if (bins.n_rows != n_rows || (start && start->size() < n_rows)) {
    throw InternalError("ensemble margins: bins or start margins do not cover the rows");
  }
  const std::vector<uint8_t> scored = score_flags(m);
  // Plain trees are walked through flat copies, eight rows at a time.
  std::vector<PlainTree> flat(m.trees.size());
  parallel_for_each(m.trees.size(), [&](size_t t) {
    // Trees that split on the running score need each row's partial margin and are walked per row
    // instead, so they get no flat copy.
    if (!scored[t]) flat[t] = compile_plain_tree(m.trees[t], bins.n_features);
  });
  const uint16_t* b16 = bins.bin_indices.data();
  std::vector<double> out(n_rows);
  // Tree by tree over a chunk of rows: each row still adds its trees in
  // ensemble order, so the walk chosen for a tree never changes a bit.
  parallel_chunks(n_rows, kRowChunk, [&](size_t b, size_t e) {
    // Each row starts from its fit's initial margin when one was given, else from base_score.
    for (size_t r = b; r < e; ++r) out[r] = start ? (*start)[r] : m.base_score;
    double payload[kPlainGroup];
    for (size_t t = 0; t < m.trees.size(); ++t) {
      const DecisionTree& tree = m.trees[t];
      const double f = tree_prediction_factor(m, t);
      if (scored[t]) {
        for (size_t r = b; r < e; ++r) {
          // out[r] holds the sum of the start value and the earlier trees, the same running score
          // prediction feeds a scored node.
          out[r] = out[r] + predict_value_bins_scored(tree, bins.bin_indices, n_rows, r,
                                                      bins.cll_hash_bins, out[r]) * f;
        }
      } else if (!flat[t].empty()) {
        for (size_t r = b; r < e; r += kPlainGroup) {
          // k equals kPlainGroup except in a chunk's final group, which holds the remaining e - r
          // rows.
          const size_t k = std::min(kPlainGroup, e - r);
          plain_walk_group(flat[t], k, payload,
                           [&](size_t j, uint32_t feature) { return b16[feature * n_rows + r + j]; });
          for (size_t j = 0; j < k; ++j) out[r + j] = out[r + j] + payload[j] * f;
        }
      } else {
        // A tree whose flat copy came out empty falls back to the per-row binned walk.
        for (size_t r = b; r < e; ++r) out[r] = out[r] + predict_value_binned(tree, bins, r) * f;
      }
    }
  });
  return out;
}

std::vector<double> raw_ensemble_margins(const VelloxModel& m, const BinnedData& bins,
                                         std::span<const double> x, uint64_t n_rows,
                                         uint64_t n_cols,
                                         std::optional<std::span<const double>> start,
                                         std::span<const double> widths, double bandwidth) {
  if (x.size() < n_rows * n_cols || (start && start->size() < n_rows)) {
    throw InternalError("ensemble margins: raw rows or start margins do not cover the rows");
  }
  const std::vector<uint8_t> scored = score_flags(m);
  std::vector<double> out(n_rows);
  parallel_chunks(n_rows, kRowChunk, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      // Row r occupies x[r * n_cols, r * n_cols + n_cols).
      const std::span<const double> row = x.subspan(r * n_cols, n_cols);
      double acc = start ? (*start)[r] : m.base_score;
      for (size_t t = 0; t < m.trees.size(); ++t) {
        const DecisionTree& tree = m.trees[t];
        double o;
        if (scored[t]) {
          // acc holds the start value plus the earlier trees, passed as the running score.
          o = predict_raw_scored(tree, bins, row, acc);
        } else if (bandwidth > 0.0) {
          o = predict_soft(tree, bins, row, widths, bandwidth);
        } else {
          o = predict_raw(tree, bins, row);
        }
        acc = acc + o * tree_prediction_factor(m, t);
      }
      out[r] = acc;
    }
  });
  return out;
}

}  // namespace vellox
