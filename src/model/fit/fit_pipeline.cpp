/*
 * Runs the full fit. run_fit_pipeline bins the raw matrix with a budget from fit_bin_budget, may
 * merge the bins against the labels, and appends the interaction and encoding columns. It builds
 * the evaluation set from the finished layout, computes the initial score, and trains either the
 * multiclass loop or the single-output loop plus the corrective refit before moving the bins into
 * the model. Saturating products guard the worker count, and training_record copies a model
 * without the fields that each fit replaces.
 */
#include "model/fit/fit_pipeline.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "model/loop/boosting_loop.h"
#include "model/fit/corrective_refit.h"
#include "model/fit/encoding_driver.h"
#include "model/fit/eval_set_build.h"
#include "model/fit/interaction_probe.h"
#include "model/learned_state.h"
#include "model/multiclass/multiclass_labels.h"
#include "model/multiclass/multiclass_loop.h"
#include "model/fit/initial_score.h"
#include "model/params.h"
#include "model/fit/synthesised_setup.h"
#include "model/task_kind.h"
#include "tree/bins/bin_merge.h"
#include "tree/bins/binning.h"
#include "util/errors.h"
#include "util/numeric.h"

namespace vellox {

namespace {

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  // On overflow the product sticks at UINT64_MAX, so a huge size only pushes the later clamp to
  // its upper bound.
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

constexpr bool replaced_by_fit(std::string_view name) {
  return name == "trees" || name == "tree_in_sample" || name == "binned";
}

// Supervised merge of a single-output fit: one target column, the labels
// centred on their mean, summed in row order.
void merge_bins_supervised(BinnedData& bins, std::span<const double> y, uint64_t n_rows,
                           uint64_t target_bins) {
  double sum = 0.0;
  for (uint64_t i = 0; i < n_rows; ++i) sum += y[i];
  // The max keeps the division defined for zero rows. The caller only merges with n_rows > 0, so
  // the variance below never divides by zero.
  const double mean = sum / static_cast<double>(std::max<uint64_t>(n_rows, 1));
  std::vector<double> targets(n_rows);
  double sq = 0.0;
  for (uint64_t i = 0; i < n_rows; ++i) {
    targets[i] = y[i] - mean;
    sq += targets[i] * targets[i];
  }
  const double variance = sq / static_cast<double>(n_rows);
  apply_bin_merges(bins, supervised_merge_bins_par_loop(bins, target_bins, n_rows, 1, targets,
                                                        1.0, variance));
}

// Supervised merge of a "multiclass" fit: one centred class-indicator
// column per class.
void merge_bins_multiclass(BinnedData& bins, std::span<const double> y, uint64_t n_rows,
                           uint64_t target_bins) {
  const MergeTargets t = multiclass_merge_targets(y, n_rows);
  apply_bin_merges(bins, supervised_merge_bins_par_loop(bins, target_bins, n_rows, t.n_classes,
                                                        t.targets, 1.0, t.variance));
}

void copy_split_tuning(BinnedData& bins, const VelloxModel& m) {
  bins.split_pessimism = m.split_pessimism;
  bins.cat_prototype_bins = m.cat_prototype_bins;
  bins.cat_audit_strength = m.cat_audit_strength;
  bins.split_contrast_penalty = m.split_contrast_penalty;
  bins.signal_gate = m.signal_gate;
}

}  // namespace

BinBudget fit_bin_budget(uint64_t num_bins, bool supervised_bins, uint64_t n_rows) {
  // Example: num_bins 255 with 1,000 rows gives B = min(255, max(250, 32)) = 250. With
  // supervised_bins the first binning uses min(1000, 500, 512) = 500 bins, which are later merged
  // back to 250.
  const uint64_t b = std::min<uint64_t>(num_bins, std::max<uint64_t>(n_rows / 4, 32));
  if (!supervised_bins) return {b, b};
  const uint64_t wider =
      std::min<uint64_t>({saturating_mul(4, b), std::max<uint64_t>(n_rows / 2, 32), 512});
  // The max keeps initial >= target even when the 512 cap falls below B.
  return {b, std::max(b, wider)};
}

const char* first_unsupported_setting(const VelloxModel& m) { return first_unsupported_parameter(m); }

VelloxModel training_record(const VelloxModel& m) {
  VelloxModel r;
// The if constexpr on the name skips trees, tree_in_sample and binned, so those fields stay
// default-constructed in the copy.
#define VX_FIELD(kind, type, name, init, absent_ok) \
  if constexpr (!replaced_by_fit(#name)) r.name = m.name;
#include "model/model_fields.def"
#undef VX_FIELD
  return r;
}

uint64_t fit_worker_count(const VelloxModel& m, uint64_t n_rows, uint64_t n_features,
                          uint64_t n_rounds, uint64_t n_classes, uint64_t processors) {
  uint64_t work = saturating_mul(n_rows, n_features);
  work = saturating_mul(work, std::max<uint64_t>(n_rounds, 1));
  work = saturating_mul(work, trees_per_round(m, n_features));
  if (parse_task(m.task) == TaskKind::Multiclass) work = saturating_mul(work, n_classes);
  // Example: 10,000 rows, 20 features, 100 rounds and one tree per round give 20,000,000 / 400,000
  // = 50 workers, then clamped to the processor count.
  return std::clamp<uint64_t>(work / 400000, 1, std::max<uint64_t>(processors, 1));
}

uint64_t label_class_count(std::span<const double> y) {
  if (y.empty()) return 1;
  uint64_t largest = 0;
  for (double v : y) largest = std::max(largest, saturating_cast<uint64_t>(v));
  // The count saturates instead of wrapping to 0 when the largest label converts to UINT64_MAX.
  // Example: labels {0, 2, 1} give 3.
  return largest == UINT64_MAX ? UINT64_MAX : largest + 1;
}

void run_fit_pipeline(FitInputs& in) {
  VelloxModel& m = *in.model;
  const uint64_t n_rows = in.n_rows;
  const uint64_t n_cols = in.n_cols;
  if (in.x.size() != n_rows * n_cols || in.y.size() < n_rows ||
      (in.sample_weight && in.sample_weight->size() < n_rows)) {
    throw InternalError("fit: x, y or sample_weight does not match the row count");
  }
  const bool multiclass = parse_task(m.task) == TaskKind::Multiclass;
  const std::span<const double> y = in.y.subspan(0, n_rows);

  const BinBudget budget = fit_bin_budget(m.num_bins, m.supervised_bins, n_rows);
  BinnedData bins =
      binned_data_from_columns(in.x, n_rows, n_cols, budget.initial, m.cat_features, m.max_cat_bins);
  // Merging runs only when the first binning is wider than the budget, which fit_bin_budget allows
  // only with supervised_bins.
  if (budget.initial > budget.target && m.num_bins >= 4 && n_rows > 0) {
    if (multiclass) {
      merge_bins_multiclass(bins, y, n_rows, budget.target);
    } else {
      merge_bins_supervised(bins, y, n_rows, budget.target);
    }
  }
  copy_split_tuning(bins, m);
  reset_engineered_state(m);
  run_interaction_probe(m, bins, in.x, y, n_rows, n_cols, in.n_rounds, budget.target);
  const EncodingEdges encoding_edges =
      fit_encodings(m, bins, in.x, y, n_rows, n_cols, budget.target);

  // The evaluation set is built only after the encodings, because it needs their edges and must
  // copy the final training column layout. in.eval_x is then emptied because its contents were
  // moved out.
  std::optional<EvalSet> eval;
  if (in.eval_x) {
    eval = build_eval_set(m, bins, encoding_edges, std::move(*in.eval_x), std::move(in.eval_y),
                          in.n_eval_rows, n_cols, in.init_score.has_value());
    in.eval_x.reset();
  }
  register_synthesised_features(m, bins, eval ? &*eval : nullptr, in.x, y, n_rows, n_cols);

  // n_features is read only after every engineered and synthesised column has been appended.
  m.n_features = bins.n_features;
  m.trees.clear();
  m.tree_in_sample.clear();
  m.val_losses.clear();
  m.n_classes = 0;
  m.multiclass_trees_per_class = 1;
  m.multiclass_tree_lr_scale = 1.0;
  m.vertical_prior = VerticalPrior{};

  compute_initial_score(m, y, in.sample_weight);
  // Multiclass returns early: it sets no initial margins and runs no corrective refit.
  if (multiclass) {
    MulticlassInputs mc;
    mc.labels = y;
    mc.n_rows = n_rows;
    mc.n_features = bins.n_features;
    mc.n_rounds = in.n_rounds;
    mc.eval = eval ? &*eval : nullptr;
    mc.init_score = in.init_score;
    mc.eval_init_score = in.eval_init_score;
    mc.sample_weight = in.sample_weight;
    train_multiclass(m, bins, mc);
    m.binned.reset();
    m.binned = std::move(bins);
    return;
  }
  const std::optional<std::vector<double>> margins =
      compute_initial_margins(m, in.x, n_cols, y, in.sample_weight, in.init_score);

  SingleOutputInputs loop;
  loop.y = y;
  loop.n_rows = n_rows;
  loop.n_features = bins.n_features;
  loop.n_rounds = in.n_rounds;
  loop.eval = eval ? &*eval : nullptr;
  loop.x = in.x;
  loop.n_cols = n_cols;
  if (margins) loop.initial_margins = std::span<const double>(*margins);
  loop.eval_init_score = in.eval_init_score;
  loop.sample_weight = in.sample_weight;
  train_single_output(m, bins, loop);
  // Here the refit's evaluation rows carry the eval_init_score, which fit_binned does not pass.
  corrective_block_refit(m, bins, in.x, n_rows, n_cols, y, loop.initial_margins,
                         eval ? std::optional(eval_rows(*eval, in.eval_init_score)) : std::nullopt);

  m.binned.reset();
  m.binned = std::move(bins);
}

}  // namespace vellox
