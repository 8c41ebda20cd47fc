/*
 * Trains a model from bins prepared elsewhere. run_fit_binned checks the input sizes, clears the
 * learned state and sets the initial score. It then runs either the multiclass loop, or the
 * single-output loop followed by the corrective block refit, and finally moves the bins into the
 * model. Unlike fit, it uses the given evaluation set as it is and never passes an evaluation init
 * score.
 */
#include "model/fit/fit_binned_job.h"

#include <optional>
#include <utility>
#include <vector>

#include "model/loop/boosting_loop.h"
#include "model/fit/corrective_refit.h"
#include "model/fit/initial_score.h"
#include "model/learned_state.h"
#include "model/multiclass/multiclass_loop.h"
#include "model/task_kind.h"
#include "util/errors.h"

namespace vellox {

namespace {

// Every piece of learned state, so that a second fit_binned starts from the
// same cleared state as the first. Options, soft_predict_bandwidth and the
// bins are left alone.
void reset_learned_state(VelloxModel& m) {
  m.trees.clear();
  m.tree_in_sample.clear();
  m.dart_tree_weights.clear();
  m.val_losses.clear();
  m.best_round = 0;
  m.n_classes = 0;
  m.multiclass_trees_per_class = 1;
  m.multiclass_tree_lr_scale = 1.0;
  m.vertical_prior = VerticalPrior{};
  m.cat_offset_maps.clear();
  reset_engineered_state(m);
}

}  // namespace

void run_fit_binned(BinnedFitInputs& in) {
  VelloxModel& m = *in.model;
  const uint64_t n_rows = in.n_rows;
  // The labels and weights may be longer than n_rows and are cut to that length below, but the
  // bins and the raw rows must match it exactly.
  if (in.bins.n_rows != n_rows || in.y.size() < n_rows || in.x.size() != n_rows * in.n_cols ||
      (in.sample_weight && in.sample_weight->size() < n_rows)) {
    throw InternalError("fit_binned: bins, labels, rows or weights do not match the row count");
  }
  const std::span<const double> y = in.y.subspan(0, n_rows);

  m.n_features = in.bins.n_features;
  reset_learned_state(m);
  // The initial score is computed before the margins because the "binary" vertical prior starts
  // from the base score written here.
  compute_initial_score(m, y, in.sample_weight);
  if (parse_task(m.task) == TaskKind::Multiclass) {
    // No evaluation init score reaches fit_binned.
    MulticlassInputs mc;
    mc.labels = y;
    mc.n_rows = n_rows;
    mc.n_features = in.bins.n_features;
    mc.n_rounds = in.n_rounds;
    mc.eval = in.eval;
    mc.init_score = in.init_score;
    mc.sample_weight = in.sample_weight;
    train_multiclass(m, in.bins, mc);
    m.binned.reset();
    m.binned = std::move(in.bins);
    return;
  }
  const std::optional<std::vector<double>> margins =
      compute_initial_margins(m, in.x, in.n_cols, y, in.sample_weight, in.init_score);

  SingleOutputInputs loop;
  loop.y = y;
  loop.n_rows = n_rows;
  loop.n_features = in.bins.n_features;
  loop.n_rounds = in.n_rounds;
  loop.eval = in.eval;
  loop.x = in.x;
  loop.n_cols = in.n_cols;
  if (margins) loop.initial_margins = std::span<const double>(*margins);
  loop.sample_weight = in.sample_weight;
  train_single_output(m, in.bins, loop);
  // The refit gets the same initial margins as the loop, and it gets the evaluation rows without
  // any init score.
  corrective_block_refit(m, in.bins, in.x, n_rows, in.n_cols, y, loop.initial_margins,
                         in.eval ? std::optional(eval_rows(*in.eval, std::nullopt)) : std::nullopt);

  m.binned.reset();
  m.binned = std::move(in.bins);
}

}  // namespace vellox
