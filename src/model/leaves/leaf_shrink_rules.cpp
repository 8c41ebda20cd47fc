// The scaling rules of a new tree's leaves: empirical Bayes, sibling
// smoothing, sign confidence, the Newton-decrement cap, lookup admission.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "model/leaves/leaf_shrink.h"
#include "model/loop/new_tree.h"
#include "model/task_kind.h"
#include "model/loop/validation_loss.h"
#include "tree/leaf/leaf_scaling.h"
#include "tree/walk/score_update.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"

namespace vellox {

namespace {

// Node order is fixed and non-finite values (NaN, infinities) are skipped, so catching up tree by
// tree adds the same terms in the same order as a full scan.
void add_tree_values(EnsembleValueStats& s, const DecisionTree& t) {
  for (const double v : t.values) {
    if (!std::isfinite(v)) continue;
    ++s.count;
    s.sum += v;
    s.sum_sq += v * v;
  }
}

// Slots [a, a + k) and [b, b + k) blended toward each other with weight s.
void blend_blocks(std::vector<double>& list, size_t a, size_t b, size_t k, double s) {
  // When either block runs past the end of the list, the pair is skipped whole, so a list shorter
  // than n_nodes * k leaves both leaves' slots as they were.
  if (a + k > list.size() || b + k > list.size()) return;
  for (size_t i = 0; i < k; ++i) {
    const double x = list[a + i], y = list[b + i];
    list[a + i] = x + s * (y - x);
    list[b + i] = y + s * (x - y);
  }
}

}  // namespace

// A fresh object starts at zero trees counted, so each call rescans every tree of the model.
void leaf_eb_shrink(const VelloxModel& m, DecisionTree& tree) {
  EnsembleValueStats fresh;
  leaf_eb_shrink(m, tree, fresh);
}

void leaf_eb_shrink(const VelloxModel& m, DecisionTree& tree, EnsembleValueStats& stats) {
  if (!m.leaf_eb || m.trees.size() < m.leaf_eb_min_trees) return;
  // An ensemble shorter than what was counted was cut back: count anew.
  if (stats.trees_counted > m.trees.size()) stats.reset();
  // Only trees pushed since the last call are added; the values of trees counted earlier are taken
  // as unchanged.
  for (; stats.trees_counted < m.trees.size(); ++stats.trees_counted) {
    add_tree_values(stats, m.trees[stats.trees_counted]);
  }
  double f = 1.0;
  // Population variance as E[v^2] - mean^2, floored at 0 because rounding can make it slightly
  // negative. Example: values 1, 2, 3, 4 with scale 1 give mean 2.5, E[v^2] 7.5, v 1.25, f = 1.25
  // / 2.25, about 0.556.
  if (stats.count >= 4) {
    const double c = static_cast<double>(stats.count);
    const double mean = stats.sum / c;
    const double v = std::fmax(stats.sum_sq / c - mean * mean, 0.0) * m.leaf_eb_scale;
    // v / (v + 1), written so that a v overflowing to infinity (a huge
    // leaf_eb_scale) gives 1 rather than NaN.
    f = v < 1e-12 ? 0.1 : 1.0 / (1.0 + 1.0 / v);
  }
  // A factor within 1e-9 of 1, as with a large variance, leaves the tree bitwise unchanged.
  if (std::fabs(f - 1.0) < 1e-9) return;
  scale_tree(tree, f);
}

void smooth_sibling_leaves(DecisionTree& tree, double strength) {
  if (!(strength > 0.0)) return;
  // Half the strength, so strength 1 moves both siblings to their midpoint.
  const double s = 0.5 * strength;
  const size_t n = tree.n_nodes();
  const size_t r = tree.ramp_k, q = tree.quad_n_interactions;
  for (size_t v = 0; v < n; ++v) {
    if (tree.is_leaf(v)) continue;
    const size_t a = tree.left_children[v], b = tree.right_children[v];
    // Only parents whose two children are both in range and both leaves; a parent with an internal
    // child is left alone.
    if (a >= n || b >= n || !tree.is_leaf(a) || !tree.is_leaf(b)) continue;
    // Both values are read before either is written, so each moves toward the other's old value
    // and their sum is kept.
    const double x = tree.values[a], y = tree.values[b];
    tree.values[a] = x + s * (y - x);
    tree.values[b] = y + s * (x - y);
    blend_blocks(tree.ramp_slopes, a * r, b * r, r, s);
    // leaf_pair_slopes holds one slot per node, so the node index is its offset.
    blend_blocks(tree.leaf_pair_slopes, a, b, 1, s);
    blend_blocks(tree.quad_slopes, a * q, b * q, q, s);
  }
}

void sign_confidence_shrink(const VelloxModel& m, DecisionTree& tree, const BinnedData& bins,
                            std::span<const double> grad, uint64_t n_rows,
                            std::span<const uint32_t> leaf_cache) {
  const double gamma = m.sign_confidence_gamma;
  if (!(gamma > 0.0) || parse_task(m.task) != TaskKind::Binary) return;
  if (grad.size() < n_rows) throw InternalError("sign confidence: gradients shorter than the rows");
  const size_t n = tree.n_nodes();
  std::vector<uint32_t> rows(n_rows);
  std::iota(rows.begin(), rows.end(), 0u);
  const std::vector<uint32_t> leaf = leaves_of_rows(tree, bins, rows, leaf_cache);
  std::vector<uint64_t> count(n, 0);
  std::vector<int64_t> balance(n, 0);
  for (uint64_t r = 0; r < n_rows; ++r) {
    ++count[leaf[r]];
    // A zero gradient counts toward c but not toward the balance, which lowers the agreement.
    balance[leaf[r]] += grad[r] > 0.0 ? 1 : grad[r] < 0.0 ? -1 : 0;
  }
  for (size_t v = 0; v < n; ++v) {
    if (count[v] == 0) continue;
    // Agreement lies in [0, 1]. Example: 10 rows, 7 positive and 3 negative, give balance 4 and
    // agreement 0.4, so gamma 1 scales the leaf by 0.4; an even split scales it to 0.
    const double agreement =
        static_cast<double>(std::llabs(balance[v])) / static_cast<double>(count[v]);
    scale_node_outputs(tree, v, std::pow(agreement, gamma), false);
  }
}

void cap_newton_decrement(DecisionTree& tree, double lambda, double cap) {
  if (!(cap > 0.0) || tree.values.empty() || tree.node_h_sum.empty()) return;
  for (size_t v = 0; v < tree.values.size(); ++v) {
    // Nodes beyond node_h_sum use H = 0, so only lambda bounds them.
    const double h = v < tree.node_h_sum.size() ? tree.node_h_sum[v] : 0.0;
    if (lambda + h <= 1e-12) continue;
    // Example: cap 1, lambda 1, H 3 give L = 0.5; a value of -2 is scaled by 0.25 to -0.5.
    const double limit = cap / std::sqrt(lambda + h);
    const double size = std::fabs(tree.values[v]);
    if (limit > 0.0 && size > limit) scale_node_outputs(tree, v, limit / size, true);
  }
}

void admit_cat_lookups(const VelloxModel& m, DecisionTree& tree, const EvalSet* eval,
                       std::span<const double> eval_margins, double scale) {
  if (!m.adaptive_leaf_experts || !(m.cat_lookup_smooth > 0.0) || !eval) return;
  uint64_t cells = 0;
  for (const std::optional<CatLookup>& tab : tree.cat_lookups) {
    if (tab) cells += tab->bin_values.size();
  }
  const uint64_t n = eval->n_eval_rows;
  // With no table cells, no evaluation rows, or margins or labels shorter than those rows, the
  // tree keeps its tables.
  if (cells == 0 || n == 0 || eval_margins.size() < n || eval->eval_y.size() < n) return;
  const LossSettings loss = loss_settings(m);
  // Each candidate is scored on a copy of the first n margins with the tree added times `scale`,
  // so `eval_margins` itself is never changed.
  const auto loss_with = [&](const DecisionTree& t) {
    std::vector<double> margins(eval_margins.begin(), eval_margins.begin() + n);
    predict_bins_parallel(t, eval->bins, n, margins, eval->lookup_keys, scale);
    return validation_loss(loss, eval->eval_y, margins, n);
  };
  const double with_tables = loss_with(tree);
  // The copy's list keeps its length with every entry absent; on rejection that list is moved into
  // the tree.
  DecisionTree bare = tree;
  for (std::optional<CatLookup>& tab : bare.cat_lookups) tab.reset();
  const double without_tables = loss_with(bare);
  // The loss without the tree only sets the size of the admission margin.
  const double base = validation_loss(loss, eval->eval_y, eval_margins, n);
  if (!lookup_tables_admitted(with_tables, without_tables, base, cells)) {
    tree.cat_lookups = std::move(bare.cat_lookups);
  }
}

bool lookup_tables_admitted(double with_tables, double without_tables, double base,
                            uint64_t cells) {
  // Checked first, so a non-finite loss without tables keeps them even when the loss with them is
  // not finite either.
  if (!std::isfinite(without_tables)) return true;
  if (!std::isfinite(with_tables)) return false;
  const double size_term = std::fmin(std::log(1.0 + static_cast<double>(cells)), 20.0) / 20.0;
  // The size term reaches 1 only at ln(1 + cells) = 20, so the margin at most doubles. Example:
  // base 0.5, 100 cells: ln 101 / 20 is about 0.231, margin about 5e-5 * 1.231 + 1e-7, roughly
  // 6.16e-5.
  const double margin = std::fmax(std::fabs(base), 1e-6) * 1e-4 * (1.0 + size_term) + 1e-7;
  return without_tables > with_tables + margin;
}

// `in.bins` is dereferenced whatever the gates, so it must not be null. The cap acts on values
// already rescaled by the earlier steps, and lookup admission judges the tree in its final form.
void shrink_new_tree(const VelloxModel& m, DecisionTree& tree, const NewTreeShrinkInputs& in) {
  if (in.stats) {
    leaf_eb_shrink(m, tree, *in.stats);
  } else {
    leaf_eb_shrink(m, tree);
  }
  smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
  // The row count comes from the bins, so with sign confidence on the gradients must cover every
  // training row or the call throws.
  sign_confidence_shrink(m, tree, *in.bins, in.grad, in.bins->n_rows, in.leaf_cache);
  cap_newton_decrement(tree, m.lambda_reg, m.newton_decrement_cap);
  admit_cat_lookups(m, tree, in.eval, in.eval_margins, in.step);
}

}  // namespace vellox
