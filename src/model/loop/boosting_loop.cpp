#include "model/loop/boosting_loop.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "model/rounds/adam_scaling.h"
#include "model/rounds/bagging.h"
#include "model/loop/boosting_loop_schedule.h"
#include "model/loop/boosting_loop_validation.h"
#include "model/rounds/column_sampling.h"
#include "model/rounds/cyclic_features.h"
#include "model/rounds/feature_pressure.h"
#include "model/leaves/leaf_experts.h"
#include "model/rounds/fold_state.h"
#include "model/rounds/goss.h"
#include "model/rounds/grad_clip.h"
#include "model/rounds/grad_momentum.h"
#include "model/loop/new_tree.h"
#include "model/loop/objectives.h"
#include "model/rounds/orthogonalise.h"
#include "model/rounds/out_of_bag.h"
#include "model/rounds/residual_focus.h"
#include "model/loop/round_jobs.h"
#include "model/rounds/row_sampling.h"
#include "model/rounds/split_lists.h"
#include "model/post/post_training.h"
#include "model/leaves/sibling_block.h"
#include "model/task_kind.h"
#include "model/rounds/tree_dropout.h"
#include "model/loop/tree_production.h"
#include "model/loop/validation_loss.h"
#include "model/fit/vertical_prior.h"
#include "tree/bins/binning_columns.h"
#include "tree/leaf/resplit_leaves.h"
#include "util/errors.h"
#include "util/huge_pages.h"
#include "util/rng.h"

namespace vellox {

uint64_t trees_per_round(const VelloxModel& m, uint64_t n_features) {
  const uint64_t per_round = std::max<uint64_t>(m.n_trees_per_round, 1);
  if (!m.cyclic_features) return per_round;
  uint64_t k = n_features;
  if (m.cyclic_max_features_per_round > 0) k = std::min(k, m.cyclic_max_features_per_round);
  k = std::max<uint64_t>(k, 1);
  if (m.adaptive_cyclic_order && m.cyclic_feature_reuse) {
    const uint64_t revisits = m.cyclic_revisit_trees > 0 ? m.cyclic_revisit_trees : per_round;
    k += std::min<uint64_t>(revisits, 16);
  }
  return k;
}

bool uses_self_score_column(const VelloxModel& m, const BinnedData& bins) {
  const bool any_categorical =
      std::find(bins.is_categorical.begin(), bins.is_categorical.end(), true) !=
      bins.is_categorical.end();
  return m.self_score_splits && m.task != "poisson" && m.grow_policy == "depthwise" &&
         !any_categorical && !(m.dart_rate > 0.0) && m.refine_every == 0 && m.n_refine == 0 &&
         m.n_leaf_splits == 0 && !(m.sign_confidence_gamma > 0.0) && !m.ramp && !m.leaf_linear &&
         !m.adaptive_leaf_experts && !(m.cat_lookup_smooth > 0.0) && !m.sparse_oblique_splits &&
         !m.interval_splits && (!m.ordered_boost || m.subsample_rate >= 1.0) &&
         !(m.ortho_alpha > 0.0);
}

namespace {

// Bin budget of the self-score column.
uint64_t self_score_bins(const VelloxModel& m, uint64_t n_rows) {
  return std::min<uint64_t>(std::max<uint64_t>(n_rows / 4, 32), m.num_bins);
}

std::vector<double> starting_eval_margins(const VelloxModel& m, const SingleOutputInputs& in) {
  const uint64_t n = in.eval->n_eval_rows;
  if (in.eval_init_score) {
    if (in.eval_init_score->size() == n) {
      return std::vector<double>(in.eval_init_score->begin(), in.eval_init_score->end());
    }
    return std::vector<double>(n, m.base_score);
  }
  const std::vector<double>& ex = in.eval->eval_x;
  if (!m.vertical_prior.effects.empty() && ex.size() == n * in.n_cols) {
    std::vector<double> out(n);
    const std::span<const double> all(ex);
    for (uint64_t r = 0; r < n; ++r) {
      out[r] = vertical_prior_value(m.vertical_prior, all.subspan(r * in.n_cols, in.n_cols));
    }
    return out;
  }
  return std::vector<double>(n, m.base_score);
}

double count_shrink_strength(const VelloxModel& m) {
  if (!m.ordered_boost || m.prob_avg) return 0.0;
  return m.task == "regression" || m.task == "poisson" ? 2.0 : 3.0;
}

// What a round decided before its trees: the tree count T, its kind and
// the feature choices taken once for the whole round.
struct RoundPlan {
  uint64_t trees = 1;
  bool ncl = false;       // a negative-correlation round (sequential)
  bool parallel = false;  // T >= 2 without negative correlation or bagging weights
  std::optional<uint64_t> main_effect;  // tree 0 grows on this feature alone
  std::vector<uint64_t> cyclic_order;   // a parallel round's adaptive cyclic order
  RoundGradients lists;                 // the round-level split lists (or the plain ones)
};

// Everything the loop owns for one call.
struct Loop {
  VelloxModel& m;
  BinnedData& bins;
  const SingleOutputInputs& in;

  std::vector<double> margins;       // training margins
  std::vector<double> eval_margins;  // evaluation margins
  std::vector<double> grad, hess;
  Rng rng;
  PhaseSchedule schedule;
  double saved_rank_mix = 0.0, saved_rank_start = 0.0;
  double saved_focus = 0.0, saved_focus_end = 0.0;
  EarlyStopping stopping;
  std::vector<int8_t> monotone;
  std::vector<uint8_t> feature_mask;  // all features allowed
  std::vector<uint32_t> all_rows;
  GrowBuffers grow_buffers;  // the grower's working memory, reused by every tree
  GrowBufferPool job_buffers;  // the same for the jobs of parallel rounds
  uint64_t configured_trees = 1;
  bool admission = true;
  bool experts = false;              // leaf experts admissible (set-up)
  EnsembleValueStats value_stats;    // running sums of the model's node values
  double count_shrink = 0.0;
  std::optional<CatTupleSettings> tuple_settings;  // pair and tuple tables of the lookup refits
  std::optional<uint64_t> self_score_column;
  uint64_t self_score_budget = 0;
  LossSettings loss;

  // Gradient transforms, dropout and their state (each off by default).
  GradMomentum momentum{0.0, 0};
  AdamScaling adam{0.0, 1e-8, 0};
  TreeDropout dropout{0.0};
  std::optional<FoldState> fold;
  std::optional<OutOfBagState> out_of_bag;
  SplitLists split_lists;
  SplitLists round_split_lists;       // the round's split lists (round-level choices, jobs)
  bool uses_pressures = false;        // some option of the run reads feature pressures
  PressureCache plain_pressures;      // pressures of the plain lists
  PressureCache split_pressures;      // pressures of the round's split lists
  std::vector<double> ncl_grad, ncl_hess;  // gradients between negative-correlation trees
  uint64_t previous_begin = 0, previous_end = 0;  // the previous round's trees (`ortho_alpha`)
  std::vector<double> best_dart_weights;          // `dart_tree_weights` after the best round
  std::optional<SiblingBlockSnapshot> sibling;    // the round-start copies of the sibling-block correction

  Loop(VelloxModel& model, BinnedData& b, const SingleOutputInputs& inputs)
      : m(model), bins(b), in(inputs), rng(model.seed) {}

  std::span<const double> labels() const { return in.y.subspan(0, in.n_rows); }
  void set_up();
  // Returns true when early stopping ends the run in round r.
  bool run_round(uint64_t r);
  void refresh_self_score_column();
  void plain_gradients(std::span<const double> at);
  void round_gradients(uint64_t r);
  std::span<const uint32_t> tree_rows(uint64_t r, uint64_t t, uint64_t round_trees,
                                      const std::vector<std::vector<uint32_t>>& round_rows,
                                      std::vector<uint32_t>& own);
  TreeHooks tree_hooks();
  RoundGradients round_lists(bool build);
  RoundPlan plan_round(uint64_t r, double lambda);
  NewTreeContext tree_context(uint64_t r, uint64_t round_trees, double lambda);
  void run_sequential_round(uint64_t r, uint64_t depth, double lambda, const RoundPlan& plan);
  void run_parallel_round(uint64_t r, uint64_t depth, double lambda, const RoundPlan& plan);
  void blend_ncl_gradients();
  bool choose_tree_features(uint64_t r, uint64_t t, const RoundPlan& plan,
                            std::optional<CyclicRound>& cyclic, std::optional<NclRound>& ncl,
                            TreeSettings& ts, std::vector<uint8_t>& mask);
  void after_rounds();
};

void Loop::set_up() {
  const uint64_t n = in.n_rows;
  if (in.y.size() < n || bins.n_rows != n || (in.initial_margins && in.initial_margins->size() < n) ||
      (in.sample_weight && in.sample_weight->size() < n)) {
    throw InternalError("boosting loop: labels, margins, weights or bins shorter than n_rows");
  }
  if (in.initial_margins) {
    margins.assign(in.initial_margins->begin(), in.initial_margins->begin() + n);
  } else {
    margins.assign(n, m.base_score);
  }
  // Histograms read the gradients at each node's scattered rows.
  reserve_huge(grad, n);
  reserve_huge(hess, n);
  grad.assign(n, 0.0);
  hess.assign(n, 0.0);
  m.dart_tree_weights.clear();

  if (uses_self_score_column(m, bins)) {
    self_score_budget = self_score_bins(m, n);
    self_score_column = replace_binned_column(bins, std::nullopt, margins, self_score_budget);
  }
  if (in.eval) eval_margins = starting_eval_margins(m, in);

  const uint64_t n_features = bins.n_features;
  monotone.assign(m.monotone_constraints.begin(), m.monotone_constraints.end());
  if (monotone.size() < n_features) monotone.resize(n_features, 0);
  feature_mask.assign(n_features, 1);
  all_rows.resize(n);
  std::iota(all_rows.begin(), all_rows.end(), 0u);

  configured_trees = trees_per_round(m, n_features);
  uses_pressures = (m.cyclic_features && m.adaptive_cyclic_order) || m.ncl_lambda > 0.0 ||
                   (!m.cyclic_features && m.main_effect_interval != 0);
  experts = experts_admissible(m, bins.is_categorical);
  admission = parse_task(m.task) == TaskKind::Binary ? experts : true;
  count_shrink = count_shrink_strength(m);
  tuple_settings = cat_tuple_settings(m, bins);
  schedule = parse_schedule(m.phase_schedule, m.max_depth);
  saved_rank_mix = m.rank_mix_alpha;
  saved_rank_start = m.rank_mix_start_frac;
  saved_focus = m.binary_focus_gamma;
  saved_focus_end = m.binary_focus_end_frac;
  loss = loss_settings(m);
  momentum = GradMomentum(m.grad_momentum, n);
  adam = AdamScaling(m.adam_beta2, m.adam_eps, n);
  dropout = TreeDropout(m.dart_rate);
  if (uses_out_of_bag_state(m)) out_of_bag.emplace(n, m.base_score);
  ensure_row_major_bins(bins);
  if (uses_fold_state(m, n, out_of_bag.has_value())) fold.emplace(m.fold_ordered, m.seed, margins);
}

void Loop::refresh_self_score_column() {
  if (!self_score_column) return;
  replace_binned_column(bins, self_score_column, margins, self_score_budget);
  plain_pressures.invalidate(*self_score_column);
  split_pressures.invalidate(*self_score_column);
}

// The round's plain lists at the given margins, sample weights applied.
void Loop::plain_gradients(std::span<const double> at) {
  compute_gradients(m, labels(), at, grad, hess);
  if (in.sample_weight) apply_sample_weights(grad, hess, *in.sample_weight);
}

// Margins for the gradients (out-of-bag blend, fold margins or the
// training margins), then momentum, Adam scaling, orthogonalisation,
// clipping and tree dropout. A round that drops trees takes fresh gradients
// at the training margins without them, and none of the transforms.
void Loop::round_gradients(uint64_t r) {
  const uint64_t ensemble = m.trees.size();
  std::span<const double> at = margins;
  if (out_of_bag && ensemble >= 2) {
    out_of_bag->blend(r, in.n_rounds, ensemble, m.base_score, margins);
    at = out_of_bag->blended;
  } else if (fold) {
    at = fold->margins;
  }
  plain_gradients(at);
  momentum.apply(r, grad, hess);
  adam.apply(grad, hess);
  if (m.ortho_alpha > 0.0 && previous_end > previous_begin) {
    const std::span<const DecisionTree> previous(m.trees.data() + previous_begin,
                                                 previous_end - previous_begin);
    orthogonalise_gradients(m.ortho_alpha, previous, bins, grad);
  }
  clip_gradients(m.grad_clip, grad);
  if (dropout.on() && dropout.drop(m, bins, margins, rng)) plain_gradients(margins);
}

// Rows of tree t: GOSS in a single-tree round, the round's row set t, or
// `sample_rows` (the all-rows list when it would keep every row).
std::span<const uint32_t> Loop::tree_rows(uint64_t r, uint64_t t, uint64_t round_trees,
                                          const std::vector<std::vector<uint32_t>>& round_rows,
                                          std::vector<uint32_t>& own) {
  if (goss_applies(m, round_trees)) {
    own = goss_rows(m, grad, hess, r, in.n_rounds, rng);
    return own;
  }
  if (t < round_rows.size()) return round_rows[t];
  if (samples_every_row(m)) return all_rows;
  own = sample_rows(m.subsample_rate, m.use_bootstrap, rng, in.n_rows);
  return own;
}

// The per-tree steps between the row partition and the grower: bagging
// weights on the grower rows, then the split lists from the plain lists as
// they now are; an honest tree with bagging weights estimates its leaves
// from fresh plain lists.
TreeHooks Loop::tree_hooks() {
  TreeHooks hooks;
  const bool bagging = m.bagging_temperature > 0.0;
  if (bagging || residual_focus_split_only(m) || split_criterion_applies(m)) {
    hooks.after_partition = [this, bagging](std::span<const uint32_t> grower, RoundGradients& lists) {
      if (bagging) apply_bagging_weights(m.bagging_temperature, grower, grad, hess, rng);
      split_lists.build(m, labels(), grad, hess);
      if (split_lists.active) {
        lists.split_grad = split_lists.grad;
        lists.split_hess = split_lists.hess;
        lists.split_only_transform = true;
      }
    };
  }
  if (bagging && m.honest) hooks.before_honest_leaves = [this] { plain_gradients(margins); };
  return hooks;
}

// The round's split and plain lists; `build` makes the round-level split
// lists (a sequential round's trees make their own after their bagging
// weights).
RoundGradients Loop::round_lists(bool build) {
  RoundGradients lists{grad, hess, grad, hess, false};
  if (!build || !(residual_focus_split_only(m) || split_criterion_applies(m))) return lists;
  round_split_lists.build(m, labels(), grad, hess);
  if (round_split_lists.active) {
    lists.split_grad = round_split_lists.grad;
    lists.split_hess = round_split_lists.hess;
    lists.split_only_transform = true;
  }
  return lists;
}

// Round steps 11 to 13: the tree count (reduced in a negative-correlation
// round), the main-effect feature, the parallel round's cyclic order.
RoundPlan Loop::plan_round(uint64_t r, double lambda) {
  RoundPlan plan;
  plan.trees = configured_trees;
  const uint64_t n_features = bins.n_features;
  const bool main_effect_round = !m.cyclic_features && n_features > 0 &&
                                 m.main_effect_interval != 0 && (r + 1) % m.main_effect_interval == 0;
  const bool ncl_count = plan.trees >= 2 && m.ncl_lambda > 0.0 && n_features >= 2;
  const bool parallel_kind = !(m.ncl_lambda > 0.0) && !(m.bagging_temperature > 0.0);
  // A parallel round keeps the configured count, so its jobs' lists are known here.
  plan.lists = round_lists(ncl_count || main_effect_round || (plan.trees >= 2 && parallel_kind));
  if (uses_pressures) {
    const PressureSettings settings{m.split_pessimism, lambda, m.gamma};
    plain_pressures.bind(bins, grad, hess, settings);
    split_pressures.bind(bins, plan.lists.split_grad, plan.lists.split_hess, settings);
  }
  if (ncl_count) plan.trees = ncl_tree_count(split_pressures.all(), plan.trees);
  plan.ncl = m.ncl_lambda > 0.0 && plan.trees >= 2;
  plan.parallel = plan.trees >= 2 && parallel_kind;
  if (plan.parallel && m.cyclic_features && m.adaptive_cyclic_order && n_features > 0) {
    plan.cyclic_order = pressure_order(plain_pressures.all());
  }
  if (main_effect_round) {
    const std::span<const double> pressures = split_pressures.all();
    std::vector<std::pair<uint64_t, double>> scores(pressures.size());
    for (size_t f = 0; f < pressures.size(); ++f) scores[f] = {f, pressures[f]};
    plan.main_effect = pick_best_score(std::move(scores), self_score_column, m.gamma);
  }
  return plan;
}

NewTreeContext Loop::tree_context(uint64_t r, uint64_t round_trees, double lambda) {
  NewTreeContext c;
  c.model = &m;
  c.bins = &bins;
  c.train_margins = margins;
  c.eval = in.eval;
  c.eval_margins = eval_margins;
  c.grad = grad;
  c.hess = hess;
  c.admission = admission;
  c.count_shrink = count_shrink;
  c.self_score_column = self_score_column;
  c.round = r;
  c.n_rounds = in.n_rounds;
  c.round_trees = round_trees;
  c.lambda = lambda;
  c.labels = labels();
  c.value_stats = &value_stats;
  c.dropout_factor = dropout.factor();
  c.leaf_factor = out_of_bag && in.n_rows > 99 ? out_of_bag->leaf_factor : 1.0;
  c.fold = fold ? &*fold : nullptr;
  c.out_of_bag = out_of_bag ? &*out_of_bag : nullptr;
  c.dropout = dropout.on() ? &dropout : nullptr;
  c.in_bag_masks = sibling && sibling->keeps_masks ? &sibling->in_bag : nullptr;
  c.sample_weight = in.sample_weight;
  c.tuple_settings = tuple_settings ? &*tuple_settings : nullptr;
  return c;
}

// Between the trees of a negative-correlation round: the plain lists move
// toward the derivatives at the margins that now hold the trees just added.
void Loop::blend_ncl_gradients() {
  const double l = std::clamp(m.ncl_lambda, 0.0, 1.0);
  ncl_grad.resize(in.n_rows);
  ncl_hess.resize(in.n_rows);
  compute_gradients(m, labels(), margins, ncl_grad, ncl_hess);
  if (in.sample_weight) apply_sample_weights(ncl_grad, ncl_hess, *in.sample_weight);
  for (size_t i = 0; i < grad.size(); ++i) {
    grad[i] = (1.0 - l) * grad[i] + l * ncl_grad[i];
    hess[i] = (1.0 - l) * hess[i] + l * ncl_hess[i];
  }
}

// Whether every tree may split on every feature without a draw: no column
// sampling, no diversity draw, no feature views.
bool all_columns_always(const VelloxModel& m, uint64_t n_features) {
  return m.colsample_bytree >= 1.0 && !(m.diversity_penalty > 0.0) &&
         m.feature_view_groups.size() != n_features;
}

// Feature mask and root feature of tree t of a sequential round: the
// main-effect feature alone, the cyclic choice (with its partner), the
// adaptive mask of a negative-correlation round or a column sample, then a
// negative-correlation round's root anchor. An empty mask allows every
// feature. False when the cyclic stop rule ends the round's trees.
bool Loop::choose_tree_features(uint64_t r, uint64_t t, const RoundPlan& plan,
                                std::optional<CyclicRound>& cyclic, std::optional<NclRound>& ncl,
                                TreeSettings& ts, std::vector<uint8_t>& mask) {
  const uint64_t n_features = bins.n_features;
  const uint64_t round_trees = plan.trees;
  if (t == 0 && plan.main_effect) {
    const TreeVariant v = round_tree_variant(m, t, round_trees, ts.depth, ts.lambda, true);
    ts.depth = v.depth;
    ts.policy = v.policy;
    ts.extra_trees = v.extra_trees;
    ts.bare_splits = true;
    mask.assign(n_features, 0);
    mask[*plan.main_effect] = 1;
  } else if (cyclic) {
    const std::optional<uint64_t> f = cyclic->choose(r, t, round_trees, plain_pressures);
    if (!f) return false;
    mask.assign(n_features, 0);
    mask[*f] = 1;
    if (m.cyclic_partner_features) {
      if (const auto partner = pick_cyclic_partner(m, bins, *f, grad, hess, ts.lambda)) mask[*partner] = 1;
      ts.root_feature = *f;
    }
  } else if (ncl && m.adaptive_feature_mask) {
    mask = ncl->adaptive_mask(m, plain_pressures.all());
  } else if (!all_columns_always(m, n_features)) {
    mask = sample_columns_by_view(m, rng, n_features, r, t);
  }
  if (ncl && m.adaptive_root_anchor && !(t == 0 && plan.main_effect) && !cyclic) {
    if (const auto anchor = ncl->root_anchor(m, plain_pressures.all())) {
      if (mask.empty()) mask.assign(n_features, 1);
      mask[*anchor] = 1;
      ts.root_feature = *anchor;
    }
  }
  return true;
}

void Loop::run_sequential_round(uint64_t r, uint64_t depth, double lambda, const RoundPlan& plan) {
  const uint64_t round_trees = plan.trees;
  const uint64_t n_features = bins.n_features;
  std::vector<std::vector<uint32_t>> round_rows;
  if (round_trees >= 2 && !samples_every_row(m)) {
    round_rows = sample_round_rows(m, rng, in.n_rows, round_trees);
  }
  const TreeHooks hooks = tree_hooks();
  const RoundGradients rg{grad, hess, grad, hess, false};
  std::optional<CyclicRound> cyclic;
  if (m.cyclic_features && n_features > 0) cyclic.emplace(m, n_features, plain_pressures);
  std::optional<NclRound> ncl;
  if (plan.ncl) ncl.emplace(n_features);
  const bool plain_lists_move = m.bagging_temperature > 0.0 || plan.ncl;
  for (uint64_t t = 0; t < round_trees; ++t) {
    // The column was just refreshed for the first tree.
    if (t > 0) refresh_self_score_column();
    std::vector<uint32_t> own_rows;
    const std::span<const uint32_t> rows = tree_rows(r, t, round_trees, round_rows, own_rows);
    if (goss_applies(m, round_trees) && uses_pressures) plain_pressures.invalidate_all();

    TreeSettings ts;
    ts.round = r;
    ts.tree = t;
    ts.lambda = lambda;
    ts.depth = depth;
    ts.monotone = monotone;
    ts.grow_buffers = &grow_buffers;
    ts.calibration = calibration_split_applies(m, experts, round_trees);
    ts.hooks = &hooks;
    ts.tuple_settings = tuple_settings ? &*tuple_settings : nullptr;
    std::vector<uint8_t> mask;
    if (!choose_tree_features(r, t, plan, cyclic, ncl, ts, mask)) break;
    ts.feature_mask = mask.empty() ? std::span<const uint8_t>(feature_mask) : std::span<const uint8_t>(mask);
    ProducedTree produced = produce_tree(m, bins, rg, ts, rows, rng);
    NewTreeContext c = tree_context(r, round_trees, lambda);
    finish_new_tree(c, std::move(produced));
    if (plan.ncl && t + 1 < round_trees) blend_ncl_gradients();
    if (plain_lists_move && uses_pressures) plain_pressures.invalidate_all();
  }
}

void Loop::run_parallel_round(uint64_t r, uint64_t depth, double lambda, const RoundPlan& plan) {
  const uint64_t round_trees = plan.trees;
  RoundJobInputs jobs;
  jobs.model = &m;
  jobs.bins = &bins;
  jobs.lists = plan.lists;
  std::vector<std::vector<uint32_t>> round_rows;
  if (samples_every_row(m)) {
    jobs.row_sets.assign(round_trees, all_rows);
  } else {
    round_rows = sample_round_rows(m, rng, in.n_rows, round_trees);
    jobs.row_sets.assign(round_rows.begin(), round_rows.end());
  }
  std::vector<uint64_t> seeds(round_trees);
  for (uint64_t& seed : seeds) seed = rng.next_u64();
  jobs.round = r;
  jobs.trees = round_trees;
  jobs.depth = depth;
  jobs.lambda = lambda;
  jobs.main_effect_feature = plan.main_effect;
  jobs.cyclic_order = plan.cyclic_order;
  jobs.monotone = monotone;
  jobs.buffers = &job_buffers;
  jobs.tuple_settings = tuple_settings ? &*tuple_settings : nullptr;
  std::optional<PartnerCells> partner_cells;
  if (m.cyclic_features && m.cyclic_partner_features) jobs.partner_cells = &partner_cells.emplace(m, bins);
  std::vector<RoundTreeResult> results = run_round_jobs(jobs, seeds);
  for (RoundTreeResult& result : results) {
    ProducedTree produced;
    produced.tree = std::move(result.tree);
    produced.sampled = result.rows;
    produced.leaf_of_row = std::move(result.leaf_of_row);
    produced.job_grown_values = std::move(result.grown_values);
    produced.scaled_in_job = true;
    produced.in_sample = std::move(result.in_sample);
    NewTreeContext c = tree_context(r, round_trees, lambda);
    finish_new_tree(c, std::move(produced));
  }
}

bool Loop::run_round(uint64_t r) {
  const uint64_t n_rounds = in.n_rounds;
  const bool binary = parse_task(m.task) == TaskKind::Binary;
  refresh_self_score_column();
  const double p = round_progress(r, n_rounds);
  if (binary && saved_rank_mix > 0.0) m.rank_mix_alpha = scheduled_rank_mix(saved_rank_mix, saved_rank_start, p);
  if (binary && saved_focus > 0.0) m.binary_focus_gamma = scheduled_focus(saved_focus, saved_focus_end, p);

  if (sibling_block_applies(m, configured_trees)) {
    sibling.emplace();
    sibling->train_margins = margins;
    if (in.eval) sibling->eval_margins = eval_margins;
    sibling->first_tree = m.trees.size();
    sibling->keeps_masks = out_of_bag.has_value();
  }
  if (m.diversity_penalty > 0.0) update_feature_usage_ema(m, in.n_features);
  const uint64_t depth = round_depth(schedule, r, n_rounds, m.max_depth);
  const double lambda = round_lambda(m.lambda_reg, m.lambda_schedule, r, n_rounds);

  const uint64_t trees_at_start = m.trees.size();
  round_gradients(r);
  // In-place residual focus; the split-only mode acts per tree on copies.
  if (!residual_focus_split_only(m)) residual_focus_weights(m, grad, hess);

  const RoundPlan plan = plan_round(r, lambda);
  if (plan.parallel) {
    run_parallel_round(r, depth, lambda, plan);
  } else {
    run_sequential_round(r, depth, lambda, plan);
  }
  if (!dropout.dropped().empty()) dropout.rescale(m, bins, margins, in.eval, eval_margins);
  if (sibling) {
    if (apply_sibling_block_correction(m, bins, labels(), *sibling, margins, in.eval, eval_margins,
                                       out_of_bag ? &*out_of_bag : nullptr)) {
      value_stats.reset();  // the round's trees were rescaled
    }
    sibling.reset();
  }

  if (in.eval) {
    const double v = validation_loss(loss, in.eval->eval_y, eval_margins, in.eval->n_eval_rows);
    m.val_losses.push_back(v);
    const double best_before = stopping.best_loss;
    const bool stops = stopping.record(v, m.trees.size(), m.early_stopping_rounds);
    // The weights a cut-back ensemble returns to.
    if (dropout.on() && stopping.best_loss != best_before) best_dart_weights = m.dart_tree_weights;
    if (prints_validation_line(r, m.verbose, stops)) {
      write_stderr_line(validation_line(r + 1, v, stopping.best_loss, stopping.best_tree_count));
    }
    if (stops) {
      if (m.verbose != 0) write_stderr_line(early_stopping_line(r + 1, stopping.best_tree_count));
      return true;
    }
  }

  if (out_of_bag) out_of_bag->update_leaf_factor(m, labels(), m.trees.size());
  if (m.refine_every > 0 && (r + 1) % m.refine_every == 0 && !m.trees.empty()) {
    periodic_refit(m, bins, in.y.subspan(0, in.n_rows), in.sample_weight, margins, grad, hess,
                   count_shrink, in.eval, eval_margins);
    value_stats.reset();  // every tree was rewritten
  }
  if (m.ortho_alpha > 0.0) {
    previous_begin = trees_at_start;
    previous_end = m.trees.size();
  }
  return false;
}

void Loop::after_rounds() {
  m.rank_mix_alpha = saved_rank_mix;
  m.binary_focus_gamma = saved_focus;
  m.best_round = in.eval ? stopping.best_tree_count : 0;
  // An ensemble is cut back only to a round with a finite validation loss,
  // so early stopping never leaves an empty model; the weights go with
  // their trees.
  const uint64_t best = stopping.best_tree_count;
  if (in.eval && m.early_stopping_rounds != 0 && !m.keep_all_trees && best > 0 &&
      best < m.trees.size()) {
    m.trees.resize(best);
    if (m.tree_in_sample.size() > best) m.tree_in_sample.resize(best);
    if (m.dart_tree_weights.size() > best) m.dart_tree_weights.resize(best);
    if (dropout.on()) m.dart_tree_weights = best_dart_weights;
  }
  // Evaluation rows start where the loop's evaluation margins started.
  std::vector<double> eval_start;
  if (in.eval) eval_start = starting_eval_margins(m, in);
  PostTrainingInputs post;
  post.y = in.y.subspan(0, in.n_rows);
  post.n_rows = in.n_rows;
  post.x = in.x;
  post.n_cols = in.n_cols;
  post.initial_margins = in.initial_margins;
  post.sample_weight = in.sample_weight;
  post.eval = in.eval;
  if (in.eval) post.eval_start = eval_start;
  const ResplitLeaves resplit = resplit_leaves;
  run_post_training_phases(m, bins, post, &resplit);
}

}  // namespace

void train_single_output(VelloxModel& model, BinnedData& bins, const SingleOutputInputs& in) {
  Loop loop(model, bins, in);
  loop.set_up();
  for (uint64_t r = 0; r < in.n_rounds; ++r) {
    if (loop.run_round(r)) break;
  }
  loop.after_rounds();
}

}  // namespace vellox
