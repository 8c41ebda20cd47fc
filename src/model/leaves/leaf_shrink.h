// Post-processing of a new tree's leaves before it joins the ensemble:
// James-Stein shrinkage, the empirical-Bayes factor of the ensemble, sibling
// smoothing, sign-confidence shrinkage, the Newton-decrement cap and the
// admission of leaf lookup tables. Each step changes the new tree in place
// and leaves it bitwise as it was when its gate is off.
//
// A node's additive terms are its `ramp_k` slots of `ramp_slopes`, its
// `leaf_pair_slopes` entry and its `quad_n_interactions` slots of
// `quad_slopes`; a slot beyond the end of its list is skipped. Gradients and
// hessians are one f64 per training row; row lists hold training-row
// indices. Every sum over rows runs in row-list order, so results do not
// depend on the thread count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/fit/eval_set.h"
#include "model/model_record.h"
#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

// Leaf of every listed row, in list order: from `leaf_cache` (empty, or one
// entry per training row with NO_FEATURE for an unknown leaf) where it knows
// the row, else by walking the tree. Fixed parallel chunks, one slot per row.
std::vector<uint32_t> leaves_of_rows(const DecisionTree& tree, const BinnedData& bins,
                                     std::span<const uint32_t> rows,
                                     std::span<const uint32_t> leaf_cache = {});

// Newton value of a row set with gradient sum G and hessian sum H: -G / (lambda + H).
//
// Pooled form: the leaves reached by the rows (k of them with H > 0) are
// pulled toward their pooled Newton value by 1 - B, B = max(1 - (k - 3) s^2 /
// between-leaf signal, 0); nothing changes with k < 4 or B >= 1. Per-level
// form: each node's step away from its parent's Newton value is scaled by
// the factor of its band of depth levels (a band gathers levels until it
// holds 6 nodes with rows), and every leaf with rows takes the sum of the
// scaled steps from the root, whatever its old value. s^2 is the residual
// noise g - (G / H) h per unit of hessian (lambda left out), clamped to
// [0.02, 2] with `bounded_noise`. Only `values` of leaves with rows change.
// `leaf_cache` (optional, one entry per training row, NO_FEATURE for an
// unknown leaf) spares the walk of the rows it knows.
void stein_shrink_leaves(DecisionTree& tree, const BinnedData& bins, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         double lambda, bool bounded_noise, bool per_level,
                         std::span<const uint32_t> leaf_cache = {});

// Count, sum and sum of squares of the finite node values of the first
// `trees_counted` trees of an ensemble, added tree by tree and node by node.
// Catching up on newly pushed trees gives the same bits as a full scan; a
// step that rewrites trees already counted must reset() it.
struct EnsembleValueStats {
  uint64_t count = 0;
  double sum = 0.0;
  double sum_sq = 0.0;
  size_t trees_counted = 0;
  void reset() { *this = EnsembleValueStats{}; }
};

// With `leaf_eb` on and at least `leaf_eb_min_trees` trees in the model:
// every node value, additive term and lookup table of the new tree times
// f = v / (v + 1), v the variance of the ensemble's finite node values times
// `leaf_eb_scale` (f = 0.1 when v < 1e-12, f = 1 with fewer than 4 values).
void leaf_eb_shrink(const VelloxModel& m, DecisionTree& tree);
// The same, with the ensemble's sums kept across trees in `stats`.
void leaf_eb_shrink(const VelloxModel& m, DecisionTree& tree, EnsembleValueStats& stats);

// Strength s > 0: the two leaf children a, b of every parent become
// a + s/2 (b - a) and b + s/2 (a - b), their additive terms slot by slot.
void smooth_sibling_leaves(DecisionTree& tree, double strength);

// Task "binary" with `sign_confidence_gamma` g > 0: each leaf reached by
// training rows 0 .. n_rows - 1 is scaled, value and additive terms, by
// (|b| / c)^g, c its row count and b the balance of its rows' gradient
// signs. `leaf_cache` as for stein_shrink_leaves.
void sign_confidence_shrink(const VelloxModel& m, DecisionTree& tree, const BinnedData& bins,
                            std::span<const double> grad, uint64_t n_rows,
                            std::span<const uint32_t> leaf_cache = {});

// cap > 0: every node (internal ones too) whose |value| exceeds
// L = cap / sqrt(lambda + H), H its `node_h_sum` (0 beyond the list), has its
// value, additive terms and lookup table scaled by L / |value|. Nodes with
// lambda + H <= 1e-12 are skipped.
void cap_newton_decrement(DecisionTree& tree, double lambda, double cap);

// With `adaptive_leaf_experts` on, `cat_lookup_smooth` > 0 and an
// evaluation set: keeps the tree's lookup tables only when adding the tree
// (times `scale`) with them lowers the validation loss of the evaluation
// margins by more than a margin that grows with the table size; otherwise
// every `cat_lookups` entry becomes absent (the list keeps its length).
void admit_cat_lookups(const VelloxModel& m, DecisionTree& tree, const EvalSet* eval,
                       std::span<const double> eval_margins, double scale);

// The decision of admit_cat_lookups from the validation losses with and
// without the tables and without the tree (base), for tables of `cells`
// cells: keep them when the loss without exceeds the loss with by more than
// max(|base|, 1e-6) * 1e-4 * (1 + min(ln(1 + cells), 20) / 20) + 1e-7, or
// when the loss without is not finite; drop them when the loss with is not.
bool lookup_tables_admitted(double with_tables, double without_tables, double base,
                            uint64_t cells);

// Steps after the tree's step is fixed, in this order: empirical Bayes,
// sibling smoothing, sign confidence, Newton-decrement cap (with
// `lambda_reg`), lookup admission. `stats` may be null (EB scans the model).
struct NewTreeShrinkInputs {
  const BinnedData* bins = nullptr;
  std::span<const double> grad;           // the round's plain gradients
  std::span<const uint32_t> leaf_cache;   // the grower's leaf per training row, may be empty
  EnsembleValueStats* stats = nullptr;
  const EvalSet* eval = nullptr;
  std::span<const double> eval_margins;   // without the new tree
  double step = 0.0;                      // w, the factor of the tree in the margins
};
void shrink_new_tree(const VelloxModel& m, DecisionTree& tree, const NewTreeShrinkInputs& in);

}  // namespace vellox
