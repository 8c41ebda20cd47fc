/*
 * Measures a candidate split on rows it was not fitted on. Per-half left sums come from the
 * candidate's router, Newton values for the parent and both children are fitted on one half's
 * sums, and the second-order loss change is evaluated on the other half's sums.
 * audit_split_holdout does this for given halves, while audit_candidate checks every row index and
 * hands a typed routing function to audit_pass. audited_gain folds the two directions back into a
 * gain, only ever lowering it.
 */
#include "tree/split/split_audit.h"

#include <cmath>
#include <limits>
#include <vector>

#include "tree/decision_tree.h"
#include "tree/grow/grow_common.h"
#include "tree/split/split_audit_pass.h"
#include "tree/walk/routing.h"
#include "util/errors.h"

namespace vellox {
namespace {

// L1 soft threshold that shrinks x toward zero by l1 and returns x unchanged when l1 is not
// positive or is NaN.
double soft(double x, double l1) {
  if (!(l1 > 0.0)) return x;
  if (x > l1) return x - l1;
  if (x < -l1) return x + l1;
  return 0.0;
}

GradHessSum left_sums(const BinnedData& d, std::span<const double> g, std::span<const double> h,
                      std::span<const uint32_t> rows, const SplitCandidate& c) {
  GradHessSum s;
  const SplitRouter router(c, d);
  for (uint32_t r : rows) {
    // Each row index is checked against both gradient vectors and the data, so a mismatched row
    // list throws instead of reading out of bounds.
    if (r >= g.size() || r >= h.size() || r >= d.n_rows) throw InternalError("split audit: row index out of range");
    if (!router.goes_left(r)) continue;
    s.grad += g[r];
    s.hess += h[r];
  }
  return s;
}

// Second-order loss of rows with sums (g, h) under the value v.
double loss_at(double g, double h, double v) { return g * v + 0.5 * h * (v * v); }

}  // namespace

double audit_detail::holdout_from_sums(GradHessSum fit, GradHessSum fit_left, GradHessSum held,
                                       GradHessSum held_left, double lambda, double l1, double min_child_weight) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  // A light fit half, or a light child within it, makes the split unmeasurable, and the function
  // returns negative infinity rather than a gain.
  if (fit.hess < min_child_weight) return kNone;
  const double hrf = fit.hess - fit_left.hess;
  if (fit_left.hess < min_child_weight || hrf < min_child_weight) return kNone;
  const double grf = fit.grad - fit_left.grad;
  const double vp = -soft(fit.grad, l1) / (fit.hess + lambda);
  const double vl = -soft(fit_left.grad, l1) / (fit_left.hess + lambda);
  const double vr = -soft(grf, l1) / (hrf + lambda);
  if (!std::isfinite(vp) || !std::isfinite(vl) || !std::isfinite(vr)) return kNone;
  const double grh = held.grad - held_left.grad, hrh = held.hess - held_left.hess;
  // The result is positive when the child values learned on the fit half lower the held half's
  // loss below what the fit parent value gives. The held half's hessians are not checked against
  // min_child_weight.
  return loss_at(held.grad, held.hess, vp) -
         (loss_at(held_left.grad, held_left.hess, vl) + loss_at(grh, hrh, vr));
}

double audit_split_holdout(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                           std::span<const uint32_t> fit_rows, std::span<const uint32_t> held_rows,
                           const SplitCandidate& candidate, GradHessSum fit, GradHessSum held, double lambda,
                           double l1, double min_child_weight) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  // An empty held half returns negative infinity before any routing, so no rows are visited.
  if (held_rows.empty() || fit.hess < min_child_weight) return kNone;
  const GradHessSum lf = left_sums(data, g, h, fit_rows, candidate);
  const GradHessSum lh = left_sums(data, g, h, held_rows, candidate);
  return audit_detail::holdout_from_sums(fit, lf, held, lh, lambda, l1, min_child_weight);
}

std::optional<std::pair<double, double>> audit_candidate(const BinnedData& data, const NodeRows& node_rows,
                                                         GradHessSum node, double lambda, double l1,
                                                         double min_child_weight,
                                                         const SplitCandidate& candidate, uint64_t audit_seed) {
  const std::span<const uint32_t> rows = node_rows.rows;
  const std::span<const double> g = node_rows.g, h = node_rows.h;
  // Fewer than 64 rows gives no result. Further refusals are decided inside audit_pass.
  if (rows.size() < 64) return std::nullopt;
  for (uint32_t r : rows)
    if (r >= g.size() || r >= h.size() || r >= data.n_rows) throw InternalError("split audit: row index out of range");
  const double* gp = g.data();
  const double* hp = h.data();
  // visit passes a concrete goes_left for the candidate's split type. The accessors index through
  // the row list, so audit_pass works on positions 0..n-1.
  return SplitRouter(candidate, data).visit([&](const auto& goes_left) {
    return audit_detail::audit_pass(
        rows, [&](size_t i) { return gp[rows[i]]; }, [&](size_t i) { return hp[rows[i]]; },
        [&](size_t i) { return goes_left(rows[i]); }, node, lambda, l1, min_child_weight, audit_seed);
  });
}

double audited_gain(double gain, double split_pessimism, double a, double b) {
  const double q = std::fmin(1.6 * split_pessimism + 0.12, 0.32);
  // q is capped at 0.32, which is reached at split_pessimism 0.125. Example: sp = 0.1 gives q =
  // 0.28, and gain 10 with a + b = 4 blends to 8.32.
  const double blended = (1.0 - q) * gain + q * (a + b);
  return blended < gain ? blended : gain;
}

}  // namespace vellox
