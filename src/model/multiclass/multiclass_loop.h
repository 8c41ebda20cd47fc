// The boosting loop of task "multiclass". Every round turns the training
// margins into class probabilities and appends K * m trees, tree (r * K + k)
// * m + j holding slot j of class k in round r: per-class rounds grow m
// single-output trees per class on that class's gradients; class-pair rounds
// grow one tree on the direction between the two most confused classes and
// store it as K signed copies. With fold-ordered boosting every row's
// gradients come from margins its own fold did not shape. After the rounds
// the ensemble is cut back to its best round.
//
// Randomness: one main generator seeded from `seed` (per class: row sets,
// then per slot the column sample, the honest shuffle and one 64-bit grower
// seed); the fold deal has its own generator (`seed` + 77177). Every draw
// happens on the loop's thread; row loops run in fixed chunks and sums over
// rows in row order, so a run is the same bits on any pool size. On a pool
// of two or more threads the per-class trees of a round grow at once: their
// draws are made first, in the order above, and their effects are added in
// class order afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "model/fit/eval_set.h"
#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

// Preconditions (internal faults otherwise): labels, init scores and sample
// weights hold what their sizes say; labels are classes below 65,536 and
// evaluation labels classes below K (the callers check them); n_rows fits
// in 32 bits.
struct MulticlassInputs {
  std::span<const double> labels;  // n_rows labels; fixes K
  uint64_t n_rows = 0;
  uint64_t n_features = 0;
  uint64_t n_rounds = 0;
  const EvalSet* eval = nullptr;
  std::optional<std::span<const double>> init_score;       // n_rows * K to be used
  std::optional<std::span<const double>> eval_init_score;  // n_eval_rows * K to be used
  std::optional<std::span<const double>> sample_weight;
};

// Writes `n_classes`, `multiclass_trees_per_class`, `multiclass_tree_lr_scale`,
// `trees`, `dart_tree_weights` (one 1.0 per kept tree), `val_losses` and
// `best_round`. The caller has emptied `trees`, `tree_in_sample` and
// `val_losses`.
void train_multiclass(VelloxModel& model, BinnedData& bins, const MulticlassInputs& in);

// Starting margins, row-major n_rows x K: a copy of `init` when it holds
// exactly n_rows * K values, zeros when it is given with another length;
// without it every row is `base` when that holds K values, else zeros.
std::vector<double> multiclass_start_margins(std::optional<std::span<const double>> init,
                                             std::span<const double> base, uint64_t n_rows,
                                             uint64_t n_classes);

}  // namespace vellox
