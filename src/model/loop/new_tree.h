// What happens to a new tree after growth: scaling, shrinkage and clamping of
// its leaf outputs, its step, its output added to the training margins
// (plainly or leave-one-out), the leaf correction passes, its output added to
// the evaluation margins, running-score nodes, and its push into the model. Also the periodic refit of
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

#include "model/fit/eval_set.h"
#include "model/leaves/leaf_shrink.h"
#include "model/model_record.h"
#include "model/loop/tree_production.h"
#include "tree/bins/binned_data.h"

namespace vellox {

struct FoldState;
struct OutOfBagState;
class TreeDropout;

// Whether leaf experts may be fitted; for task "binary" the loop's admission
// flag (false selects leave-one-out training margins).
bool experts_admissible(const VelloxModel& m, const std::vector<bool>& is_categorical);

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
  std::span<const double> labels;    // training labels (leaf experts)
  EnsembleValueStats* value_stats = nullptr;  // the loop's running sums of the model's node values
  double leaf_factor = 1.0;          // adaptive leaf factor of the out-of-bag state
  FoldState* fold = nullptr;         // fold margins follow every tree
  OutOfBagState* out_of_bag = nullptr;
  TreeDropout* dropout = nullptr;    // caches every tree's leaves
  // The round's in-bag masks kept for the sibling-block correction (with the
  // out-of-bag state); absent entries for trees without one.
  std::vector<std::optional<std::vector<uint64_t>>>* in_bag_masks = nullptr;
  std::optional<std::span<const double>> sample_weight;  // the leaf correction's gradients
  const CatTupleSettings* tuple_settings = nullptr;       // the leaf correction's lookup refits
};

// What post-processing did to each node's value after growth: v / v0 per
// node; NaN where v0 is 0 or the ratio is not finite, whose rows then take the
// plain update. Empty when every ratio is 1, so updates that follow it keep
// their plain arithmetic.
std::vector<double> post_growth_ratios(std::span<const double> values,
                                       std::span<const double> grown_values);

// Post-processing, margin updates, bookkeeping and push of one tree: a tree
// of a sequential round is scaled by 1/T here, a parallel round's tree came
// scaled from its job (`scaled_in_job`), so the scaling happens exactly once.
void finish_new_tree(NewTreeContext& c, ProducedTree&& produced);

// Sample weights as the objective's multipliers: the weight when it is
// finite and > 0, else 0. Multiplies grad and hess in place.
void apply_sample_weights(std::span<double> grad, std::span<double> hess,
                          std::span<const double> weights);

// Every `refine_every` rounds: each tree in order leaves the training
// margins, its leaf values are refitted on all rows against the gradients of
// the rest, shrunk by their counts (ordered boosting), optionally blended
// with the old values, and it comes back. With
// an evaluation set the evaluation margins follow every changed tree. A tree
// acts at `learning_rate` times its `dart_tree_weights` entry (1 beyond the
// list), so dropout weights stay in force. `grad` and `hess` are scratch
// lists of n_rows entries.
void periodic_refit(VelloxModel& m, const BinnedData& bins, std::span<const double> y,
                    std::optional<std::span<const double>> sample_weight,
                    std::span<double> train_margins, std::span<double> grad,
                    std::span<double> hess, double count_shrink, const EvalSet* eval,
                    std::span<double> eval_margins);

}  // namespace vellox
