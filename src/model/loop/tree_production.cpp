/*
 * Builds one boosting tree. partition_tree_rows divides the sampled rows into grower rows and
 * held-apart rows, and choose_grower picks an algorithm from the policy and that partition. grow
 * then runs it on the split gradient lists, and reestimate_leaves refits leaf values and tables
 * from the plain lists. produce_tree runs these steps in that order, drawing the grower seed from
 * the same Rng after any shuffle.
 */
#include "model/loop/tree_production.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "model/leaves/leaf_shrink.h"
#include "tree/grow/grow_depthwise.h"
#include "tree/grow/grow_honest.h"
#include "tree/grow/grow_leafwise.h"
#include "tree/grow/grow_oblivious.h"
#include "tree/grow/grow_params.h"
#include "tree/leaf/leaf_refit.h"
#include "tree/leaf/lookup_refit.h"
#include "util/errors.h"
#include "util/mix64.h"
#include "util/parallel.h"
#include "util/parallel_shuffle.h"

namespace vellox {

namespace {

// round(v), halves away from zero, as an unsigned count (v >= 0).
uint64_t round_half_away(double v) { return static_cast<uint64_t>(std::llround(v)); }

// The split-row / estimation-row division of a shuffled copy of the rows:
// the first n - k rows grow, the last k estimate.
void split_shuffled(std::span<const uint32_t> sampled, uint64_t k, Rng& rng, TreeRows& out) {
  // The shuffle works on a copy, so the caller's sampled list keeps its order; rows sampled more
  // than once stay repeated.
  std::vector<uint32_t> rows(sampled.begin(), sampled.end());
  shuffle_in_parallel(std::span<uint32_t>(rows), rng);
  // Callers keep k <= size. Example: 100 rows and k = 30 give cut = 70, so shuffled rows 0..69
  // grow and 70..99 estimate.
  const size_t cut = rows.size() - static_cast<size_t>(k);
  out.estimation.assign(rows.begin() + static_cast<std::ptrdiff_t>(cut), rows.end());
  rows.resize(cut);
  out.grower = std::move(rows);
}

}  // namespace

double audit_fraction(const VelloxModel& m, const BinnedData& bins, size_t n_sampled,
                      std::string_view policy, bool extra_trees) {
  // An explicit fraction counts only together with a nonzero complement_debias_mode; otherwise the
  // scored share below applies.
  if (m.split_audit_fraction > 0.0 && m.complement_debias_mode != 0) return m.split_audit_fraction;
  if (policy != "depthwise" || m.honest || extra_trees || n_sampled < 256) return 0.0;

  uint64_t k = 0;   // categorical features with kept categories
  uint64_t mx = 0;  // largest category count + 1
  uint64_t s = 0;   // sum of min(c, 1024)
  const size_t n_features = std::min<size_t>(bins.is_categorical.size(), bins.bin_edges.size());
  for (size_t f = 0; f < n_features; ++f) {
    if (!bins.is_categorical[f]) continue;
    const uint64_t c = bins.bin_edges[f].size();
    if (c > 0) ++k;
    mx = std::max<uint64_t>(mx, c + 1);
    s += std::min<uint64_t>(c, 1024);
  }
  const uint64_t F = bins.n_features;
  // No audit without a kept category, with fewer than 64 capped categories in total, or with under
  // 8 features and a single categorical one.
  if (k == 0 || s < 64 || (F < 8 && k < 2)) return 0.0;

  const double n = static_cast<double>(n_sampled);
  // The floor keeps the divisor of b positive; with n_sampled >= 256 here it is about 5.5 or more.
  const double a = std::fmax(std::log(1.0 + n), 1e-12);
  const double b = std::clamp(std::log(1.0 + static_cast<double>(s)) / a, 0.0, 1.2);
  const double c = std::fmin(std::sqrt(static_cast<double>(mx) / n), 1.0);
  // Example: n = 1000, s = 200, mx = 51, F = 10, k = 2 give b ≈ 0.768 and c ≈ 0.226, so score ≈
  // 0.18 + 0.12 + 0.063 + 0.399 = 0.762 and the share is 0.3; any score under 0.56 turns the audit
  // off.
  double score = (F >= k + 4 ? 0.18 : 0.0) + (k >= 2 ? 0.12 : 0.0) + 0.28 * c + 0.52 * b;
  score = std::clamp(score, 0.0, 1.0);
  if (score >= 0.68) return 0.3;
  if (score >= 0.56) return 0.22;
  return 0.0;
}

// Depends only on seed, row, round and tree, so the choice is repeatable whatever order rows
// arrive in; roughly one key in four passes.
bool is_calibration_row(uint64_t seed, uint64_t row, uint64_t round, uint64_t tree) {
  const uint64_t key = seed + row + round * 0x9E3779B97F4A7C15ULL + tree * 0xBF58476D1CE4E5B9ULL;
  return (splitmix64_finalize(key) & 3u) == 0;
}

void split_out_of_bag(std::span<const uint32_t> sampled, uint64_t n_rows,
                      std::vector<uint64_t>& in_bag, std::vector<uint32_t>& split_rows,
                      std::vector<uint32_t>& estimation_rows) {
  // One bit per training row, rounded up to whole words: 130 rows need 3 words. A row sampled
  // twice sets the same bit once.
  in_bag.assign((n_rows + 63) / 64, 0);
  for (uint32_t q : sampled) in_bag[q / 64] |= uint64_t{1} << (q % 64);
  // split_rows keeps any repeats of sampled; estimation_rows is appended to, in increasing row
  // order, with each row whose bit is clear.
  split_rows.assign(sampled.begin(), sampled.end());
  for (uint64_t q = 0; q < n_rows; ++q) {
    if (!(in_bag[q / 64] >> (q % 64) & 1u)) estimation_rows.push_back(static_cast<uint32_t>(q));
  }
}

TreeRows partition_tree_rows(const VelloxModel& m, std::span<const uint32_t> sampled,
                             uint64_t n_rows, std::string_view policy, bool extra_trees,
                             double audit_f, bool calibration, uint64_t round, uint64_t tree,
                             Rng& rng) {
  TreeRows out;
  const uint64_t n = sampled.size();
  if (m.honest) {
    out.mode = RowMode::Honest;
    out.combine_mode = m.complement_debias_mode;
    // Out of bag needs a non-positive honest_fraction and subsampling below 1; a non-positive
    // fraction without subsampling is clamped up to 0.1 below.
    if (m.honest_fraction <= 0.0 && m.subsample_rate < 1.0) {
      // Out of bag: every training row the tree did not sample estimates.
      split_out_of_bag(sampled, n_rows, out.in_bag, out.grower, out.estimation);
      return out;
    }
    const double fraction = std::clamp(m.honest_fraction, 0.1, 0.9);  // NaN stays NaN
    // A NaN fraction gives k = 0, so every row grows and none estimate. Example: fraction 0.25 of
    // 200 rows gives 50 estimation rows and 150 grower rows.
    const uint64_t k = std::min<uint64_t>(round_half_away(std::isnan(fraction) ? 0.0 : fraction * static_cast<double>(n)), n);
    split_shuffled(sampled, k, rng, out);
    return out;
  }
  if (policy == "depthwise" && !extra_trees && n >= 32 && audit_f > 0.0) {
    out.mode = RowMode::Audit;
    // Without an explicit audit fraction and debias mode the audit uses combine mode 2, so an
    // audit partition never leaves combine_mode at 0.
    out.combine_mode =
        m.split_audit_fraction > 0.0 && m.complement_debias_mode != 0 ? m.complement_debias_mode : 2;
    uint64_t k = round_half_away(std::clamp(audit_f, 0.1, 0.5) * static_cast<double>(n));
    k = std::min<uint64_t>(k, n - 8);
    // With n >= 32, k ends in [8, n - 8], leaving at least 8 rows on each side. Example: n = 100,
    // audit_f = 0.22 gives k = 22.
    if (k < 8) k = 8;
    split_shuffled(sampled, k, rng, out);
    return out;
  }
  if (calibration) {
    out.mode = RowMode::Calibration;
    for (uint32_t q : sampled) {
      (is_calibration_row(m.seed, q, round, tree) ? out.calibration : out.grower).push_back(q);
    }
    // A split too small on either side is dropped: the tree falls back to plain mode, growing on
    // every sampled row with no calibration rows.
    if (out.grower.size() < m.expert_min_leaf || out.calibration.size() < m.expert_min_cal) {
      out.mode = RowMode::Plain;
      out.calibration.clear();
      out.grower.assign(sampled.begin(), sampled.end());
    }
    return out;
  }
  out.grower.resize(n);
  parallel_copy(sampled, out.grower.data());
  return out;
}

GrowerKind choose_grower(std::string_view policy, const TreeRows& rows, bool extra_trees) {
  // An honest tree whose complement_debias_mode is 0, or whose estimation list is empty, falls
  // through to the policy choice below.
  const bool held_out = rows.mode == RowMode::Honest || rows.mode == RowMode::Audit;
  if (policy == "depthwise" && rows.combine_mode != 0 && held_out && !extra_trees &&
      !rows.estimation.empty()) {
    return GrowerKind::Honest;
  }
  // Policies compare by exact text; any unmatched policy, including "adaptive", grows depthwise.
  if (policy == "leafwise" || policy == "trunk1_balanced") return GrowerKind::Leafwise;
  if (policy == "oblivious") return GrowerKind::Oblivious;
  return GrowerKind::Depthwise;
}

JitCatPairConfig cat_pair_config(const VelloxModel& m) {
  JitCatPairConfig c;
  c.top_k = m.jit_catpair_top_k;
  c.min_node_rows = m.jit_catpair_min_node_rows;
  c.max_node_depth = m.jit_catpair_max_node_depth;
  c.gain_margin = m.jit_catpair_gain_margin;
  c.k_buckets = m.jit_catpair_k_buckets;
  c.enabled = m.jit_catpair_enabled;
  return c;
}

SplitRules split_rules(const VelloxModel& m, const TreeSettings& s, double lookup_smooth, uint64_t seed) {
  SplitRules r;
  r.lambda_reg = s.lambda;
  r.l1_reg = m.l1_reg;
  r.gamma = m.gamma;
  r.min_child_weight = m.min_child_weight;
  r.gain_penalty = m.gain_penalty;
  r.colsample_bylevel = m.colsample_bylevel;
  r.random_strength = m.random_strength;
  r.cat_smooth = m.cat_smooth;
  r.cat_lookup_smooth = lookup_smooth;
  r.leaf_var_shrink = m.leaf_var_shrink;
  r.feature_mask = s.feature_mask;
  r.monotone = s.monotone;
  r.seed = seed;
  r.extra_trees = tree_extra_trees(m, s);
  return r;
}

bool leaf_model_flag(const VelloxModel& m) {
  return m.adaptive_leaf_experts || m.leaf_linear || m.cat_lookup_smooth > 0.0;
}

namespace {

DecisionTree grow(const VelloxModel& m, const BinnedData& bins, const RoundGradients& g,
                  const TreeSettings& s, const TreeRows& rows, GrowerKind kind, uint64_t seed,
                  std::vector<uint32_t>& leaf_of_row) {
  const std::string_view policy = tree_policy(m, s);
  // bare_splits turns off oblique and categorical-pair splits for every grower, whatever the model
  // options say.
  const bool oblique = m.sparse_oblique_splits && !s.bare_splits;
  JitCatPairConfig cat_pairs = cat_pair_config(m);
  if (s.bare_splits) cat_pairs.enabled = false;
  // With adaptive leaf experts the honest, leafwise and oblivious growers score categories
  // unsmoothed and refit_leaf_models fits the tables afterwards; the depthwise grower always gets
  // m.cat_lookup_smooth.
  const double lookup_smooth = m.adaptive_leaf_experts ? 0.0 : m.cat_lookup_smooth;
  switch (kind) {
    case GrowerKind::Honest: {
      HonestParams p;
      p.rules = split_rules(m, s, lookup_smooth, seed);
      p.max_depth = s.depth;
      p.estimation_rows = rows.estimation;
      p.combine_mode = rows.combine_mode;
      return grow_tree_honest(bins, g.split_grad, g.split_hess, rows.grower, p, &leaf_of_row);
    }
    case GrowerKind::Leafwise: {
      LeafwiseParams p;
      p.rules = split_rules(m, s, lookup_smooth, seed);
      p.max_depth = s.depth;
      p.max_leaves = m.max_leaves != 0 ? m.max_leaves : leaves_for_depth(m.max_depth);
      p.sparse_oblique_splits = oblique;
      p.interval_splits = m.interval_splits;
      p.trunk1_balanced = policy == "trunk1_balanced";
      p.jit_catpair = cat_pairs;
      return grow_tree_leafwise(bins, g.split_grad, g.split_hess, rows.grower, p, &leaf_of_row);
    }
    case GrowerKind::Oblivious: {
      ObliviousParams p;
      p.rules = split_rules(m, s, lookup_smooth, seed);
      p.max_depth = s.depth;
      // The oblivious grower reports no leaf per row, so leaf_of_row stays empty for oblivious
      // trees.
      return grow_tree_oblivious(bins, g.split_grad, g.split_hess, rows.grower, p);
    }
    case GrowerKind::Depthwise:
      break;
  }
  GrowParams p;
  p.rules = split_rules(m, s, m.cat_lookup_smooth, seed);
  p.max_depth = s.depth;
  p.lookahead_alpha = m.lookahead_alpha;
  p.leaf_model = leaf_model_flag(m);
  p.sparse_oblique_splits = oblique;
  p.interval_splits = m.interval_splits;
  p.root_feature = s.root_feature;
  p.adaptive = policy == "adaptive";
  p.jit_catpair = cat_pairs;
  // Estimation rows reach the depthwise grower only for an honest model with arbitration on, for
  // instance an honest tree whose combine mode was 0.
  if (m.honest && m.honest_arbitration && !rows.estimation.empty()) {
    p.honest_rows = std::span<const uint32_t>(rows.estimation);
  }
  if (!m.feature_gain_prior.empty()) {
    p.feature_gain_prior = std::span<const double>(m.feature_gain_prior);
  }
  p.thermal = m.thermal;
  p.thermal_n_exp = m.thermal_n_exp;
  p.thermal_depth_gamma = m.thermal_depth_gamma;
  p.buffers = s.grow_buffers;
  return grow_tree_depthwise(bins, g.split_grad, g.split_hess, rows.grower, p, &leaf_of_row);
}

// The leaves' lookup tables and terms after the value re-estimation: the
// full leaf-model chooser with `adaptive_leaf_experts` (on the estimation
// rows of an honest tree), else fresh single-key tables for oblivious trees,
// whose grower fits none.
void refit_leaf_models(const VelloxModel& m, const BinnedData& bins, const RoundGradients& g,
                       const TreeSettings& s, const TreeRows& rows, GrowerKind kind, DecisionTree& t) {
  // Leaf experts fit on the estimation rows of an honest tree and on the grower rows otherwise,
  // using the plain lists.
  if (m.adaptive_leaf_experts) {
    const std::span<const uint32_t> fit_rows =
        m.honest && !rows.estimation.empty() ? std::span<const uint32_t>(rows.estimation) : rows.grower;
    refit_cat_lookups(t, bins, g.grad, g.hess, fit_rows, leaf_model_params(m, s.lambda), {}, s.tuple_settings);
  } else if (m.cat_lookup_smooth > 0.0 && kind == GrowerKind::Oblivious) {
    rescore_cat_lookups(t, bins, g.grad, g.hess, rows.grower, s.lambda, m.gamma, m.min_child_weight,
                        m.cat_lookup_smooth);
  }
}

bool robust_refit_requested(const VelloxModel& m) {
  return m.leaf_trim_pct > 0.0 || m.leaf_median || m.leaf_median_blend > 0.0 ||
         m.leaf_mad_clip > 0.0 || m.leaf_adaptive_blend_kappa != 0.0;
}

// Leaf values re-estimated right after growth, from the plain lists.
// `leaf_of_row` is the grower's leaf per training row (may be empty).
void reestimate_leaves(const VelloxModel& m, const BinnedData& bins, const RoundGradients& g,
                       const TreeSettings& s, const TreeRows& rows, GrowerKind kind,
                       std::span<const uint32_t> leaf_of_row, DecisionTree& t) {
  // Stein shrinkage applies only to non-honest trees, on the split or plain lists as the settings
  // choose; the flag after lambda is true for any task but regression.
  if (m.stein_leaves && !m.honest) {
    const bool split = s.stein_on_split_lists;
    stein_shrink_leaves(t, bins, split ? g.split_grad : g.grad, split ? g.split_hess : g.hess,
                        rows.grower, s.lambda, m.task != "regression",
                        m.stein_levels, leaf_of_row);
  }
  const bool audit = rows.mode == RowMode::Audit;
  // An audit tree refits its values on grower plus estimation rows together; a split-only
  // transform refits on the grower rows, so values come from plain gradients though splits came
  // from transformed ones.
  if (audit || g.split_only_transform) {
    std::vector<uint32_t> audit_rows;
    if (audit) {
      audit_rows = rows.grower;
      audit_rows.insert(audit_rows.end(), rows.estimation.begin(), rows.estimation.end());
    }
    const std::span<const uint32_t> refit_rows = audit ? std::span<const uint32_t>(audit_rows) : rows.grower;
    refit_leaf_values(t, bins, g.grad, g.hess, refit_rows, s.lambda, 0.0, m.l1_reg, leaf_of_row);
    // Table cells are leaf outputs too: fitted on transformed lists they
    // would predict from them, so they are fitted again from the plain lists,
    // with the default the grower would have given them (the honest grower
    // takes no L1).
    if (g.split_only_transform && m.cat_lookup_smooth > 0.0) {
      const double l1 = kind == GrowerKind::Honest ? 0.0 : m.l1_reg;
      refit_lookup_cells(t, bins, g.grad, g.hess, refit_rows, s.lambda, l1, m.cat_lookup_smooth,
                         m.min_child_weight);
    }
  }
  if (!m.honest) {
    // A non-honest tree is refit robustly only when a trimming, median, clipping or blending
    // option is set; an honest tree always is, on its estimation rows with honest_tau.
    if (robust_refit_requested(m)) {
      refit_leaves_robust(t, bins, g.grad, g.hess, rows.grower, s.lambda, 0.0, m.leaf_trim_pct,
                          m.leaf_median_blend, m.leaf_mad_clip, m.leaf_adaptive_blend_kappa,
                          m.leaf_median);
    }
  } else {
    // The hook runs before the honest values are fit, so whatever it changes in the plain lists
    // counts for them.
    if (s.hooks && s.hooks->before_honest_leaves) s.hooks->before_honest_leaves();
    refit_leaves_robust(t, bins, g.grad, g.hess, rows.estimation, s.lambda, m.honest_tau,
                        m.leaf_trim_pct, m.leaf_median_blend, m.leaf_mad_clip,
                        m.leaf_adaptive_blend_kappa, m.leaf_median);
    // Honest trees without experts also refit their table values on the estimation rows, except
    // oblivious ones, which refit_leaf_models rescores on the grower rows.
    if (m.cat_lookup_smooth > 0.0 && !m.adaptive_leaf_experts && kind != GrowerKind::Oblivious) {
      refit_cat_lookup_values(t, bins, g.grad, g.hess, rows.estimation, s.lambda, m.cat_lookup_smooth,
                              m.min_child_weight);
    }
  }
  refit_leaf_models(m, bins, g, s, rows, kind, t);
}

}  // namespace

LookupFitParams leaf_model_params(const VelloxModel& m, double lambda) {
  LookupFitParams p;
  p.lambda = lambda;
  p.penalty = m.gamma;
  p.min_child_weight = m.min_child_weight;
  p.smooth = m.cat_lookup_smooth;
  p.adaptive = m.adaptive_cat_lookup_smooth;
  return p;
}

std::optional<CatTupleSettings> cat_tuple_settings(const VelloxModel& m, const BinnedData& bins) {
  if (!m.cat_tuple_lookups || !(m.cat_lookup_smooth > 0.0) || m.task == "regression") return std::nullopt;
  uint64_t keys = 0;
  for (size_t f = 0; f < bins.cll_is_categorical.size() && f < bins.cll_n_bins.size(); ++f) {
    // Counts categorical lookup keys with more than one bin; the bool adds 0 or 1.
    keys += bins.cll_is_categorical[f] && bins.cll_n_bins[f] > 1;
  }
  if (keys < 2) return std::nullopt;
  CatTupleSettings t;
  t.max_order = m.cat_tuple_max_order;
  t.top_features = m.cat_tuple_top_features;
  t.hash_bins = m.cat_tuple_hash_bins;
  t.min_leaf = m.cat_tuple_min_leaf;
  t.gain_margin = m.cat_tuple_gain_margin;
  t.enabled = true;
  return t;
}

ProducedTree produce_tree(const VelloxModel& m, const BinnedData& bins, const RoundGradients& g,
                          const TreeSettings& s, std::span<const uint32_t> sampled, Rng& rng) {
  const std::string_view policy = tree_policy(m, s);
  const bool extra_trees = tree_extra_trees(m, s);
  const double audit_f = audit_fraction(m, bins, sampled.size(), policy, extra_trees);
  ProducedTree out;
  out.rows = partition_tree_rows(m, sampled, bins.n_rows, policy, extra_trees, audit_f,
                                 s.calibration, s.round, s.tree, rng);
  // A copy of the span set, so the hook can swap in this tree's split lists without changing the
  // caller's g.
  RoundGradients lists = g;
  if (s.hooks && s.hooks->after_partition) s.hooks->after_partition(out.rows.grower, lists);
  // Drawn after partition_tree_rows has made its shuffles from rng, so reordering these calls
  // changes the trees grown.
  const uint64_t seed = rng.next_u64();
  const GrowerKind kind = choose_grower(policy, out.rows, extra_trees);
  out.tree = grow(m, bins, lists, s, out.rows, kind, seed, out.leaf_of_row);
  reestimate_leaves(m, bins, lists, s, out.rows, kind, out.leaf_of_row, out.tree);
  out.sampled = sampled;
  return out;
}

}  // namespace vellox
