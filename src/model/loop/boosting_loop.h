// The single-output boosting loop: every task except "multiclass". It grows
// the ensemble round by round into the model record (gradients, tree
// production, post-processing, training and evaluation margins, validation
// loss, early stopping), then cuts the ensemble back to its best round and
// runs the post-training phases.
//
// Randomness: one main generator seeded from `seed`; its draws happen only
// on the loop's thread in the order of the round's steps, so a run is the
// same for any pool size. The jobs of a parallel round draw from generators
// of their own, seeded from the main one in tree order before they start.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "model/fit/eval_set.h"
#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

// The loop's inputs besides the model and the bins, in the callers' order.
// Preconditions (internal faults otherwise): y, the initial margins and the
// sample weights hold at least n_rows values; the bins hold n_rows rows.
struct SingleOutputInputs {
  std::span<const double> y;
  uint64_t n_rows = 0;
  uint64_t n_features = 0;        // the bins' feature count when the loop starts
  uint64_t n_rounds = 0;
  const EvalSet* eval = nullptr;  // absent: no validation loss, no early stopping
  std::span<const double> x;      // raw training rows, row-major n_rows x n_cols
  uint64_t n_cols = 0;
  std::optional<std::span<const double>> initial_margins;
  std::optional<std::span<const double>> eval_init_score;
  std::optional<std::span<const double>> sample_weight;
};

// Trees one round grows before any per-round reduction: max(n_trees_per_round,
// 1), or with `cyclic_features` the features visited per round plus the
// revisit trees. Also sizes the worker pool of a fit.
uint64_t trees_per_round(const VelloxModel& m, uint64_t n_features);

// Whether the loop appends the self-score column (the binned training
// margins, which trees split on as the running score).
bool uses_self_score_column(const VelloxModel& m, const BinnedData& bins);

// Appends the trees, one `dart_tree_weights` entry per tree, one validation
// loss per round (with an evaluation set) and writes `best_round`. The caller
// has emptied `trees`, `tree_in_sample` and `val_losses`. The bins may gain
// the self-score column.
void train_single_output(VelloxModel& model, BinnedData& bins, const SingleOutputInputs& in);

}  // namespace vellox
