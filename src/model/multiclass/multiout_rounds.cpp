/*
 * Runs one unordered multi-output round of the multiclass loop. The round fills the class-major
 * gradients, draws the jobs from the main generator, grows one structure per slot on all K classes
 * at once, then turns each structure into K class copies whose leaves are refitted,
 * post-processed, added to the margins and pushed. The gradients must be filled before
 * make_multiout_jobs, because its main-effect choice reads s.Gm and s.Hm. The copies are pushed
 * class-major, so m.trees[first + k*slots + t] is class k of structure t; the single-round
 * averaging pass relies on that layout.
 */
#include "model/multiclass/multiout_rounds.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "model/rounds/feature_pressure.h"
#include "model/leaves/leaf_shrink.h"
#include "model/rounds/column_sampling.h"
#include "model/multiclass/multiclass_gradients.h"
#include "model/multiclass/multiclass_rounds.h"
#include "model/multiclass/multiout_experts.h"
#include "model/rounds/row_sampling.h"
#include "model/loop/tree_production.h"
#include "tree/grow/grow_multiout_depthwise.h"
#include "tree/grow/grow_multiout_oblivious.h"
#include "tree/leaf/leaf_refit.h"
#include "tree/leaf/lookup_refit.h"
#include "tree/walk/walk_binned.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// Rows per parallel chunk in the per-row walks below; each row writes only its own slot of the
// output, so the chunks need no locking.
constexpr size_t kRowChunk = 4096;

// Any robust leaf option sends refit_copy_leaves to the robust refit, which walks its rows itself
// instead of using the precomputed leaf_of_row.
bool robust_refit(const VelloxModel& m) {
  return m.leaf_trim_pct > 0.0 || m.leaf_median || m.leaf_median_blend > 0.0 || m.leaf_mad_clip > 0.0 ||
         m.leaf_adaptive_blend_kappa != 0.0;
}

// divide_honest draws from the main generator, so make_multiout_jobs calls this in job order,
// after the column draw and before the seed draw of each job.
void divide_rows(MulticlassState& s, MultiOutputTreeJob& job) {
  HonestRows d = divide_honest(s.m, s.rng, job.rows, s.n_rows);
  job.split_rows = std::move(d.split_rows);
  job.estimation_rows = std::move(d.estimation_rows);
  job.in_bag = std::move(d.in_bag);
}

// The structure's output for every training row, as the grower left it.
void structure_outputs(const DecisionTree& t, const BinnedData& bins, uint64_t n, std::span<double> out) {
  parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = predict_value_binned(t, bins, i);
  });
}

}  // namespace

void refit_copy_leaves(const MulticlassState& s, DecisionTree& c, std::span<const double> g,
                       std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                       std::span<const uint32_t> leaf_of_row) {
  const VelloxModel& m = s.m;
  if (robust_refit(m)) {
    // The zero sits where class_copy passes honest_tau, so no honest shrinkage applies on this
    // path.
    refit_leaves_robust(c, s.bins, g, h, rows, lambda, 0.0, m.leaf_trim_pct, m.leaf_median_blend, m.leaf_mad_clip,
                        m.leaf_adaptive_blend_kappa, m.leaf_median);
  } else {
    refit_leaf_values(c, s.bins, g, h, rows, lambda, 0.0, 0.0, leaf_of_row);
  }
}

void fit_copy_lookups(const MulticlassState& s, DecisionTree& c, std::span<const double> g,
                      std::span<const double> h, std::span<const uint32_t> refit_rows,
                      std::span<const uint32_t> score_rows, double lambda,
                      const std::vector<std::optional<LookupShape>>* shapes) {
  const VelloxModel& m = s.m;
  if (m.adaptive_leaf_experts && shapes) {
    LookupFitParams p = leaf_model_params(m, lambda);
    // The experts' shapes fix the tables here; adaptive smoothing is switched off on top of
    // leaf_model_params, and the null tuple pointer means no tuple search.
    p.adaptive = false;
    refit_cat_lookups(c, s.bins, g, h, refit_rows, p, *shapes, nullptr);
  } else if (m.adaptive_leaf_experts) {
    // Without shapes, the tuple settings are worked out again for each copy; nullopt turns the
    // tuple search off.
    const std::optional<CatTupleSettings> tuple = cat_tuple_settings(m, s.bins);
    refit_cat_lookups(c, s.bins, g, h, refit_rows, leaf_model_params(m, lambda), {}, tuple ? &*tuple : nullptr);
  } else if (m.cat_lookup_smooth > 0.0) {
    rescore_cat_lookups(c, s.bins, g, h, score_rows, lambda, m.gamma, m.min_child_weight, m.cat_lookup_smooth);
  }
}

void override_coupled(DecisionTree& c, const CoupledValues& v, uint64_t k, uint64_t K) {
  // Bounded by both lengths. A node with a zero count keeps its refitted value. Example: K = 3, k
  // = 1, node 4 reads v.values[13].
  for (size_t i = 0; i < c.values.size() && i < v.counts.size(); ++i) {
    if (v.counts[i] != 0) c.values[i] = v.values[i * K + k];
  }
}

void finish_copy(MulticlassState& s, DecisionTree& c, uint64_t round, double count_shrink) {
  const VelloxModel& m = s.m;
  // The order holds: scaling and decay first, then the empirical-Bayes shrink (which reads
  // s.eb_stats), sibling smoothing, and the Newton-decrement cap last, so the cap bounds the final
  // values.
  post_tree_multiclass(m, c, round, s.in.n_rounds, s.slots, s.per_tree_factor, count_shrink);
  leaf_eb_shrink(m, c, s.eb_stats);
  smooth_sibling_leaves(c, m.leaf_sibling_smooth);
  cap_newton_decrement(c, m.lambda_reg, m.newton_decrement_cap);
}

void set_job_shape(const VelloxModel& m, uint64_t j, uint64_t slots, MultiOutputTreeJob& job) {
  job.max_depth = m.max_depth;
  job.lambda = m.lambda_reg;
  job.oblivious = m.grow_policy == "oblivious";
  job.adaptive = m.grow_policy == "adaptive";
  // Random thresholds are used only together with prob_avg.
  job.extra_trees = m.extra_trees && m.prob_avg;
  if (!m.hetero_trees || slots < 3) return;
  // Hetero slots cycle by j % 3. Slot 0 keeps the plain shape. Slot 1 flips the oblivious choice,
  // is one level shallower and has double lambda. Slot 2 is depthwise, one level deeper and has
  // half lambda. Example: max_depth 6, lambda 1 gives slot 1 depth 5 and lambda 2, and slot 2
  // depth 7 and lambda 0.5.
  switch (j % 3) {
    case 1:
      job.oblivious = m.grow_policy != "oblivious";
      // The zero test keeps max_depth 0 from wrapping around, and the floor of 2 holds for shallow
      // models: max_depth 0, 1, 2 or 3 all give depth 2.
      job.max_depth = std::max<uint64_t>(m.max_depth == 0 ? 0 : m.max_depth - 1, 2);
      job.lambda = 2.0 * m.lambda_reg;
      job.extra_trees = false;
      job.adaptive = false;
      break;
    case 2:
      job.oblivious = false;
      job.adaptive = false;
      job.max_depth = m.max_depth + 1;
      job.lambda = 0.5 * m.lambda_reg;
      break;
    default:
      break;
  }
}

DecisionTree build_multiout_tree_job(const MultiOutJobContext& c, const MultiOutputTreeJob& job,
                                     MultiOutGrowBuffers* buffers) {
  const VelloxModel& m = c.m;
  TreeSettings settings;
  settings.lambda = job.lambda;
  settings.feature_mask = job.feature_mask;
  settings.extra_trees = job.extra_trees;
  MultiOutGrowParams p;
  p.rules = split_rules(m, settings, 0.0, job.seed);
  p.K = c.K;
  p.max_depth = job.max_depth;
  // Matches the coupled test of run_multiout_round, so the grower and the copies agree on coupled
  // leaves.
  p.coupled = m.multiclass_coupled_leaves && !m.prob_avg;
  p.adaptive = job.adaptive;
  p.jit_catpair = cat_pair_config(m);
  // The categorical-pair search runs only when both the model's config and the job allow it.
  p.jit_catpair.enabled = p.jit_catpair.enabled && job.pair_search;
  p.buffers = buffers;
  // Honest structures see only their split rows; the estimation rows are kept for the leaf values.
  const std::span<const uint32_t> rows = m.honest ? job.split_rows : job.rows;
  if (job.oblivious) return grow_multiout_tree_oblivious(c.bins, c.g, c.h, c.p, rows, p);
  return grow_multiout_tree_depthwise(c.bins, c.g, c.h, c.p, rows, p);
}

std::vector<DecisionTree> build_multiout_trees_parallel(const MultiOutJobContext& ctx,
                                                        std::span<const MultiOutputTreeJob> jobs) {
  std::vector<DecisionTree> out(jobs.size());
  // Grower memory is reused only when there is exactly one buffer per job; otherwise each grower
  // gets null. Each job writes only out[j], so the trees stay in job order.
  const bool kept = ctx.buffers.size() == jobs.size();
  parallel_for_each(jobs.size(),
                    [&](size_t j) { out[j] = build_multiout_tree_job(ctx, jobs[j], kept ? &ctx.buffers[j] : nullptr); });
  return out;
}

std::optional<uint64_t> multiout_main_effect_feature(const MulticlassState& s, uint64_t round) {
  const VelloxModel& m = s.m;
  const uint64_t nf = s.bins.n_features, n = s.n_rows;
  // Example: with main_effect_interval 5, rounds 4, 9, 14 and so on qualify. Any other round, or
  // data without features, returns nullopt before any pressure work.
  if (nf == 0 || m.main_effect_interval == 0 || (round + 1) % m.main_effect_interval != 0) return std::nullopt;
  PressureSettings ps;
  ps.pessimism = m.split_pessimism;
  ps.lambda = m.lambda_reg;
  ps.min_gain = m.gamma;
  std::vector<double> score(nf, 0.0);
  for (uint64_t k = 0; k < s.K; ++k) {
    // Class k's gradients and hessians are the k-th slice of n values in the class-major Gm and
    // Hm, so these must already hold this round's values.
    const std::vector<double> pk =
        all_feature_pressures(s.bins, std::span<const double>(s.Gm).subspan(k * n, n),
                              std::span<const double>(s.Hm).subspan(k * n, n), ps);
    for (uint64_t f = 0; f < nf; ++f) score[f] += pk[f];
  }
  std::vector<std::pair<uint64_t, double>> scores;
  scores.reserve(nf);
  for (uint64_t f = 0; f < nf; ++f) scores.emplace_back(f, score[f]);
  // Returns nullopt unless one feature clearly leads, with gamma as the floor; no generator draw
  // is made.
  return pick_best_score(std::move(scores), std::nullopt, m.gamma);
}

void set_main_effect_job(const VelloxModel& m, uint64_t f, uint64_t n_features, MultiOutputTreeJob& job) {
  job.feature_mask.assign(n_features, 0);
  job.feature_mask[f] = 1;
  // Example: max_depth 6 with main_effect_depth 2 gives depth 2; main_effect_depth 0 still gives
  // depth 1.
  job.max_depth = std::max<uint64_t>(1, std::min(m.max_depth, m.main_effect_depth));
  job.lambda = m.lambda_reg;
  job.oblivious = false;
  job.adaptive = false;
  job.extra_trees = false;
}

std::vector<MultiOutputTreeJob> make_multiout_jobs(MulticlassState& s, uint64_t round) {
  const VelloxModel& m = s.m;
  const uint64_t slots = s.slots;
  // Computed before any draw, so the main-effect test never moves the generator.
  const std::optional<uint64_t> main_feature = multiout_main_effect_feature(s, round);
  std::vector<std::vector<uint32_t>> sets;
  // Row sets are drawn first, and only when sampling leaves some rows out; otherwise every job
  // shares s.all_rows.
  if (!samples_every_row(m)) sets = sample_round_rows(m, s.rng, s.n_rows, slots);
  std::vector<MultiOutputTreeJob> jobs(slots);
  for (uint64_t j = 0; j < slots; ++j) {
    MultiOutputTreeJob& job = jobs[j];
    job.rows = sets.empty() ? s.all_rows : sets[j];
    // Only job 0 can be the main-effect job. It skips the column draw, since set_main_effect_job
    // replaces the mask, but it still takes the honest split and the seed draw.
    const bool main_effect = j == 0 && main_feature.has_value();
    if (!main_effect) job.feature_mask = sample_columns_by_view(m, s.rng, s.bins.n_features, round, j);
    if (m.honest) divide_rows(s, job);
    // Each grower draws only from generators seeded by job.seed, which is what lets the parallel
    // path grow jobs in any order.
    job.seed = s.rng.next_u64();
    if (main_effect) {
      set_main_effect_job(m, *main_feature, s.bins.n_features, job);
    } else {
      set_job_shape(m, j, slots, job);
    }
  }
  return jobs;
}

void fill_class_major_gradients(MulticlassState& s) {
  const uint64_t n = s.n_rows, K = s.K;
  s.Gm.resize(K * n);
  s.Hm.resize(K * n);
  fill_class_range_gradients(s.P, s.in.labels, s.grad_settings, n, 0, K, s.Gm, s.Hm);
  // For a single probability-averaged round, the hessians are all set to 1 after the fill.
  if (s.in.n_rounds == 1 && s.m.prob_avg) std::fill(s.Hm.begin(), s.Hm.end(), 1.0);
}

void coupled_row_values(const DecisionTree& copy, const BinnedData& bins, std::span<const uint32_t> rows,
                        std::span<const uint32_t> counts, std::span<double> out) {
  const size_t n = out.size();
  std::vector<uint8_t> in_bag(n, 0);
  // Marks the structure's row set; repeated rows just mark the same slot again.
  for (uint32_t r : rows) in_bag[r] = 1;
  parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      double v = predict_value_binned(copy, bins, i);
      if (in_bag[i]) {
        const uint32_t leaf = leaf_index_binned(copy, bins, i);
        const double c = leaf < counts.size() ? static_cast<double>(counts[leaf]) : 0.0;
        // Rows of the set are discounted by (c - 1)/c for a leaf of coupled count c. Example:
        // output 0.8 and count 4 give 0.6, while count 1 gives 0. Rows outside the set keep the
        // full output, and a leaf past the end of counts gives 0.
        v = c >= 2.0 ? v * (c - 1.0) / c : 0.0;
      }
      out[i] = v;
    }
  });
}

void average_structure_values(const DecisionTree& structure, const BinnedData& bins, std::span<const double> labels,
                              std::span<const uint32_t> rows, std::span<const double> prior, double a,
                              std::span<DecisionTree*> copies) {
  const size_t n_nodes = structure.values.size(), K = prior.size();
  // count holds per-node class tallies and tot the per-node row totals, indexed by the structure's
  // leaf index.
  std::vector<double> count(n_nodes * K, 0.0), tot(n_nodes, 0.0);
  for (uint32_t r : rows) {
    const uint32_t leaf = leaf_index_binned(structure, bins, r);
    const uint64_t y = class_index(labels[r]);
    // A label whose class index is K or more still counts toward tot, but toward no class.
    if (y < K) count[leaf * K + y] += 1.0;
    tot[leaf] += 1.0;
  }
  for (size_t c = 0; c < K && c < copies.size(); ++c) {
    std::vector<double>& v = copies[c]->values;
    for (size_t i = 0; i < n_nodes && i < v.size(); ++i) {
      // Example: K = 2, prior (0.6, 0.4), a = 1, and a leaf with three rows of class 0 and one of
      // class 1. Class 0 gets (3 + 0.6)/(4 + 1) = 0.72 and class 1 gets (1 + 0.4)/5 = 0.28.
      v[i] = tot[i] > 0.0 ? (count[i * K + c] + a * prior[c]) / (tot[i] + a) : prior[c];
    }
  }
}

namespace {

// What the class copies of a round read, beside the state.
struct RoundCopies {
  // References to run_multiout_round's locals, so this must not outlive the round. cv is empty
  // unless coupled, expert_lists and joint are empty unless the experts run, and every leaf_of_row
  // entry is empty for honest models.
  const std::vector<MultiOutputTreeJob>& jobs;
  const std::vector<DecisionTree>& structures;
  const std::vector<CoupledValues>& cv;
  const std::vector<LeafExpertList>& expert_lists;
  const std::vector<JointLookupLeaves>& joint;
  const std::vector<std::vector<uint32_t>>& leaf_of_row;
  bool coupled;
  uint64_t round;
};

// Class k's copy of structure t, refitted on the class gradients g, h, its
// values added to class k's training and evaluation margins (`out` is work
// space of n_rows values). With negative correlation, g of the later
// structures is then adjusted against it.
DecisionTree class_copy(MulticlassState& s, const RoundCopies& rc, uint64_t k, uint64_t t, std::span<double> g,
                        std::span<const double> h, std::span<double> out) {
  const VelloxModel& m = s.m;
  const uint64_t K = s.K, n = s.n_rows, slots = s.slots;
  const MultiOutputTreeJob& job = rc.jobs[t];
  // A copy keeps the structure's splits; every value source below overwrites its leaves.
  DecisionTree c = rc.structures[t];
  if (m.honest) {
    // Honest copies always take the robust refit with honest_tau on their estimation rows,
    // whatever the robust options are; the separate lookup-value refit runs only when experts are
    // off.
    refit_leaves_robust(c, s.bins, g, h, job.estimation_rows, job.lambda, m.honest_tau, m.leaf_trim_pct,
                        m.leaf_median_blend, m.leaf_mad_clip, m.leaf_adaptive_blend_kappa, m.leaf_median);
    if (m.cat_lookup_smooth > 0.0 && !m.adaptive_leaf_experts) {
      refit_cat_lookup_values(c, s.bins, g, h, job.estimation_rows, job.lambda, m.cat_lookup_smooth,
                              m.min_child_weight);
    }
  } else {
    refit_copy_leaves(s, c, g, h, job.rows, job.lambda, rc.leaf_of_row[t]);
  }
  // Coupled values replace the refitted values before the lookups and the post chain, so those
  // steps act on the coupled values.
  if (rc.coupled) override_coupled(c, rc.cv[t], k, K);
  const LeafExpertList* expert_list = rc.expert_lists.empty() ? nullptr : &rc.expert_lists[t];
  if (m.honest) {
    fit_copy_lookups(s, c, g, h, job.estimation_rows, job.split_rows, job.lambda, expert_list);
  } else {
    fit_copy_lookups(s, c, g, h, job.rows, job.rows, job.lambda, expert_list);
  }
  if (!rc.joint.empty()) {
    // joint is indexed by structure, then class, then node; a node with no table keeps its lookup.
    const std::vector<std::optional<CatLookup>>& tables = rc.joint[t][k];
    for (size_t i = 0; i < tables.size() && i < c.n_nodes(); ++i) {
      if (tables[i]) set_joint_lookup(c, i, *tables[i]);
    }
  }
  // Runs after every value source, so scaling and caps reach the final values.
  finish_copy(s, c, rc.round, s.count_shrink);

  // The training margins take a reduced in-sample value: the coupled discount, the plain outputs
  // for honest models (whose values came from estimation rows), or else leave-one-out values.
  if (rc.coupled) {
    coupled_row_values(c, s.bins, job.rows, rc.cv[t].counts, out);
  } else if (m.honest) {
    structure_outputs(c, s.bins, n, out);
  } else {
    leave_one_out_values(c.values, g, h, job.rows, rc.leaf_of_row[t], m.lambda_reg, s.per_tree_factor, out,
                         s.count_shrink);
  }
  // The training margins use learning_rate times multiclass_tree_lr_scale, while the evaluation
  // margins use learning_rate alone.
  add_row_values(s.F, K, k, m.learning_rate * m.multiclass_tree_lr_scale, out);
  add_tree_to_eval(s, c, k, m.learning_rate);
  // Negative correlation, per class and forward only: the later structures
  // of this class are refitted against this copy.
  if (t + 1 < slots && m.ncl_lambda > 0.0) {
    const double f = m.ncl_lambda * s.per_tree_factor;
    parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
      // When adjusts holds, g is the class's private copy, so the shift reaches only this class's
      // later structures and leaves s.Gm unchanged for other readers.
      for (size_t i = b; i < e; ++i) g[i] += f * predict_value_binned(c, s.bins, i);
    });
  }
  return c;
}

}  // namespace

void run_multiout_round(MulticlassState& s, uint64_t round) {
  VelloxModel& m = s.m;
  const uint64_t K = s.K, n = s.n_rows, slots = s.slots;
  const uint64_t n_rounds = s.in.n_rounds;
  fill_class_major_gradients(s);
  std::vector<MultiOutputTreeJob> jobs = make_multiout_jobs(s, round);
  // Keeps exactly one buffer per slot, so ctx hands each job its buffer and the sequential path
  // can index s.multiout_buffers[j].
  if (s.multiout_buffers.size() != slots) s.multiout_buffers.resize(slots);
  const MultiOutJobContext ctx{m, s.bins, s.Gm, s.Hm, s.P, K, s.multiout_buffers};
  std::vector<DecisionTree> structures;
  // Parallel growth is used only for a single probability-averaged round without negative
  // correlation; otherwise structures grow one after another in job order.
  if (slots >= 2 && n_rounds == 1 && m.prob_avg && !(m.ncl_lambda > 0.0)) {
    structures = build_multiout_trees_parallel(ctx, jobs);
  } else {
    structures.reserve(slots);
    for (uint64_t j = 0; j < slots; ++j) {
      structures.push_back(build_multiout_tree_job(ctx, jobs[j], &s.multiout_buffers[j]));
    }
  }
  // The masks are released once growth is done; nothing later in the round reads them.
  for (MultiOutputTreeJob& job : jobs) job.feature_mask = {};

  const bool coupled = m.multiclass_coupled_leaves && !m.prob_avg && slots > 0;
  std::vector<CoupledValues> cv;
  if (coupled) {
    for (uint64_t t = 0; t < slots; ++t) {
      const MultiOutputTreeJob& job = jobs[t];
      cv.push_back(coupled_node_values(m, structures[t], s.bins, s.in.labels, s.P, m.label_smooth, job.rows, K,
                                       s.in.sample_weight));
    }
  }

  // Experts and joint tables read the unadjusted gradients of the round.
  std::vector<LeafExpertList> expert_lists;
  std::vector<JointLookupLeaves> joint;
  // Experts need both flags and at least three classes. Joint tables also need coupled values, and
  // each is pushed alongside its structure's experts, so joint is either empty or indexed by t.
  if (m.adaptive_leaf_experts && m.cat_lookup_smooth > 0.0 && K >= 3) {
    const ExpertSearchSettings es{m.lambda_reg, m.gamma, m.min_child_weight};
    for (uint64_t t = 0; t < slots; ++t) {
      const MultiOutputTreeJob& job = jobs[t];
      const std::span<const uint32_t> rows = m.honest ? job.estimation_rows : job.rows;
      LeafExpertList experts = select_leaf_lookup_experts(structures[t], s.bins, s.Gm, s.Hm, rows, K, es);
      if (m.multiclass_joint_cll && coupled) {
        joint.push_back(fit_joint_lookup_leaves(m, structures[t], s.bins, s.in.labels, s.P, cv[t], experts, rows, K,
                                                s.in.sample_weight));
      }
      expert_lists.push_back(std::move(experts));
    }
  }

  // The K copies of a structure share its splits, so every training row
  // reaches the same leaf in each: one walk per structure serves them all
  // (the honest refits and outputs walk their own rows).
  std::vector<std::vector<uint32_t>> leaf_of_row(slots);
  if (!m.honest) {
    // Honest rounds leave these lists empty, which class_copy never reads on its honest path.
    for (uint64_t t = 0; t < slots; ++t) leaf_of_row[t] = leaves_of_rows(structures[t], s.bins, s.all_rows);
  }

  const bool averaging = n_rounds == 1 && m.prob_avg;
  // This round's copies start here. Both push paths put class k outer and structure t inner, which
  // the averaging pass's first + c*slots + t addressing relies on.
  const size_t first = m.trees.size();
  const RoundCopies rc{jobs, structures, cv, expert_lists, joint, leaf_of_row, coupled, round};
  // Class k's copies in structure order, each handed to `take` as it is
  // made. They read class k's column of the round's gradients, copied first
  // when negative correlation adjusts it (the adjustment stays in the copy).
  const bool adjusts = m.ncl_lambda > 0.0 && slots > 1;
  const auto class_copies = [&](uint64_t k, auto&& take) {
    std::vector<double> out(n), own_g;
    std::span<double> g(s.Gm.data() + k * n, n);
    if (adjusts) {
      own_g.assign(g.begin(), g.end());
      g = own_g;
    }
    const std::span<const double> h(s.Hm.data() + k * n, n);
    for (uint64_t t = 0; t < slots; ++t) take(t, class_copy(s, rc, k, t, g, h, out));
  };
  const auto push = [&](uint64_t t, DecisionTree&& c) {
    // When refining, each of the K copies of structure t records that structure's in-bag bitset
    // before the tree is pushed.
    if (m.n_refine > 0 && !jobs[t].in_bag.empty()) m.tree_in_sample.push_back(jobs[t].in_bag);
    push_tree(m, std::move(c));
  };
  // With leaf_eb a copy's shrink reads every tree pushed before it, so the
  // classes run in order and each copy is pushed as it is made; otherwise a
  // class's copies read nothing another class writes (each adds to its own
  // column of the margins) and the classes run side by side, their trees
  // pushed in class order after.
  if (m.leaf_eb) {
    for (uint64_t k = 0; k < K; ++k) class_copies(k, push);
  } else {
    std::vector<std::vector<DecisionTree>> copies(K);
    parallel_for_each(K, [&](size_t k) {
      class_copies(k, [&](uint64_t, DecisionTree&& c) { copies[k].push_back(std::move(c)); });
    });
    for (uint64_t k = 0; k < K; ++k) {
      for (uint64_t t = 0; t < slots; ++t) push(t, std::move(copies[k][t]));
    }
  }
  // Runs after the copies were pushed and their refitted values already added to the margins; only
  // the stored leaf values are overwritten.
  if (averaging) {
    // Class frequencies get 0.5 added to each. Example: K = 3 with label counts 6, 3, 0 gives 6.5,
    // 3.5, 0.5 over 10.5, so about 0.619, 0.333 and 0.048.
    std::vector<double> prior(K, 0.5);
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t y = class_index(s.in.labels[i]);
      if (y < K) prior[y] += 1.0;
    }
    double total = 0.0;
    for (double q : prior) total += q;
    for (double& q : prior) q /= std::max(total, 1e-12);
    // A NaN or negative label_smooth gives strength 0, so leaves with rows hold raw class
    // frequencies.
    const double ls = std::isnan(m.label_smooth) ? 0.0 : std::max(m.label_smooth, 0.0);
    const double a = ls * static_cast<double>(K);
    std::vector<DecisionTree*> copies(K);
    for (uint64_t t = 0; t < slots; ++t) {
      const MultiOutputTreeJob& job = jobs[t];
      const std::span<const uint32_t> rows =
          m.honest && !job.estimation_rows.empty() ? std::span<const uint32_t>(job.estimation_rows)
                                                   : std::span<const uint32_t>(job.rows);
      for (uint64_t c = 0; c < K; ++c) copies[c] = &m.trees[first + c * slots + t];
      average_structure_values(structures[t], s.bins, s.in.labels, rows, prior, a, copies);
    }
  }
}

}  // namespace vellox
