// The tree step of per-class and class-pair rounds: rows, grower and its
// settings, the post-growth chain, and the tree's contribution to the
// training margins (leave-one-out) and the evaluation margins.
#include <algorithm>
#include <cmath>
#include <utility>

#include "model/rounds/column_sampling.h"
#include "model/rounds/feature_pressure.h"
#include "model/leaves/leaf_shrink.h"
#include "model/multiclass/multiclass_state.h"
#include "model/loop/new_tree.h"
#include "model/loop/tree_production.h"
#include "tree/grow/grow_leafwise.h"
#include "tree/grow/grow_oblivious.h"
#include "tree/grow/grow_params.h"
#include "tree/leaf/leaf_refit.h"
#include "tree/leaf/leaf_scaling.h"
#include "tree/leaf/lookup_refit.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// Grows one tree on a class's (or pair direction's) gradients and works out what it adds to the
// margins. draw_class_tree takes every draw from the main generator on the loop's thread, in a
// fixed order: the feature mask, the honest row division, then the grower seed. grow_drawn_tree
// then only reads the state, picking the grower and running the refits and the
// post_tree_multiclass rescaling, and finish_class_tree applies the steps that must go in tree
// order. tree_row_values, add_row_values and add_tree_to_eval carry the tree into the training and
// evaluation margins in chunks of kRowChunk rows.
constexpr size_t kRowChunk = 4096;

// A main-effect tree is always Depthwise, whatever the policy text says.
enum class McGrower : uint8_t { Depthwise, Leafwise, Oblivious };

// Policy texts compare exactly: any other text (a capitalised one too) grows
// depthwise.
McGrower grower_of(const std::string& policy) {
  if (policy == "oblivious") return McGrower::Oblivious;
  if (policy == "leafwise" || policy == "trunk1_balanced") return McGrower::Leafwise;
  return McGrower::Depthwise;
}

// With adaptive_leaf_experts the grower gets smoothing 0, and the lookups are refitted after
// growth by refit_cat_lookups in grow_drawn_tree.
double lookup_smoothing(const VelloxModel& m) {
  return m.adaptive_leaf_experts ? 0.0 : m.cat_lookup_smooth;
}

// Depthwise trees get L1 0 while leafwise and oblivious trees get l1_reg.
// A main-effect tree grows depthwise (not adaptive), at most
// `main_effect_depth` deep, without extra-trees, oblique or categorical-pair
// splits.
DecisionTree grow(const MulticlassState& s, const ClassGradients& grad,
                  std::span<const uint32_t> split_rows, uint64_t seed,
                  std::span<const uint8_t> feature_mask, bool main_effect, McGrower kind,
                  std::vector<uint32_t>& leaf_of_row) {
  const VelloxModel& m = s.m;
  TreeSettings settings;  // per-class trees: lambda_reg and max_depth
  settings.lambda = m.lambda_reg;
  // Main-effect depth is min(max_depth, main_effect_depth) but never below 1. For example
  // max_depth 6 with main_effect_depth 2 gives 2, and with main_effect_depth 0 gives 1.
  settings.depth = main_effect ? std::max<uint64_t>(1, std::min(m.max_depth, m.main_effect_depth))
                               : m.max_depth;
  settings.feature_mask = feature_mask;
  settings.monotone = s.monotone;
  if (main_effect) settings.extra_trees = false;
  // Per-class trees never shrink leaf variance.
  SplitRules rules = split_rules(m, settings, lookup_smoothing(m), seed);
  rules.leaf_var_shrink = 0.0;
  switch (kind) {
    case McGrower::Oblivious: {
      // Per-class symmetric trees keep the full depth and the extra-trees
      // option even for a main-effect tree.
      ObliviousParams p;
      p.rules = std::move(rules);
      p.rules.extra_trees = m.extra_trees;
      p.max_depth = m.max_depth;
      return grow_tree_oblivious(s.bins, grad.g, grad.h, split_rows, p);
    }
    case McGrower::Leafwise: {
      LeafwiseParams p;
      p.rules = std::move(rules);
      p.max_depth = settings.depth;
      p.max_leaves = s.leaf_budget;
      p.sparse_oblique_splits = m.sparse_oblique_splits;
      p.interval_splits = m.interval_splits;
      // The trunk1_balanced policy grows with the leafwise grower and this flag set.
      p.trunk1_balanced = s.policy == "trunk1_balanced";
      p.jit_catpair = cat_pair_config(m);
      return grow_tree_leafwise(s.bins, grad.g, grad.h, split_rows, p, &leaf_of_row);
    }
    case McGrower::Depthwise:
      break;
  }
  GrowParams p;
  p.rules = std::move(rules);
  p.rules.l1_reg = 0.0;
  p.max_depth = settings.depth;
  p.lookahead_alpha = m.lookahead_alpha;
  p.leaf_model = leaf_model_flag(m);
  p.sparse_oblique_splits = m.sparse_oblique_splits && !main_effect;
  p.interval_splits = m.interval_splits;
  p.adaptive = !main_effect && s.policy == "adaptive";
  p.jit_catpair = cat_pair_config(m);
  if (main_effect) p.jit_catpair.enabled = false;
  p.thermal = 0.0;
  p.thermal_n_exp = 0.5;
  p.thermal_depth_gamma = 1.0;
  // grad.buffers is s.grow_buffers on the in-turn path, or a class job's own memory on the
  // concurrent path. Only the depthwise grower is handed it.
  p.buffers = grad.buffers;
  return grow_tree_depthwise(s.bins, grad.g, grad.h, split_rows, p, &leaf_of_row);
}

// round(v) with halves away from zero, for v >= 0.
uint64_t round_half_away(double v) { return static_cast<uint64_t>(std::llround(v)); }

void divide_honest_rows(MulticlassState& s, std::span<const uint32_t> rows, ClassTree& out) {
  out.honest = true;
  // This consumes the main generator (s.rng), which is one reason the division happens among the
  // draws on the loop's thread.
  HonestRows d = divide_honest(s.m, s.rng, rows, s.n_rows);
  out.split_rows = std::move(d.split_rows);
  out.estimation_rows = std::move(d.estimation_rows);
  // In-bag bits exist only after an out-of-bag division, and they are kept only when refinement
  // will run. tree_in_sample then gains one entry per such tree.
  if (!d.in_bag.empty() && s.m.n_refine > 0) s.m.tree_in_sample.push_back(std::move(d.in_bag));
}

}  // namespace

HonestRows divide_honest(const VelloxModel& m, Rng& rng, std::span<const uint32_t> rows, uint64_t n_rows) {
  HonestRows out;
  // The out-of-bag branch takes no draw from the generator, so whether it is taken shifts every
  // later draw of the round.
  if (m.honest_fraction <= 0.0 && m.subsample_rate < 1.0) {
    split_out_of_bag(rows, n_rows, out.in_bag, out.split_rows, out.estimation_rows);
    return out;
  }
  std::vector<uint32_t> shuffled(rows.begin(), rows.end());
  rng.slice_shuffle(std::span<uint32_t>(shuffled));
  // std::clamp passes NaN through, hence the isnan check below, which then gives no estimation
  // rows. For example, fraction 0.3 on 101 rows gives round(30.3) = 30 estimation rows and 71
  // split rows, and 0.5 on 5 rows gives round(2.5) = 3 estimation rows.
  const double fraction = std::clamp(m.honest_fraction, 0.1, 0.9);
  const uint64_t n = shuffled.size();
  const uint64_t n_est =
      std::min<uint64_t>(std::isnan(fraction) ? 0 : round_half_away(fraction * static_cast<double>(n)), n);
  const size_t cut = static_cast<size_t>(n - n_est);
  out.estimation_rows.assign(shuffled.begin() + static_cast<std::ptrdiff_t>(cut), shuffled.end());
  shuffled.resize(cut);
  out.split_rows = std::move(shuffled);
  return out;
}

void post_tree_multiclass(const VelloxModel& m, DecisionTree& tree, uint64_t round,
                          uint64_t n_rounds, uint64_t trees_per_class, double per_tree_factor,
                          double count_shrink) {
  // The factor falls linearly from 1 at round 0 to lr_decay at round n_rounds - 1. For example,
  // lr_decay 0.5 over 11 rounds gives 1 - 0.5 * 5 / 10 = 0.75 at round 5. A single round is left
  // unscaled, which also avoids dividing by zero.
  if (n_rounds >= 2 && m.lr_decay < 1.0) {
    const double f = 1.0 - (1.0 - m.lr_decay) * static_cast<double>(round) /
                               static_cast<double>(n_rounds - 1);
    scale_tree(tree, f);
  }
  if (m.max_delta_step > 0.0) {
    const double cap = m.max_delta_step;
    // Every node value is capped, inner nodes included, so the root value read by the hierarchical
    // shrinkage below is already capped.
    for (double& v : tree.values) v = std::clamp(v, -cap, cap);
  }
  if (trees_per_class > 1) scale_tree(tree, per_tree_factor);
  if (count_shrink > 0.0) shrink_leaves_by_count(tree, count_shrink);
  if (m.hierarchical_shrinkage > 0.0 && tree.n_nodes() > 0) {
    // Shrinkage starts at node 0 with the root's own value as the parent value, and a tree with no
    // nodes is skipped.
    shrink_subtree(tree, 0, tree.values[0], m.hierarchical_shrinkage);
  }
}

std::optional<uint64_t> main_effect_feature(const MulticlassState& s, uint64_t round) {
  return main_effect_feature(s, round, s.g, s.h);
}

std::optional<uint64_t> main_effect_feature(const MulticlassState& s, uint64_t round,
                                            std::span<const double> g, std::span<const double> h) {
  const VelloxModel& m = s.m;
  // An interval of 0 returns before the modulo. With interval 5, only 0-based rounds 4, 9, 14 and
  // so on can get a main-effect tree.
  if (s.in.n_features == 0 || m.main_effect_interval == 0 ||
      (round + 1) % m.main_effect_interval != 0) {
    return std::nullopt;
  }
  PressureSettings p;
  p.pessimism = m.split_pessimism;
  p.lambda = m.lambda_reg;
  p.min_gain = m.gamma;
  return pick_pressure_feature(s.bins, g, h, std::nullopt, p);
}

ClassTreeDraws draw_class_tree(MulticlassState& s, std::span<const uint32_t> rows, uint64_t round,
                               uint64_t slot, std::optional<uint64_t> main_effect) {
  const VelloxModel& m = s.m;
  ClassTreeDraws d;
  if (main_effect) {
    d.mask.assign(s.bins.n_features, 0);
    // The mask allows only the main-effect feature. An index past the feature count leaves an
    // all-zero mask.
    if (*main_effect < d.mask.size()) d.mask[*main_effect] = 1;
  } else {
    d.mask = sample_columns_by_view(m, s.rng, s.bins.n_features, round, slot);
  }
  if (m.honest) {
    divide_honest_rows(s, rows, d.tree);
  } else {
    d.tree.split_rows.assign(rows.begin(), rows.end());
  }
  // The seed is drawn last, after the mask and the row division, so concurrent and in-turn rounds
  // see the same sequence of draws.
  d.seed = s.rng.next_u64();
  d.main_effect = main_effect.has_value();
  return d;
}

ClassTree grow_drawn_tree(const MulticlassState& s, ClassTreeDraws&& d, const ClassGradients& grad,
                          uint64_t round, uint64_t trees_per_class, uint64_t n_rounds) {
  const VelloxModel& m = s.m;
  ClassTree out = std::move(d.tree);
  const McGrower kind = d.main_effect ? McGrower::Depthwise : grower_of(s.policy);
  out.oblivious = kind == McGrower::Oblivious;
  out.tree = grow(s, grad, out.split_rows, d.seed, d.mask, d.main_effect, kind, out.leaf_of_row);

  DecisionTree& t = out.tree;
  const std::span<const double> g = grad.g, h = grad.h;
  // Honest trees skip Stein shrinkage, because their leaves are refitted on the estimation rows
  // instead.
  if (m.stein_leaves && !m.honest) {
    stein_shrink_leaves(t, s.bins, g, h, out.split_rows, m.lambda_reg, true, m.stein_levels,
                        out.leaf_of_row);
  }
  if (m.honest) {
    refit_leaves_robust(t, s.bins, g, h, out.estimation_rows, m.lambda_reg, m.honest_tau,
                        m.leaf_trim_pct, m.leaf_median_blend, m.leaf_mad_clip,
                        m.leaf_adaptive_blend_kappa, m.leaf_median);
    // Honest oblivious trees skip this lookup refit. Non-honest oblivious trees with smoothing
    // instead pass through rescore_cat_lookups below.
    if (m.cat_lookup_smooth > 0.0 && !m.adaptive_leaf_experts && !out.oblivious) {
      refit_cat_lookup_values(t, s.bins, g, h, out.estimation_rows, m.lambda_reg,
                              m.cat_lookup_smooth, m.min_child_weight);
    }
  }
  if (m.adaptive_leaf_experts) {
    // Lookups fit on the estimation rows when honest and non-empty, else on the split rows. An
    // out-of-bag division with every row in bag leaves estimation_rows empty and so falls back to
    // the split rows.
    const std::span<const uint32_t> fit_rows =
        m.honest && !out.estimation_rows.empty() ? std::span<const uint32_t>(out.estimation_rows)
                                                 : std::span<const uint32_t>(out.split_rows);
    refit_cat_lookups(t, s.bins, g, h, fit_rows, leaf_model_params(m, m.lambda_reg), {},
                      s.tuple_settings ? &*s.tuple_settings : nullptr);
  } else if (m.cat_lookup_smooth > 0.0 && out.oblivious) {
    rescore_cat_lookups(t, s.bins, g, h, out.split_rows, m.lambda_reg, m.gamma,
                        m.min_child_weight, m.cat_lookup_smooth);
  }
  // Rescaling comes after every refit, so decay, cap and the per-tree factor act on the refitted
  // values.
  post_tree_multiclass(m, t, round, n_rounds, trees_per_class, s.per_tree_factor, s.count_shrink);
  return out;
}

void finish_class_tree(const VelloxModel& m, DecisionTree& t, EnsembleValueStats* eb_stats) {
  if (eb_stats) leaf_eb_shrink(m, t, *eb_stats);
  smooth_sibling_leaves(t, m.leaf_sibling_smooth);
  cap_newton_decrement(t, m.lambda_reg, m.newton_decrement_cap);
}

ClassTree grow_class_tree(MulticlassState& s, std::span<const uint32_t> rows, uint64_t round,
                          uint64_t slot, uint64_t trees_per_class, uint64_t n_rounds,
                          std::optional<uint64_t> main_effect) {
  ClassTreeDraws d = draw_class_tree(s, rows, round, slot, main_effect);
  // This in-turn path uses the shared grower memory and eb_stats, so it must run one tree at a
  // time.
  ClassTree out = grow_drawn_tree(s, std::move(d), {s.g, s.h, &s.grow_buffers}, round,
                                  trees_per_class, n_rounds);
  finish_class_tree(s.m, out.tree, &s.eb_stats);
  return out;
}

void leave_one_out_values(std::span<const double> node_values, std::span<const double> g,
                          std::span<const double> h, std::span<const uint32_t> rows,
                          std::span<const uint32_t> leaves, double lambda, double per_tree_factor,
                          std::span<double> out, double count_shrink) {
  const size_t n_nodes = node_values.size();
  const size_t n = leaves.size();
  // The sums are sized per node and indexed by the leaf's node id from `leaves`.
  std::vector<double> G(n_nodes, 0.0), H(n_nodes, 0.0);
  std::vector<uint32_t> C(n_nodes, 0);
  std::vector<uint8_t> in_sample(n, 0);
  // Leaf sums in row-list order.
  for (uint32_t i : rows) {
    const uint32_t l = leaves[i];
    in_sample[i] = 1;
    G[l] += g[i];
    H[l] += h[i];
    C[l] += 1;
  }
  parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const uint32_t l = leaves[i];
      double v = node_values[l];
      // A denominator at or below 1e-10 keeps the stored value. For example, G = -3, g_i = -1, H =
      // 4, h_i = 1, lambda 1 and factor 0.5 give -(-2) / 4 * 0.5 = 0.25. With count_shrink 4 and C
      // = 3, c = 2 and the value becomes 0.25 * 2 / 6.
      if (in_sample[i] && C[l] >= 2) {
        const double d = lambda + (H[l] - h[i]);
        if (d > 1e-10) {
          v = -(G[l] - g[i]) / d * per_tree_factor;
          if (count_shrink > 0.0) {
            const double c = static_cast<double>(C[l]) - 1.0;
            v = v * c / (count_shrink + c);
          }
        }
      }
      out[i] = v;
    }
  });
}

void tree_row_values(const MulticlassState& s, const ClassTree& t, std::span<const uint32_t> rows,
                     std::span<const uint32_t> leaves, std::span<double> out) {
  tree_row_values(s, t, rows, leaves, s.g, s.h, out);
}

void tree_row_values(const MulticlassState& s, const ClassTree& t, std::span<const uint32_t> rows,
                     std::span<const uint32_t> leaves, std::span<const double> g,
                     std::span<const double> h, std::span<double> out) {
  if (t.honest) {
    // Honest trees use the tree's binned prediction on every training row, with no leave-one-out.
    parallel_chunks(s.n_rows, kRowChunk, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) out[i] = predict_value_binned(t.tree, s.bins, i);
    });
    return;
  }
  leave_one_out_values(t.tree.values, g, h, rows, leaves, s.m.lambda_reg, s.per_tree_factor, out,
                       s.count_shrink);
}

void add_row_values(std::span<double> margins, uint64_t K, uint64_t k, double step,
                    std::span<const double> values) {
  parallel_chunks(values.size(), kRowChunk, [&](size_t b, size_t e) {
    // Row-major n_rows x K layout: with K = 3 and k = 1, row 2 writes index 7. Each chunk touches
    // only its own rows, so chunks never share an entry.
    for (size_t i = b; i < e; ++i) margins[i * K + k] += step * values[i];
  });
}

void add_tree_to_eval(MulticlassState& s, const DecisionTree& tree, uint64_t k, double step) {
  const uint64_t n = s.n_eval();
  if (n == 0) return;
  const EvalSet& ev = *s.in.eval;
  const uint64_t K = s.K;
  parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      // Each evaluation row is written by exactly one chunk, so the parallel loop has no
      // overlapping writes.
      s.E[r * K + k] += step * predict_value_bins(tree, ev.bins, n, r, ev.lookup_keys);
    }
  });
}

void push_tree(VelloxModel& m, DecisionTree&& tree) {
  // The weight and the tree are appended together, keeping dart_tree_weights[i] aligned with
  // trees[i].
  m.dart_tree_weights.push_back(1.0);
  m.trees.push_back(std::move(tree));
}

}  // namespace vellox
