#include "model/multiclass/multiclass_refine.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "model/leaf_shrink.h"
#include "model/multiclass/multiclass_gradients.h"
#include "model/refine_leaf_fit.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

constexpr size_t kRowChunk = 4096;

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
  uint64_t n = 0, K = 1, tpc = 1;
  double step = 0.0;
  std::vector<uint32_t> all_rows;
  std::vector<std::vector<uint32_t>> cache;  // leaves per tree, when kept
  std::vector<uint32_t> leaf;
  std::vector<double> margins, probs, g, h, out, sum_g, sum_h;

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

  void add_outputs(uint64_t c, double factor) {
    parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) margins[r * K + c] += factor * out[r];
    });
  }

  void refit(size_t t);
};

void MulticlassRefiner::refit(size_t t) {
  DecisionTree& tree = m.trees[t];
  const uint64_t c = (t / tpc) % K;
  const std::vector<uint32_t>& lv = leaves(t);
  const std::vector<uint64_t>* bits = t < m.tree_in_sample.size() ? &m.tree_in_sample[t] : nullptr;
  if (bits && bits->size() < (n + 63) / 64) {
    throw InternalError("multiclass refine: in-sample bitset of tree " + std::to_string(t) + " too short");
  }
  tree_outputs(t, lv);
  add_outputs(c, -step);
  softmax_rows_with_temperature(margins, probs, n, K, 1.0);
  parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      const double p = probs[r * K + c];
      g[r] = class_index(labels[r]) == c ? p - 1.0 : p;
      h[r] = std::fmax(p * (1.0 - p), 1e-16);
    }
  });
  const size_t n_nodes = tree.n_nodes();
  sum_g.assign(n_nodes, 0.0);
  sum_h.assign(n_nodes, 0.0);
  for (uint64_t r = 0; r < n; ++r) {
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
  tree_outputs(t, lv);
  add_outputs(c, step);
}

}  // namespace

void refine_ensemble_multiclass(VelloxModel& m, const BinnedData& bins,
                                std::span<const double> labels, uint64_t n_rows,
                                uint64_t n_classes, uint64_t passes,
                                std::span<const double> start_margins,
                                uint64_t cache_budget_bytes) {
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
  s.margins.assign(start_margins.begin(), start_margins.begin() + static_cast<std::ptrdiff_t>(n_rows * n_classes));
  if (m.trees.size() <= cache_budget_bytes / sizeof(uint32_t) / n_rows) {
    s.cache.resize(m.trees.size());
    parallel_for_each(m.trees.size(), [&](size_t t) {
      s.cache[t] = leaves_of_rows(m.trees[t], bins, s.all_rows);
    });
  }
  for (size_t t = 0; t < m.trees.size(); ++t) {
    s.tree_outputs(t, s.leaves(t));
    s.add_outputs((t / s.tpc) % s.K, s.step);
  }
  for (uint64_t p = 0; p < passes; ++p) {
    for (size_t t = 0; t < m.trees.size(); ++t) s.refit(t);
  }
}

}  // namespace vellox
