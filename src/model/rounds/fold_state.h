// Fold-ordered boosting (`fold_ordered` = K): the rows are dealt into K
// folds once, and the gradients of a row are taken at a margin built from
// leaves fitted without the row's own fold, so a row never sees its own
// label through the ensemble.
//
// A row only ever reads and writes the margin of its own fold, so one margin
// per row is kept instead of K blocks of n.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

struct FoldState {
  uint64_t folds = 0;              // K
  std::vector<uint8_t> fold;       // per row, 0 .. K - 1
  std::vector<double> margins;     // per row: the margin its fold sees

  // K = max(min(fold_ordered, floor(n / 2)), 2) when the state exists.
  // Rows are dealt by a shuffle of 0 .. n - 1 with a generator of its own
  // (seed + 77178, wrapping; no draw for one row): shuffled position i gets
  // fold i mod K. Every fold margin starts at the training margin.
  FoldState(uint64_t fold_ordered, uint64_t seed, std::span<const double> train_margins);

  // A new tree with step w: leaf totals G_l, H_l and per-fold totals
  // G_lk, H_lk of the plain lists over all rows (row order); row i of fold k
  // in leaf l then moves by -w * (G_l - G_lk) / (lambda + H_l - H_lk) times
  // the leaf's post-growth ratio v / v0 (`leaf_ratio`, one per node; empty
  // means 1), when H_l - H_lk and the denominator exceed 1e-10. Leaves from
  // `leaf_of_row` where it holds one entry per row that is not NO_FEATURE,
  // else by a walk.
  void add_tree(const DecisionTree& t, const BinnedData& bins, std::span<const double> grad,
                std::span<const double> hess, std::span<const uint32_t> leaf_of_row,
                double lambda, double w, std::span<const double> leaf_ratio);
};

// Whether the fold state exists: fold_ordered >= 2, no out-of-bag state,
// ncl_lambda <= 0, dart_rate <= 0 and n >= 4 * fold_ordered.
bool uses_fold_state(const VelloxModel& m, uint64_t n_rows, bool out_of_bag);

}  // namespace vellox
