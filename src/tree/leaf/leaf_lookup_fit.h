// Leaf lookup tables: the best categorical key of a node's rows, a table's
// smoothed cell values, and the full leaf-model chooser that weighs every
// table kind (refitted shape, single key, 64-cell pair, exact or hashed
// tuples, coarse numeric) against ramps and a pair product.
//
// Every candidate scores 0.5 * (sum over used cells of G_k^2 / (H_k + lambda)
// - G^2 / (H + lambda)) less penalty * sqrt(used cells) times 1 (single key),
// 1.25 (numeric), 1.5 (pair) or 2 (triple); outside best_lookup_feature the
// score is then damped by the complexity factor n / (n + c v) with c = 4 for
// key tables and 8 for numeric ones. A cell is used when its hessian sum
// reaches the minimum cell hessian (a NaN sum never does). Among candidates
// the strictly larger score wins; ties keep the one met first. All routines
// run on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/leaf/leaf_ramp_fit.h"

namespace vellox {

// Cell statistics of one candidate table. Feature fields are all ones when
// unused; they become NO_FEATURE in the table.
struct LookupCandidate {
  std::vector<double> cell_grad;
  std::vector<double> cell_hess;
  double gain = 0.0;
  uint64_t feature = 0;
  uint64_t feature2 = UINT64_MAX;
  uint64_t feature3 = UINT64_MAX;
  uint64_t n_cells = 0;
  uint64_t n_used_cells = 0;
  uint64_t pair_stride = 0;
  uint64_t triple_stride = 0;
};

// The shape of an existing table to refit: one, two or three key columns,
// with the strides and cell rules prediction reads the table with.
struct LookupShape {
  uint64_t n_cells = 0;
  uint64_t pair_stride = 0;
  uint32_t feature = 0;
  uint32_t feature2 = NO_FEATURE;
  uint64_t triple_stride = 0;
  uint32_t feature3 = NO_FEATURE;
};

// Limits of the pair and tuple searches (the hidden cat_tuple_* options).
struct CatTupleSettings {
  uint64_t max_order = 3;
  uint64_t top_features = 5;
  uint64_t hash_bins = 128;
  uint64_t min_leaf = 64;
  double gain_margin = 0.05;
  bool enabled = false;
};

struct LookupFit {
  CatLookup table;
  double score = 0.0;
};
// What a leaf should carry: nothing, a table, ramps, or ramps with their product.
using LeafModelFit = std::variant<std::monostate, LookupFit, LeafRamp, LeafPairProduct>;

// Settings of the chooser. min_child_weight is the minimum cell hessian and
// the temperature of the shrinkage weights; smooth <= 0 fits no table.
struct LookupFitParams {
  double lambda = 1.0;
  double penalty = 0.0;
  double min_child_weight = 1.0;
  double smooth = 0.0;
  bool adaptive = false;
};

// Best single categorical table of the rows (score without complexity
// factor), or nothing when no feature has two used cells and a positive score.
std::optional<LookupCandidate> best_lookup_feature(const BinnedData& data, const LeafRowSums& leaf, double lambda,
                                                   double penalty, double min_cell_hess);

// A table cell between the leaf's value D and the cell's own value v, with
// weights smooth and the cell's hessian H: (smooth D + H v) / (smooth + H),
// written as D + H / (smooth + H) (v - D) so that no product overflows: a
// smooth near f64::MAX leaves the cell at D instead of NaN.
inline double lookup_cell_blend(double D, double v, double H, double smooth) {
  return D + H / (smooth + H) * (v - D);
}

// Cells with H_k >= min_cell_hess take the blend of D and their Newton value
// -G_k / (H_k + lambda) with weights smooth and H_k (lookup_cell_blend) when
// smooth > 0, else the Newton value; others take D.
CatLookup init_lookup_values(const LookupCandidate& candidate, double default_value, double smooth,
                             double lambda, double min_cell_hess);

// Smoothing strength of a table: base_smooth (>= 0), or with `adaptive` the
// inverse spread of its cell means beyond their noise, clamped to
// [max(base / 4, 1), min(250 base, 5000)].
double shrink_lookup_values(std::span<const double> cell_grad, std::span<const double> cell_hess, double G,
                            double H, double lambda, double temperature, double base_smooth, bool adaptive);

// Effective complexity v of a table at strength s; its score is damped by
// n / (n + c v).
double lookup_complexity(std::span<const double> cell_hess, double s, double lambda, double min_cell_hess);

// The best leaf model of the rows (its score is positive), or nothing.
// `shape` refits that table instead of searching the key tables;
// `tuple_settings` turns the pair search (and the tuple search when enabled) on.
LeafModelFit fit_cat_lookup(const BinnedData& data, const LeafRowSums& leaf, double default_value,
                            const LookupFitParams& params, const std::optional<LookupShape>& shape,
                            const CatTupleSettings* tuple_settings);

// Whether the best tuple table replaces the current best model: with none,
// when its score is above 0; otherwise when it beats the current score by
// the margin, current * (1 + max(margin, 0)).
bool tuple_table_wins(bool has_current, double current_score, double tuple_score, double gain_margin);

// Score of a fit (0 for nothing).
double leaf_model_score(const LeafModelFit& fit);

}  // namespace vellox
