#include "model/predict/prediction_bound.h"

#include <algorithm>
#include <cmath>

#include "model/predict/predict.h"
#include "model/predict/predict_context.h"

namespace vellox {

namespace {

// Closed interval of values; starts as {0} so that every range holds 0.
struct Range {
  double lo = 0.0;
  double hi = 0.0;

  // False for a non-finite value.
  bool add(double v) {
    if (!std::isfinite(v)) return false;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    return true;
  }
  double magnitude() const { return std::max(-lo, hi); }
};

// Range of the start values and of 0: init_score, else the vertical prior
// (unbounded here), the class base scores or the base score, as predict
// starts a row.
std::optional<Range> start_range(const VelloxModel& m, std::optional<std::span<const double>> init_score) {
  Range r;
  if (init_score) {
    for (const double v : *init_score) {
      if (!r.add(v)) return std::nullopt;
    }
    return r;
  }
  if (m.task == "multiclass") {
    if (m.class_base_scores.size() != m.n_classes) return r;  // predict starts at 0
    for (const double v : m.class_base_scores) {
      if (!r.add(v)) return std::nullopt;
    }
    return r;
  }
  if (!m.vertical_prior.effects.empty()) return std::nullopt;
  if (!r.add(m.base_score)) return std::nullopt;
  return r;
}

// Range of every output of tree t on any row, and 0 (see the header).
std::optional<Range> tree_output_range(const DecisionTree& t) {
  const TreeKinds kinds = tree_kinds(t);
  if (kinds.lookup || kinds.terms) return std::nullopt;
  Range r;
  for (const double v : t.values) {
    if (!r.add(v)) return std::nullopt;
  }
  return r;
}

}  // namespace

bool predictions_proven_finite(const VelloxModel& m, std::optional<std::span<const double>> init_score) {
  const bool multiclass = m.task == "multiclass";
  if (multiclass && (m.n_classes == 0 || (m.multiclass_trees_per_class > 1 && m.prob_avg))) {
    return false;
  }
  if (!multiclass && !m.cat_offset_maps.empty()) return false;
  const std::optional<Range> start = start_range(m, init_score);
  if (!start) return false;
  // The multipliers as predict forms them.
  const double factor = tree_factor(m);
  double magnitude = start->magnitude();
  for (size_t i = 0; i < m.trees.size(); ++i) {
    const double weight = i < m.dart_tree_weights.size() ? m.dart_tree_weights[i] : 1.0;
    const double mult = weight * factor;
    const std::optional<Range> out = tree_output_range(m.trees[i]);
    if (!out || !std::isfinite(mult)) return false;
    Range term;
    if (!term.add(mult * out->lo) || !term.add(mult * out->hi)) return false;
    magnitude += term.magnitude();
  }
  return magnitude <= kProvenMagnitude;
}

}  // namespace vellox
