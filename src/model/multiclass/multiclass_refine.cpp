/*
 * Refits the leaf values of a trained multiclass ensemble one tree at a time while its splits stay
 * fixed. refine_ensemble_multiclass builds a MulticlassRefiner, adds every tree's scaled output to
 * the starting margins, then runs `passes` sweeps of refit over the trees in index order. refit
 * takes one tree's output out of the margins, derives softmax gradients for that tree's class from
 * the rest, blends fresh leaf values (and slopes in linear mode) into the stored ones, and adds
 * the new output back. This keeps the shared margins equal to the whole current ensemble between
 * calls.
 */
#include "model/multiclass/multiclass_refine.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "model/leaves/leaf_shrink.h"
#include "model/multiclass/multiclass_gradients.h"
#include "model/post/refine_leaf_fit.h"
#include "tree/walk/walk_binned.h"
#include "util/dense_solve.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// Rows per chunk in every parallel row loop.
constexpr size_t kRowChunk = 4096;

// A plain tree's output for a row is just its leaf's value, so tree_outputs can read it from the
// leaf index instead of walking the tree again.
bool plain_values(const DecisionTree& t) {
  return t.ramp_slopes.empty() && t.leaf_pair_slopes.empty() && t.quad_slopes.empty() &&
         std::none_of(t.cat_lookups.begin(), t.cat_lookups.end(),
                      [](const std::optional<CatLookup>& l) { return l.has_value(); });
}

struct MulticlassRefiner {
  MulticlassRefiner(VelloxModel& model, const BinnedData& b, std::span<const double> y)
      : m(model), bins(b), labels(y) {}

  VelloxModel& m;
  const BinnedData& bins;
  std::span<const double> labels;
  // tpc is trees per class, at least 1; step is learning_rate * multiclass_tree_lr_scale, the
  // factor each tree's output carries in the margins.
  uint64_t n = 0, K = 1, tpc = 1;
  double step = 0.0;
  std::vector<uint32_t> all_rows;
  // Linear mode (leaf_linear with a numeric feature): every node's slots hold
  // the numeric features in order, and leaves refit their slopes too.
  bool linear = false;
  RefineTerms terms;
  std::vector<std::vector<uint32_t>> leaf_rows;
  std::vector<uint8_t> eligible;
  std::vector<double> new_slopes;
  std::vector<std::vector<uint32_t>> cache;  // leaves per tree, when kept
  std::vector<uint32_t> leaf;
  // margins and probs are n x K row-major; g, h and out hold one entry per row; sum_g and sum_h
  // hold one entry per node.
  std::vector<double> margins, probs, g, h, out, sum_g, sum_h;

  // Without a cache the result lands in the shared `leaf` buffer, so the returned reference is
  // overwritten by the next call.
  const std::vector<uint32_t>& leaves(size_t t) {
    if (!cache.empty()) return cache[t];
    leaf = leaves_of_rows(m.trees[t], bins, all_rows);
    return leaf;
  }

  // The tree's output per row, as prediction computes it.
  void tree_outputs(size_t t, const std::vector<uint32_t>& lv) {
    const DecisionTree& tree = m.trees[t];
    const bool plain = plain_values(tree);
    parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) {
        out[r] = plain ? tree.values[lv[r]] : predict_value_binned(tree, bins, r);
      }
    });
  }

  // Adds factor times the last tree_outputs result to column c of every row's margins.
  void add_outputs(uint64_t c, double factor) {
    parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) margins[r * K + c] += factor * out[r];
    });
  }

  void refit(size_t t);
  void refit_linear(DecisionTree& tree, std::span<const uint32_t> lv,
                    const std::vector<uint64_t>* bits);
  double fit_linear_leaf(const DecisionTree& tree, size_t node, std::span<double> slopes) const;
};

// Ridge value and slopes of one leaf from its eligible rows. Below two kept
// numeric slots, or with fewer than two rows per kept slot, the ridge value
// alone; otherwise the centred least-squares fit of the slots' scaled values
// (ridge ramp_lambda max(q / n_leaf, 1)), whose slope of feature f goes to
// the first slot holding f as a slope per raw bin.
double MulticlassRefiner::fit_linear_leaf(const DecisionTree& tree, size_t node,
                                          std::span<double> slopes) const {
  // Sums cover only eligible rows, i.e. rows outside the tree's in-sample bitset.
  const std::vector<uint32_t>& rows = leaf_rows[node];
  const LeafFitSettings fit{m.lambda_reg, m.l1_reg, m.ramp_lambda};
  if (rows.empty()) return 0.0;
  double sg = 0.0, sh = 0.0;
  for (uint32_t r : rows) {
    if (!eligible[r]) continue;
    sg += g[r];
    sh += h[r];
  }
  // With no positive hessian sum the leaf gets value 0 and keeps the zero slopes the caller filled
  // in.
  if (!(sh > 0.0)) return 0.0;
  const double v = refined_ridge_value(sg, sh, fit);
  const uint64_t k = terms.k;
  std::vector<uint32_t> kept;  // features of the leaf's present numeric slots, slot order
  for (uint64_t i = 0; i < k; ++i) {
    const size_t j = node * k + i;
    const uint32_t f = j < tree.ramp_features.size() ? tree.ramp_features[j] : NO_FEATURE;
    if (f != NO_FEATURE && f < bins.n_features && is_numeric_feature(bins, f)) kept.push_back(f);
  }
  const size_t q = kept.size();
  // rows.size() counts every row in the leaf, eligible or not. For example, q = 3 needs at least 6
  // rows.
  if (q < 2 || rows.size() < 2 * q) return v;
  std::vector<double> z(q), sgz(q, 0.0), shz(q, 0.0), hz(q * q, 0.0);
  for (uint32_t r : rows) {
    if (!eligible[r]) continue;
    for (size_t a = 0; a < q; ++a) z[a] = scaled_value(bins, n, terms, kept[a], r);
    for (size_t a = 0; a < q; ++a) {
      sgz[a] += g[r] * z[a];
      shz[a] += h[r] * z[a];
      for (size_t b = a; b < q; ++b) hz[a * q + b] += h[r] * z[a] * z[b];
    }
  }
  for (size_t a = 0; a < q; ++a) {
    for (size_t b = a + 1; b < q; ++b) hz[b * q + a] = hz[a * q + b];
  }
  // After the check above, q / rows is at most 0.5, so this equals ramp_lambda.
  const double ridge =
      m.ramp_lambda * std::max(static_cast<double>(q) / static_cast<double>(rows.size()), 1.0);
  std::vector<double> a_mat(q * q), rhs(q), mu(q);
  // mu is the hessian-weighted mean of each scaled value. Subtracting it centres both the system
  // matrix and the right-hand side, so the slopes do not absorb the leaf's level.
  for (size_t a = 0; a < q; ++a) mu[a] = shz[a] / sh;
  for (size_t a = 0; a < q; ++a) {
    rhs[a] = -(sgz[a] - sg * mu[a]);
    for (size_t b = 0; b < q; ++b) a_mat[a * q + b] = hz[a * q + b] - shz[a] * mu[b];
    a_mat[a * q + a] += ridge;
  }
  const std::vector<double> w = solve_or_zeros(q, a_mat, rhs);
  double value = v;
  for (size_t p = 0; p < q; ++p) {
    for (uint64_t i = 0; i < k; ++i) {
      if (tree.ramp_features[node * k + i] == kept[p]) {
        // Dividing by the feature's scale turns a slope per scaled unit into a slope per raw bin.
        // The slope is stored in the first slot holding that feature.
        slopes[i] = w[p] / terms.scale[kept[p]];
        break;
      }
    }
    // Prediction = value + w·z = v + w·(z − mu), so a row at the mean gets the ridge value v.
    value -= w[p] * mu[p];
  }
  return value;
}

void MulticlassRefiner::refit_linear(DecisionTree& tree, std::span<const uint32_t> lv,
                                     const std::vector<uint64_t>* bits) {
  const size_t n_nodes = tree.n_nodes();
  const uint64_t k = terms.k;
  leaf_rows.assign(n_nodes, {});
  for (uint64_t r = 0; r < n; ++r) {
    leaf_rows[lv[r]].push_back(static_cast<uint32_t>(r));
    // Bit r sits in word r / 64 at position r % 64; for example, row 70 is bit 6 of word 1.
    eligible[r] = !(bits && ((*bits)[r / 64] >> (r % 64) & 1u));
  }
  const double alpha = m.refine_alpha;
  new_slopes.resize(k);
  for (size_t v = 0; v < n_nodes; ++v) {
    if (!tree.is_leaf(v)) continue;
    std::fill(new_slopes.begin(), new_slopes.end(), 0.0);
    const double fresh = fit_linear_leaf(tree, v, new_slopes);
    // alpha 1 replaces the old value and alpha 0 keeps it.
    tree.values[v] = tree.values[v] + alpha * (fresh - tree.values[v]);
    for (uint64_t i = 0; i < k; ++i) {
      double& slope = tree.ramp_slopes[v * k + i];
      slope = slope + alpha * (new_slopes[i] - slope);
    }
  }
}

void MulticlassRefiner::refit(size_t t) {
  DecisionTree& tree = m.trees[t];
  // Class of tree t: with tpc = 2 and K = 3, tree 7 gives 7 / 2 = 3 and 3 % 3 = 0, so class 0.
  const uint64_t c = (t / tpc) % K;
  const std::vector<uint32_t>& lv = leaves(t);
  const std::vector<uint64_t>* bits = t < m.tree_in_sample.size() ? &m.tree_in_sample[t] : nullptr;
  // The bitset needs (n + 63) / 64 words; for example, 100 rows need 2.
  if (bits && bits->size() < (n + 63) / 64) {
    throw InternalError("multiclass refine: in-sample bitset of tree " + std::to_string(t) + " too short");
  }
  tree_outputs(t, lv);
  // The tree's own output is removed so its gradients come from every other tree in the ensemble.
  add_outputs(c, -step);
  softmax_rows_with_temperature(margins, probs, n, K, 1.0);
  parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      const double p = probs[r * K + c];
      g[r] = class_index(labels[r]) == c ? p - 1.0 : p;
      h[r] = std::fmax(p * (1.0 - p), 1e-16);
    }
  });
  if (linear) {
    refit_linear(tree, lv, bits);
    tree_outputs(t, lv);
    add_outputs(c, step);
    return;
  }
  const size_t n_nodes = tree.n_nodes();
  sum_g.assign(n_nodes, 0.0);
  sum_h.assign(n_nodes, 0.0);
  for (uint64_t r = 0; r < n; ++r) {
    // Rows in the tree's in-sample bitset are left out of the leaf sums.
    if (bits && ((*bits)[r / 64] >> (r % 64) & 1u)) continue;
    sum_g[lv[r]] += g[r];
    sum_h[lv[r]] += h[r];
  }
  const double alpha = m.refine_alpha;
  const LeafFitSettings fit{m.lambda_reg, m.l1_reg, m.ramp_lambda};
  for (size_t v = 0; v < n_nodes; ++v) {
    if (!tree.is_leaf(v)) continue;
    const double fresh = refined_ridge_value(sum_g[v], sum_h[v], fit);
    tree.values[v] = tree.values[v] + alpha * (fresh - tree.values[v]);
  }
  // Adding the new output back restores the invariant that the margins hold the full ensemble
  // before the next tree is refitted.
  tree_outputs(t, lv);
  add_outputs(c, step);
}

}  // namespace

void refine_ensemble_multiclass(VelloxModel& m, const BinnedData& bins,
                                std::span<const double> labels, uint64_t n_rows,
                                uint64_t n_classes, uint64_t passes,
                                std::span<const double> start_margins,
                                uint64_t cache_budget_bytes) {
  // Returns before any size checks when there is nothing to refine.
  if (m.trees.empty() || passes == 0 || n_rows == 0) return;
  if (n_classes == 0 || labels.size() < n_rows || bins.n_rows != n_rows ||
      start_margins.size() < n_rows * n_classes) {
    throw InternalError("multiclass refine: labels, margins or bins do not cover the training rows");
  }
  MulticlassRefiner s(m, bins, labels);
  s.n = n_rows;
  s.K = n_classes;
  s.tpc = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
  s.step = m.learning_rate * m.multiclass_tree_lr_scale;
  s.all_rows.resize(n_rows);
  std::iota(s.all_rows.begin(), s.all_rows.end(), uint32_t{0});
  s.out.resize(n_rows);
  s.g.resize(n_rows);
  s.h.resize(n_rows);
  s.probs.resize(n_rows * n_classes);
  s.terms = refine_terms(m, bins, n_rows);
  s.linear = s.terms.mode == RefineTerms::Mode::Linear;
  // ramp_slopes.resize keeps existing entries and appends zeros. A tree whose slopes already
  // number k per node is skipped, so its layout and slopes stay as they are.
  if (s.linear) {
    // Every tree gets K slots per node holding the numeric features; slopes
    // already there stay.
    s.terms.pairs.clear();
    const uint64_t k = s.terms.k;
    for (DecisionTree& t : m.trees) {
      const uint64_t nodes = t.n_nodes();
      if (t.ramp_slopes.size() == k * nodes) continue;
      t.ramp_k = k;
      t.ramp_features.clear();
      for (uint64_t v = 0; v < nodes; ++v) {
        t.ramp_features.insert(t.ramp_features.end(), s.terms.numeric.begin(), s.terms.numeric.end());
      }
      t.ramp_slopes.resize(k * nodes, 0.0);
    }
    s.eligible.resize(n_rows);
  }
  s.margins.assign(start_margins.begin(), start_margins.begin() + static_cast<std::ptrdiff_t>(n_rows * n_classes));
  // Caches only when every tree's leaf indices fit the budget at 4 bytes per row. For example,
  // 4,000,000 bytes and 10,000 rows allow 100 trees.
  if (m.trees.size() <= cache_budget_bytes / sizeof(uint32_t) / n_rows) {
    s.cache.resize(m.trees.size());
    parallel_for_each(m.trees.size(), [&](size_t t) {
      s.cache[t] = leaves_of_rows(m.trees[t], bins, s.all_rows);
    });
  }
  // Builds the full-ensemble margins that refit relies on before the first tree is touched.
  for (size_t t = 0; t < m.trees.size(); ++t) {
    s.tree_outputs(t, s.leaves(t));
    s.add_outputs((t / s.tpc) % s.K, s.step);
  }
  // Within a sweep, each tree sees the values already refitted for the trees before it.
  for (uint64_t p = 0; p < passes; ++p) {
    for (size_t t = 0; t < m.trees.size(); ++t) s.refit(t);
  }
}

}  // namespace vellox
