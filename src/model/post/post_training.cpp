// Post-training phases of the single-output loop.
#include "model/post/post_training.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model/post/category_offsets.h"
#include "model/predict/predict_context.h"
#include "model/post/refine_ensemble.h"
#include "model/post/soft_leaf_refit.h"
#include "model/post/split_merge.h"
#include "model/loop/validation_loss.h"

namespace vellox {
namespace {

// Relative margin by which the evaluation loss must favour the leaf terms.
constexpr double kTermLossMargin = 0.0005;

// The evaluation matrix must hold exactly n_eval_rows rows of n_cols values.
bool eval_rows_usable(const PostTrainingInputs& in) {
  return in.eval && in.eval->n_eval_rows > 0 && in.n_cols > 0 &&
         in.eval->eval_x.size() / in.n_cols == in.eval->n_eval_rows &&
         in.eval->eval_x.size() % in.n_cols == 0;
}

double ensemble_eval_loss(const VelloxModel& m, const BinnedData& bins,
                          const PostTrainingInputs& in, std::span<const double> widths,
                          double bandwidth) {
  return eval_loss_of_ensemble(m, bins, in.eval, in.eval_start, in.n_cols, widths, bandwidth);
}

// The loss gain the leaf terms must show: for an AUC metric of a "binary"
// model one swapped pair, else a small share of the loss itself.
double term_loss_margin(const VelloxModel& m, const EvalSet& eval, double loss_without) {
  // For AUC one swapped pair is worth 1 / (positives * negatives), e.g. 40 positives and 60
  // negatives give 1 / 2400.
  if (m.task == "binary" && eval_metric_selects_auc(m.eval_metric)) {
    const uint64_t n = eval.n_eval_rows;
    double positives = 0.0;
    for (uint64_t i = 0; i < n && i < eval.eval_y.size(); ++i) positives += eval.eval_y[i] > 0.5;
    const double negatives = static_cast<double>(n) - positives;
    return 1.0 / std::max(positives * negatives, 1.0);
  }
  // Example: a loss of 0.4 asks for a gain of 0.0002; the floor keeps a zero loss from asking for
  // nothing.
  return kTermLossMargin * std::max(std::fabs(loss_without), 1e-12);
}

TrainingRows training_rows(const PostTrainingInputs& in) {
  return {in.y, in.n_rows, in.x, in.n_cols, in.sample_weight, in.initial_margins};
}

struct LeafTermSnapshot {
  std::vector<std::vector<double>> ramp, pair, quad;
};

}  // namespace

void refine_phase(VelloxModel& m, const BinnedData& bins, const PostTrainingInputs& in) {
  if (m.n_refine == 0) return;
  refine_ensemble(m, bins, in.y, in.n_rows, m.n_refine, in.initial_margins);
  const double lambda = merge_lambda(m.lambda_reg);
  const double threshold = merge_threshold(m.split_pessimism, m.gamma);
  for (DecisionTree& t : m.trees) {
    // The merge runs after the refinement, and trees without nodes are skipped.
    if (t.n_nodes() > 0) merge_insignificant_splits(t, 0, lambda, threshold);
  }
}

void leaf_term_check(VelloxModel& m, const BinnedData& bins, const PostTrainingInputs& in) {
  if (!m.leaf_linear || in.n_cols == 0 || in.n_cols != bins.n_features || m.trees.empty() ||
      !eval_rows_usable(in)) {
    return;
  }
  const bool any_terms = std::any_of(m.trees.begin(), m.trees.end(),
                                     [](const DecisionTree& t) { return !t.ramp_slopes.empty(); });
  // Only ramp slopes decide whether any tree has terms.
  if (!any_terms) return;
  const std::vector<double> widths = soft_scales_for(bins, in.n_cols);
  const double with_terms = ensemble_eval_loss(m, bins, in, widths, 0.0);
  // A non-finite loss with terms stops the check and leaves the slopes untouched.
  if (!std::isfinite(with_terms)) return;
  LeafTermSnapshot snap;
  for (DecisionTree& t : m.trees) {
    snap.ramp.push_back(t.ramp_slopes);
    snap.pair.push_back(t.leaf_pair_slopes);
    snap.quad.push_back(t.quad_slopes);
    // Written 0.0 rather than multiplied by it: a dropped NaN or infinite
    // slope must not survive as NaN.
    std::fill(t.ramp_slopes.begin(), t.ramp_slopes.end(), 0.0);
    std::fill(t.leaf_pair_slopes.begin(), t.leaf_pair_slopes.end(), 0.0);
    std::fill(t.quad_slopes.begin(), t.quad_slopes.end(), 0.0);
  }
  // The loss of the same ensemble with every slope zeroed.
  const double without_terms = ensemble_eval_loss(m, bins, in, widths, 0.0);
  const double margin = term_loss_margin(m, *in.eval, without_terms);
  // Example: with 0.3990, without 0.4 and margin 0.0002 give 0.3992 < 0.4, so the slopes come
  // back; when the terms lose, they stay zeroed.
  if (!std::isfinite(without_terms) || with_terms + margin < without_terms) {
    for (size_t i = 0; i < m.trees.size(); ++i) {
      m.trees[i].ramp_slopes = std::move(snap.ramp[i]);
      m.trees[i].leaf_pair_slopes = std::move(snap.pair[i]);
      m.trees[i].quad_slopes = std::move(snap.quad[i]);
    }
  }
}

void soft_leaf_calibration(VelloxModel& m, const BinnedData& bins, const PostTrainingInputs& in) {
  const double setting = m.soft_leaf_bandwidth;
  if (setting == 0.0 || std::isnan(setting) || in.n_cols == 0 || in.n_cols != bins.n_features ||
      in.n_rows == 0 || m.trees.empty() || (m.task != "regression" && m.task != "binary")) {
    return;
  }
  const std::vector<double> widths = soft_scales_for(bins, in.n_cols);
  std::vector<double> candidates;
  if (setting < 0.0) {
    candidates.assign(std::begin(kSoftLeafCandidates), std::end(kSoftLeafCandidates));
  } else {
    candidates.push_back(setting);
  }
  const bool judged = eval_rows_usable(in);
  // Choosing among candidates needs evaluation rows; a fixed bandwidth without them is applied
  // anyway.
  if (!judged && setting < 0.0) return;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The bandwidth-0 loss is the baseline a candidate must beat strictly; without evaluation rows
  // best is infinite and each loss is -infinity, so the single fixed candidate always wins.
  double best = judged ? ensemble_eval_loss(m, bins, in, widths, 0.0) : kInf;

  // The refit also rewrites the leaves' hessian masses and counts, which the
  // pruned prediction reads: all three are restored between candidates.
  struct Leaves {
    std::vector<double> values, h_sum;
    std::vector<uint32_t> count;
  };
  std::vector<Leaves> saved;
  saved.reserve(m.trees.size());
  for (const DecisionTree& t : m.trees) saved.push_back({t.values, t.node_h_sum, t.node_count});
  const auto restore = [&] {
    for (size_t i = 0; i < m.trees.size(); ++i) {
      m.trees[i].values = saved[i].values;
      m.trees[i].node_h_sum = saved[i].h_sum;
      m.trees[i].node_count = saved[i].count;
    }
  };
  const TrainingRows rows = training_rows(in);
  double best_bandwidth = 0.0;
  bool last_won = false;
  for (const double b : candidates) {
    // Each candidate refits from the same saved leaves.
    restore();
    soft_leaf_refit(m, bins, rows, widths, b);
    const double loss = judged ? ensemble_eval_loss(m, bins, in, widths, b) : -kInf;
    // Strict comparison: on a tie the earlier candidate stays.
    last_won = loss < best;
    if (last_won) {
      best = loss;
      best_bandwidth = b;
    }
  }
  // The refit is deterministic: when the last candidate won, the trees
  // already hold what refitting it again from the copy would give.
  if (!last_won) {
    restore();
    if (best_bandwidth > 0.0) soft_leaf_refit(m, bins, rows, widths, best_bandwidth);
  }
  // 0 when no candidate won.
  m.soft_predict_bandwidth = best_bandwidth;
}

void run_post_training_phases(VelloxModel& m, const BinnedData& bins, const PostTrainingInputs& in,
                              const ResplitLeaves* resplit) {
  // The documented order; each phase checks its own gate, and the category offsets run last on the
  // final trees.
  if (resplit) leaf_split_phase(m, bins, in, *resplit);
  refine_phase(m, bins, in);
  leaf_term_check(m, bins, in);
  soft_leaf_calibration(m, bins, in);
  fit_category_offsets(m, bins, training_rows(in));
}

}  // namespace vellox
