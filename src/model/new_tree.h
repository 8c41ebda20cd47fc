// What happens to a new tree after growth: scaling, shrinkage and clamping of
// its leaf outputs, its step, its output added to the training margins
// (plainly or leave-one-out) and to the evaluation margins, running-score
// nodes, and its push into the model. Also the periodic refit of
// the whole ensemble.
//
// Margins are f64 lists indexed by row: training margins one per training
// row, evaluation margins one per evaluation row. Every margin update is
// margin += w * output with the tree's step w = f * learning_rate (f the
// round's dropout factor, 1 without dropout).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/eval_set.h"
#include "model/model_record.h"
#include "model/tree_production.h"
#include "tree/bins/binned_data.h"

namespace vellox {

// Whether leaf experts may be fitted; for task "binary" the loop's admission
// flag (false selects leave-one-out training margins).
bool experts_admissible(const VelloxModel& m, const std::vector<bool>& is_categorical);

// Multiplies every leaf output by `factor`: node values, ramp, pair and
// product slopes, lookup-table values and defaults.
void scale_leaf_outputs(DecisionTree& t, double factor);

// The loop state a new tree reads and changes.
struct NewTreeContext {
  VelloxModel* model = nullptr;
  BinnedData* bins = nullptr;
  std::span<double> train_margins;
  const EvalSet* eval = nullptr;
  std::span<double> eval_margins;    // n_eval_rows entries with an evaluation set
  std::span<const double> grad;      // the round's plain lists
  std::span<const double> hess;
  bool admission = true;             // false: leave-one-out training margins
  double count_shrink = 0.0;         // c of the ordered-boosting leaf shrinkage
  std::optional<uint64_t> self_score_column;
  uint64_t round = 0;
  uint64_t n_rounds = 0;
  uint64_t round_trees = 1;          // T
  double lambda = 1.0;               // the round lambda
  double dropout_factor = 1.0;       // f
};

// Post-processing, margin updates, bookkeeping and push of one tree of a
// sequential round (its 1/T scaling included).
void finish_new_tree(NewTreeContext& c, ProducedTree&& produced);

// Sample weights as the objective's multipliers: the weight when it is
// finite and > 0, else 0. Multiplies grad and hess in place.
void apply_sample_weights(std::span<double> grad, std::span<double> hess,
                          std::span<const double> weights);

// Every `refine_every` rounds: each tree in order leaves the training
// margins, its leaf values are refitted on all rows against the gradients of
// the rest, optionally blended with the old values, and it comes back. With
// an evaluation set the evaluation margins follow every changed tree.
// `grad` and `hess` are scratch lists of n_rows entries.
void periodic_refit(VelloxModel& m, const BinnedData& bins, std::span<const double> y,
                    std::optional<std::span<const double>> sample_weight,
                    std::span<double> train_margins, std::span<double> grad,
                    std::span<double> hess, double count_shrink, const EvalSet* eval,
                    std::span<double> eval_margins);

}  // namespace vellox
