/*
 * Finishes each tree after growth and periodically refits the whole ensemble. finish_new_tree runs
 * in a fixed order: leaf experts on calibration rows, output shaping, hierarchical and count
 * shrinkage, then the training margins, fold state, leaf correction, evaluation margins, dropout
 * cache, out-of-bag bookkeeping and the push into the model. Each margin update must see the leaf
 * values the model keeps, and the post-growth ratios compare those values with the ones as grown.
 * periodic_refit revisits the stored trees in order, taking each out of the margins, refitting and
 * putting it back.
 */
#include "model/loop/new_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "model/rounds/fold_state.h"
#include "model/leaves/leaf_experts.h"
#include "model/leaves/leaf_shrink.h"
#include "model/loop/objectives.h"
#include "model/rounds/out_of_bag.h"
#include "model/leaves/sibling_block.h"
#include "model/rounds/tree_dropout.h"
#include "model/task_kind.h"
#include "tree/leaf/leaf_refit.h"
#include "tree/leaf/leaf_scaling.h"
#include "tree/leaf/lookup_refit.h"
#include "tree/walk/score_update.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"

namespace vellox {

bool experts_admissible(const VelloxModel& m, const std::vector<bool>& is_categorical) {
  const TaskKind task = parse_task(m.task);
  const bool some_numeric =
      std::find(is_categorical.begin(), is_categorical.end(), false) != is_categorical.end();
  // Every condition must hold; for example two trees per round, or only categorical features, rule
  // experts out whatever expert_leaf_admission says.
  return m.expert_leaf_admission && (task == TaskKind::Binary || task == TaskKind::Regression) &&
         !m.prob_avg && !m.honest && !m.leaf_linear && !m.leaf_quadratic && !m.ramp &&
         m.leaf_correction == 0 && !(m.cat_lookup_smooth > 0.0) && m.n_trees_per_round == 1 &&
         some_numeric;
}

void apply_sample_weights(std::span<double> grad, std::span<double> hess,
                          std::span<const double> weights) {
  const size_t n = grad.size();
  if (hess.size() < n || weights.size() < n) {
    throw InternalError("sample weights shorter than the gradient list");
  }
  for (size_t i = 0; i < n; ++i) {
    // A zero, negative, infinite or NaN weight zeroes both grad and hess, taking the row out of
    // the objective.
    const double w = std::isfinite(weights[i]) && weights[i] > 0.0 ? weights[i] : 0.0;
    grad[i] *= w;
    hess[i] *= w;
  }
}

std::vector<double> post_growth_ratios(std::span<const double> values,
                                       std::span<const double> grown_values) {
  const size_t n = values.size();
  if (grown_values.size() != n) throw InternalError("post-growth ratios: node counts differ");
  // Exact equality returns the empty list that callers read as all ratios 1.
  if (std::equal(values.begin(), values.end(), grown_values.begin())) return {};
  std::vector<double> ratios(n);
  for (size_t v = 0; v < n; ++v) {
    const double r = values[v] / grown_values[v];
    // Example: value 0.3 grown at 0.6 gives 0.5; a node grown at 0 gives NaN.
    ratios[v] = grown_values[v] != 0.0 && std::isfinite(r) ? r : std::numeric_limits<double>::quiet_NaN();
  }
  return ratios;
}

namespace {

// Leaf outputs scaled and shrunk before the tree acts (its step is fixed
// after these).
void shape_leaf_outputs(const NewTreeContext& c, DecisionTree& t, bool scaled_in_job) {
  const VelloxModel& m = *c.model;
  // With T = 4 trees in a sequential round each leaf is multiplied by 0.25.
  if (c.round_trees >= 2 && !scaled_in_job) scale_tree(t, 1.0 / static_cast<double>(c.round_trees));
  if (c.n_rounds != 1 && m.lr_decay < 1.0) {
    // Linear decay from 1 at round 0 to lr_decay at the last round: lr_decay 0.5 over 11 rounds
    // gives 0.95 at round 1 and 0.5 at round 10.
    const double d = 1.0 - (1.0 - m.lr_decay) * static_cast<double>(c.round) /
                               static_cast<double>(c.n_rounds - 1);
    scale_tree(t, d);
  }
  if (c.leaf_factor < 1.0) scale_tree(t, c.leaf_factor);
  // The clamp runs after all scaling, so the cap bounds the value the tree will carry.
  if (m.max_delta_step > 0.0) {
    const double cap = m.max_delta_step;
    for (double& v : t.values) v = std::clamp(v, -cap, cap);
  }
}

// The leave-one-out margins shrink each leaf by its count themselves
// ((n - 1) / (c + n - 1) of the left-out value), so their ratios leave out
// the count factor the tree's leaves took.
std::vector<double> without_count_shrink(const DecisionTree& t, std::vector<double> ratios, double c) {
  // Only leaf ratios are divided; with c not above 0, or no ratios, the list passes through
  // unchanged.
  if (!(c > 0.0) || ratios.empty()) return ratios;
  const size_t n = std::min(ratios.size(), t.node_count.size());
  for (size_t i = 0; i < n; ++i) {
    if (t.is_leaf(i)) ratios[i] /= count_shrink_factor(t.node_count[i], c);
  }
  return ratios;
}

// `leaf_correction` passes: the tree's leaves (and, with the leaf-model
// chooser on, its tables and terms) refitted on every row against fresh
// gradients at the margins that hold it, then put back into the margins.
void correct_leaves(NewTreeContext& c, DecisionTree& t, double w) {
  const VelloxModel& m = *c.model;
  if (m.leaf_correction == 0) return;
  const size_t n = c.train_margins.size();
  std::vector<uint32_t> all_rows(n);
  std::iota(all_rows.begin(), all_rows.end(), 0u);
  std::vector<double> grad(n), hess(n);
  for (uint64_t pass = 0; pass < m.leaf_correction; ++pass) {
    // Gradients are taken while the tree is still in the margins; it is then removed at step w,
    // refitted, and added back at the same step, so each row moves by w times its leaf's change.
    compute_gradients(m, c.labels, c.train_margins, grad, hess);
    if (c.sample_weight) apply_sample_weights(grad, hess, *c.sample_weight);
    predict_binned_parallel(t, *c.bins, c.train_margins, -w);
    refit_leaf_values(t, *c.bins, grad, hess, all_rows, c.lambda, 0.0, m.l1_reg);
    if (m.adaptive_leaf_experts && m.cat_lookup_smooth > 0.0) {
      refit_cat_lookups(t, *c.bins, grad, hess, all_rows, leaf_model_params(m, c.lambda), {}, c.tuple_settings);
    }
    confidence_shrink_leaves(t, *c.bins, c.grad, all_rows, m.leaf_var_shrink);
    predict_binned_parallel(t, *c.bins, c.train_margins, w);
  }
}

// Leave-one-out margins unless the model is honest or the admission flag is set.
bool leave_one_out_update(const NewTreeContext& c) { return !c.model->honest && !c.admission; }

// `ratios`: the leaves' post-growth factors; leave-one-out values follow them.
void update_training_margins(NewTreeContext& c, const ProducedTree& p, double w,
                             std::span<const double> ratios) {
  const DecisionTree& t = p.tree;
  if (leave_one_out_update(c)) {
    leave_one_out_outputs(t, *c.bins, c.train_margins, c.grad, c.hess, w, c.lambda,
                          c.count_shrink, p.sampled, p.leaf_of_row, ratios);
  } else if (!p.leaf_of_row.empty()) {
    // Leaf assignments recorded during growth spare a second walk of the tree.
    predict_by_leaf_index_parallel(t, *c.bins, p.leaf_of_row, c.train_margins, w);
  } else {
    predict_binned_parallel(t, *c.bins, c.train_margins, w);
  }
}

void update_eval_margins(NewTreeContext& c, DecisionTree& t, double w) {
  bool scored = false;
  if (c.self_score_column) {
    const uint64_t col = *c.self_score_column;
    // Marking runs before the early return below, so the tree pushed into the model carries its
    // score nodes even without an evaluation set.
    scored = mark_score_splits(t, static_cast<uint32_t>(col), c.bins->bin_edges[col]);
  }
  if (!c.eval) return;
  const EvalSet& ev = *c.eval;
  if (c.eval_margins.size() < ev.n_eval_rows) {
    throw InternalError("evaluation margins shorter than the evaluation rows");
  }
  const std::span<double> margins = c.eval_margins.subspan(0, ev.n_eval_rows);
  if (scored) {
    // Scored nodes compare against each evaluation row's current margin.
    predict_bins_scored_parallel(t, ev.bins, ev.n_eval_rows, margins, ev.lookup_keys, w);
  } else {
    predict_bins_parallel(t, ev.bins, ev.n_eval_rows, margins, ev.lookup_keys, w);
  }
}

}  // namespace

void finish_new_tree(NewTreeContext& c, ProducedTree&& produced) {
  VelloxModel& m = *c.model;
  DecisionTree& t = produced.tree;
  if (!produced.rows.calibration.empty()) {
    fit_leaf_experts(m, t, *c.bins, c.grad, c.hess, c.train_margins, c.labels,
                     produced.rows.grower, produced.rows.calibration, c.self_score_column,
                     produced.leaf_of_row);
  }
  // Leaf values as grown: leave-one-out and fold margins follow what
  // post-processing does to each leaf.
  const std::vector<double> grown_values =
      produced.scaled_in_job ? std::move(produced.job_grown_values) : t.values;
  shape_leaf_outputs(c, t, produced.scaled_in_job);
  const double f = c.dropout_factor;
  const double w = f * m.learning_rate;
  if (m.hierarchical_shrinkage > 0.0 && t.n_nodes() > 0) {
    // Shrinkage starts at the root, node 0, with the root's own value.
    shrink_subtree(t, 0, t.values[0], m.hierarchical_shrinkage);
  }
  shrink_leaves_by_count(t, c.count_shrink);
  shrink_new_tree(m, t, {c.bins, c.grad, produced.leaf_of_row, c.value_stats, c.eval,
                         c.eval_margins, w});

  // Ratios are taken after every shaping and shrinking step, so a leaf grown at 0.6 and ending at
  // 0.3 halves its leave-one-out outputs too.
  const std::vector<double> ratios = post_growth_ratios(t.values, grown_values);
  update_training_margins(c, produced, w, without_count_shrink(t, ratios, c.count_shrink));
  if (c.fold) c.fold->add_tree(t, *c.bins, c.grad, c.hess, produced.leaf_of_row, c.lambda, w, ratios);
  // Leaf correction removes the tree at step w, so it must follow the training update that added
  // it.
  correct_leaves(c, t, w);
  // Evaluation margins are updated after correction, so they hold the leaf values the model keeps.
  update_eval_margins(c, t, w);

  if (c.dropout) c.dropout->append(t, *c.bins, produced.leaf_of_row);
  // One factor per tree, at the same index as the tree pushed below; tree_prediction_factor and
  // periodic_refit read it by that index.
  m.dart_tree_weights.push_back(f);
  if (c.out_of_bag) {
    if (!produced.scaled_in_job) {
      // A sequential tree passes its sampled rows; a parallel tree passes its in-sample mask and
      // adds nothing when it has none.
      c.out_of_bag->add_tree(t, *c.bins, produced.sampled, w);
    } else if (produced.in_sample) {
      c.out_of_bag->add_tree_masked(t, *c.bins, *produced.in_sample, w);
    }
    if (c.in_bag_masks) {
      if (!produced.scaled_in_job) {
        // The mask is built over all training rows from the sampled list.
        c.in_bag_masks->push_back(in_bag_mask(produced.sampled, c.train_margins.size()));
      } else {
        c.in_bag_masks->push_back(produced.in_sample);
      }
    }
  }
  // Refinement leaves the rows a tree was grown on out of that tree's refit:
  // a parallel round's job recorded them, a sequential honest out-of-bag tree
  // has its in-bag mask.
  if (m.n_refine > 0) {
    if (produced.scaled_in_job && produced.in_sample) {
      m.tree_in_sample.push_back(std::move(*produced.in_sample));
    } else if (!produced.scaled_in_job && !produced.rows.in_bag.empty()) {
      m.tree_in_sample.push_back(std::move(produced.rows.in_bag));
    }
  }
  // Pushed last: every step above reads or changes t before it is moved.
  m.trees.push_back(std::move(t));
}

void periodic_refit(VelloxModel& m, const BinnedData& bins, std::span<const double> y,
                    std::optional<std::span<const double>> sample_weight,
                    std::span<double> train_margins, std::span<double> grad,
                    std::span<double> hess, double count_shrink, const EvalSet* eval,
                    std::span<double> eval_margins) {
  const size_t n = train_margins.size();
  std::vector<uint32_t> all_rows(n);
  std::iota(all_rows.begin(), all_rows.end(), 0u);
  const double lr = m.learning_rate;
  if (eval && eval_margins.size() < eval->n_eval_rows) {
    throw InternalError("evaluation margins shorter than the evaluation rows");
  }
  for (size_t j = 0; j < m.trees.size(); ++j) {
    DecisionTree& t = m.trees[j];
    // A tree acts at lr times its dropout weight (1 without dropout).
    const double step =
        lr * (j < m.dart_tree_weights.size() ? m.dart_tree_weights[j] : 1.0);
    // Removing the tree first makes the gradients those of the remaining ensemble.
    predict_binned_parallel(t, bins, train_margins, -step);
    compute_gradients(m, y, train_margins, grad, hess);
    if (sample_weight) apply_sample_weights(grad, hess, *sample_weight);
    const std::vector<double> old = t.values;
    // The tree as it acted so far (count shrinkage also rescales its terms).
    DecisionTree before;
    // The old tree is copied only when evaluation margins need it taken out.
    if (eval) before = t;
    refit_leaf_values(t, bins, grad, hess, all_rows, m.lambda_reg, 0.0, m.l1_reg);
    shrink_leaves_by_count(t, count_shrink);
    if (m.refine_alpha < 1.0) {
      for (size_t i = 0; i < t.values.size(); ++i) {
        // Blend toward the refit: refine_alpha 0.25, old 0.4 and refit 0.8 give 0.5.
        t.values[i] = old[i] + m.refine_alpha * (t.values[i] - old[i]);
      }
    }
    predict_binned_parallel(t, bins, train_margins, step);
    if (eval) {
      // The evaluation margins follow the refitted tree, so that later
      // validation losses measure the ensemble the model holds.
      const std::span<double> em = eval_margins.subspan(0, eval->n_eval_rows);
      // The old tree's output leaves and the refitted one's enters, both at the same step.
      predict_bins_parallel(before, eval->bins, eval->n_eval_rows, em, eval->lookup_keys, -step);
      predict_bins_parallel(t, eval->bins, eval->n_eval_rows, em, eval->lookup_keys, step);
    }
  }
}

}  // namespace vellox
