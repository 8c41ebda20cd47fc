#include "tree/split/split_audit.h"

#include <cmath>
#include <limits>
#include <vector>

#include "tree/decision_tree.h"
#include "tree/walk/routing.h"
#include "util/errors.h"

namespace vellox {
namespace {

double soft(double x, double l1) {
  if (!(l1 > 0.0)) return x;
  if (x > l1) return x - l1;
  if (x < -l1) return x + l1;
  return 0.0;
}

GradHessSum left_sums(const BinnedData& d, std::span<const double> g, std::span<const double> h,
                      std::span<const uint32_t> rows, const SplitCandidate& c) {
  GradHessSum s;
  for (uint32_t r : rows) {
    if (r >= g.size() || r >= h.size()) throw InternalError("split audit: row index out of range");
    if (!split_goes_left(c, d, r)) continue;
    s.grad += g[r];
    s.hess += h[r];
  }
  return s;
}

// Second-order loss of rows with sums (g, h) under the value v.
double loss_at(double g, double h, double v) { return g * v + 0.5 * h * (v * v); }

}  // namespace

double audit_split_holdout(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                           std::span<const uint32_t> fit_rows, std::span<const uint32_t> held_rows,
                           const SplitCandidate& candidate, GradHessSum fit, GradHessSum held, double lambda,
                           double l1, double min_child_weight) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  if (held_rows.empty() || fit.hess < min_child_weight) return kNone;
  const GradHessSum lf = left_sums(data, g, h, fit_rows, candidate);
  const double hrf = fit.hess - lf.hess;
  if (lf.hess < min_child_weight || hrf < min_child_weight) return kNone;
  const double grf = fit.grad - lf.grad;
  const double vp = -soft(fit.grad, l1) / (fit.hess + lambda);
  const double vl = -soft(lf.grad, l1) / (lf.hess + lambda);
  const double vr = -soft(grf, l1) / (hrf + lambda);
  if (!std::isfinite(vp) || !std::isfinite(vl) || !std::isfinite(vr)) return kNone;
  const GradHessSum lh = left_sums(data, g, h, held_rows, candidate);
  const double grh = held.grad - lh.grad, hrh = held.hess - lh.hess;
  return loss_at(held.grad, held.hess, vp) - (loss_at(lh.grad, lh.hess, vl) + loss_at(grh, hrh, vr));
}

std::optional<std::pair<double, double>> audit_candidate(const BinnedData& data, const NodeRows& node_rows,
                                                         GradHessSum node, double lambda, double l1,
                                                         double min_child_weight,
                                                         const SplitCandidate& candidate, uint64_t audit_seed) {
  const std::span<const uint32_t> rows = node_rows.rows;
  if (rows.size() < 64) return std::nullopt;
  std::vector<uint32_t> half_a, half_b;
  half_a.reserve(rows.size() / 2 + 1);
  half_b.reserve(rows.size() / 2 + 1);
  for (uint32_t r : rows) {
    uint64_t x = (uint64_t{r} * 0xD6E8FD9D50D51735ULL) ^ audit_seed;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    ((x ^ (x >> 33)) & 1 ? half_b : half_a).push_back(r);
  }
  if (half_a.size() < 24 || half_b.size() < 24) return std::nullopt;
  const GradHessSum a = sum_grad_hess(node_rows.g, node_rows.h, half_a);
  const GradHessSum b{node.grad - a.grad, node.hess - a.hess};
  if (a.hess < min_child_weight || b.hess < min_child_weight) return std::nullopt;
  const double ab = audit_split_holdout(data, node_rows.g, node_rows.h, half_a, half_b, candidate, a, b, lambda,
                                        l1, min_child_weight);
  const double ba = audit_split_holdout(data, node_rows.g, node_rows.h, half_b, half_a, candidate, b, a, lambda,
                                        l1, min_child_weight);
  if (!std::isfinite(ab) || !std::isfinite(ba)) return std::nullopt;
  return std::make_pair(ab, ba);
}

double audited_gain(double gain, double split_pessimism, double a, double b) {
  const double q = std::fmin(1.6 * split_pessimism + 0.12, 0.32);
  const double blended = (1.0 - q) * gain + q * (a + b);
  return blended < gain ? blended : gain;
}

}  // namespace vellox
