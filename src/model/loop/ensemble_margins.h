// The ensemble's margins as prediction computes them, for the passes that
// refit a trained ensemble: the start value of every row, then each tree's
// output times its prediction factor, trees in ensemble order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

// The training rows a post-training pass reads besides the bins.
struct TrainingRows {
  std::span<const double> labels;  // n values
  uint64_t n = 0;
  std::span<const double> x;       // raw rows, row-major n x n_cols
  uint64_t n_cols = 0;
  std::optional<std::span<const double>> sample_weight;
  std::optional<std::span<const double>> start;  // the fit's initial margins of the rows
};

// Prediction factor of tree t: its dart_tree_weights entry (1 beyond the
// list) times learning_rate, multiplied in prediction's order.
inline double tree_prediction_factor(const VelloxModel& m, size_t t) {
  const double w = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
  return w * m.learning_rate;
}

// Whether the tree has a node that splits on the running ensemble score.
bool splits_on_score(const DecisionTree& t);

// Training-row margins from the bins: `start` (else base_score) plus every
// tree's binned output; trees with score nodes are walked with the row's
// running score. Parallel over fixed row chunks; each row adds its trees in
// order, so the bits do not depend on the thread count.
std::vector<double> binned_ensemble_margins(const VelloxModel& m, const BinnedData& bins,
                                            uint64_t n_rows,
                                            std::optional<std::span<const double>> start);

// Margins of raw rows (row-major, n_cols wide): `start` (else base_score)
// plus every tree's raw output, soft-routed when bandwidth > 0 (per-column
// widths `widths`); trees with score nodes take the hard scored walk as in
// prediction.
std::vector<double> raw_ensemble_margins(const VelloxModel& m, const BinnedData& bins,
                                         std::span<const double> x, uint64_t n_rows,
                                         uint64_t n_cols,
                                         std::optional<std::span<const double>> start,
                                         std::span<const double> widths, double bandwidth);

}  // namespace vellox
