/*
 * Sets up and runs multiclass training. It checks the inputs, fixes the class count and the
 * model's tree bookkeeping, fills a MulticlassState and loops over the rounds. Each round
 * refreshes the probabilities and then grows one of four round kinds: ordered multi-output,
 * multi-output, pair or per-class. end_of_round records into a RoundOutcome and may stop the loop,
 * and after_rounds finishes from that outcome. The state keeps references to the model, bins and
 * inputs, so all three must outlive it.
 */
#include "model/multiclass/multiclass_loop.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "model/loop/boosting_loop_validation.h"
#include "model/rounds/column_sampling.h"
#include "model/multiclass/multiclass_rounds.h"
#include "model/multiclass/multiclass_state.h"
#include "model/multiclass/multiout_rounds.h"
#include "model/loop/tree_production.h"
#include "tree/bins/binning_columns.h"
#include "tree/grow/grow_params.h"
#include "util/errors.h"

namespace vellox {

namespace {

// Largest label class + 1 (1 without labels); the callers bound the labels.
uint64_t class_count(std::span<const double> labels) {
  uint64_t largest = 0;
  // For example, labels {0, 3, 1} give 4 classes, and an empty list gives 1.
  for (double v : labels) largest = std::max(largest, class_index(v));
  return largest + 1;
}

constexpr uint64_t kMaxReservedTrees = uint64_t{1} << 16;

// A loaded fold_ordered of 1 counts as 2 and one above 16 as 16, as the
// constructor clamps it.
uint64_t normalised_folds(uint64_t v) { return v == 1 ? 2 : std::min<uint64_t>(v, 16); }

}  // namespace

// A matching init_score wins outright and base is ignored. An init_score of the wrong size gives
// all zeros. Without one, base is copied into every row only if it holds exactly n_classes values.
std::vector<double> multiclass_start_margins(std::optional<std::span<const double>> init,
                                             std::span<const double> base, uint64_t n_rows,
                                             uint64_t n_classes) {
  std::vector<double> out(n_rows * n_classes, 0.0);
  if (init) {
    if (init->size() == out.size()) std::copy(init->begin(), init->end(), out.begin());
    return out;
  }
  if (base.size() == n_classes) {
    for (uint64_t i = 0; i < n_rows; ++i) std::copy(base.begin(), base.end(), out.begin() + i * n_classes);
  }
  return out;
}

MulticlassState::MulticlassState(VelloxModel& model, BinnedData& b, const MulticlassInputs& inputs)
    : m(model), bins(b), in(inputs), rng(model.seed) {}

void train_multiclass(VelloxModel& m, BinnedData& bins, const MulticlassInputs& in) {
  // These checks come before any member of the model is set, so a mismatch throws with the model
  // untouched.
  if (in.labels.size() < in.n_rows || bins.n_rows != in.n_rows || in.n_rows > UINT32_MAX ||
      (in.sample_weight && in.sample_weight->size() < in.n_rows)) {
    throw InternalError("multiclass training: labels, bins or weights do not match the row count");
  }
  MulticlassState s(m, bins, in);
  s.n_rows = in.n_rows;
  s.K = class_count(in.labels.first(in.n_rows));
  m.n_classes = s.K;
  const uint64_t K = s.K;

  s.F0 = multiclass_start_margins(in.init_score, m.class_base_scores, s.n_rows, K);
  s.F = s.F0;
  s.P.assign(s.n_rows * K, 0.0);
  s.g.assign(s.n_rows, 0.0);
  s.h.assign(s.n_rows, 0.0);

  s.slots = std::max<uint64_t>(m.n_trees_per_round, 1);
  m.multiclass_trees_per_class = s.slots;
  m.multiclass_tree_lr_scale = 1.0;
  uint64_t buckets = 0;
  // Ordered multi-output spreads each class over slots * buckets trees, each at 1 / buckets of the
  // rate. For example, one slot and 4 buckets give 4 trees per class at scale 0.25.
  if (ordered_multi_output(m, s.n_rows)) {
    buckets = ordered_bucket_count(m, s.n_rows);
    m.multiclass_trees_per_class = s.slots * buckets;
    m.multiclass_tree_lr_scale = 1.0 / static_cast<double>(buckets);
  }
  // Room for the trees of every round, within reason: early stopping may end
  // a run of many rounds long before its last, and the count may overflow.
  uint64_t per_round = 0, planned = 0;
  // For example, K = 3 with 2 trees per class over 20000 rounds plans 120000 trees, but only 65536
  // more are reserved. An overflowing product reserves nothing.
  if (!__builtin_mul_overflow(K, m.multiclass_trees_per_class, &per_round) &&
      !__builtin_mul_overflow(per_round, in.n_rounds, &planned)) {
    m.trees.reserve(m.trees.size() + std::min<uint64_t>(planned, kMaxReservedTrees));
  }
  // The weights are cleared for the fresh run, which makes every tree weigh 1.0.
  m.dart_tree_weights.clear();

  s.policy = m.grow_policy;
  // A nonzero max_leaves sets the leaf budget; otherwise the budget comes from max_depth.
  s.leaf_budget = m.max_leaves != 0 ? m.max_leaves : leaves_for_depth(m.max_depth);
  s.all_rows.resize(s.n_rows);
  std::iota(s.all_rows.begin(), s.all_rows.end(), uint32_t{0});

  if (in.eval) {
    const uint64_t n_eval = in.eval->n_eval_rows;
    if (in.eval->eval_y.size() < n_eval) throw InternalError("multiclass training: short evaluation labels");
    s.E0 = multiclass_start_margins(in.eval_init_score, m.class_base_scores, n_eval, K);
    s.E = s.E0;
  }

  s.monotone.assign(m.monotone_constraints.begin(), m.monotone_constraints.end());
  if (s.monotone.size() < in.n_features) s.monotone.resize(in.n_features, 0);
  // With several trees per class in a round, each one contributes 1 / slots of its step.
  s.per_tree_factor = s.slots >= 2 ? 1.0 / static_cast<double>(s.slots) : 1.0;
  s.count_shrink = m.ordered_boost && !m.prob_avg ? 4.0 : 0.0;
  s.tuple_settings = cat_tuple_settings(m, bins);

  s.grad_settings.n_classes = K;
  s.grad_settings.label_smooth = m.label_smooth;
  s.grad_settings.class_weights = m.class_weights;
  s.grad_settings.sample_weight = in.sample_weight;

  const uint64_t fold_ordered = normalised_folds(m.fold_ordered);
  if (buckets > 0) deal_buckets(s.ordered, buckets, m.seed, s.n_rows, s.F0);
  // Passing buckets > 0 as ordered_multi means fold-ordered tracks are never used together with
  // ordered buckets.
  const FoldDecision fob = decide_fold_ordered(fold_ordered, m.multi_output_tree, buckets > 0, s.n_rows);
  if (fob_debug_enabled()) {
    // The log shows the raw fold_ordered, not the normalised value used in the decision.
    write_stderr_line(fob_setup_line(m.fold_ordered, m.multi_output_tree, buckets > 0, s.n_rows, fob.use,
                                     fob.folds));
  }
  // Every fold track starts from the same starting margins as F.
  if (fob.use) deal_folds(s.folds, fob.folds, m.seed, s.n_rows, K, s.F0);

  // The growers build histograms from the row-major bins.
  ensure_row_major_bins(bins);

  // Pair rounds need a single tree per class, at least two classes, the sequence flag and honest
  // off.
  const bool pair_rounds = s.slots == 1 && K >= 2 && m.multiclass_pair_sequence && !m.honest;
  RoundOutcome outcome;
  for (uint64_t r = 0; r < in.n_rounds; ++r) {
    // The usage-weighted column draws of this round see every earlier tree.
    if (m.diversity_penalty > 0.0) update_feature_usage_ema(m, in.n_features);
    // Ordered buckets take priority over multi-output, and multi-output over pair rounds.
    if (s.ordered.active()) {
      ordered_probabilities(s);
      run_ordered_multiout_round(s, r);
    } else if (m.multi_output_tree) {
      round_probabilities(s);
      run_multiout_round(s, r);
    } else if (pair_rounds) {
      round_probabilities(s);
      run_pair_round(s, r);
    } else {
      round_probabilities(s);
      run_per_class_round(s, r);
    }
    if (end_of_round(s, r, outcome)) break;
  }
  // This runs whether the loop ended early or ran all rounds, with whatever outcome the last
  // end_of_round left.
  after_rounds(s, outcome);
}

}  // namespace vellox
