// Gradients and hessians of the single-output objectives ("regression" with
// optional Huber, "binary" with class weights, focal term and pairwise rank
// mixing, "poisson", "rank"; any other task text is squared error).
//
// Data layout: labels, margins, gradients and hessians are parallel f64
// arrays indexed by training row. n = labels.size(); only the first n entries
// of the other three are read or written. Sample weights are not applied
// here: the boosting loop multiplies both outputs by them afterwards.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "model/class_weights.h"
#include "model/model_record.h"
#include "model/poisson_mean.h"
#include "model/task_kind.h"

namespace vellox {

// The options an objective reads, taken from the model record at the time of
// the call (the boosting loop changes `rank_mix_alpha` and
// `binary_focus_gamma` between rounds).
struct ObjectiveSettings {
  TaskKind task = TaskKind::Regression;
  // > 0 Huber with this delta, < 0 automatic delta, 0 or NaN squared error.
  double huber_delta = 0.0;
  ClassWeights class_weights;       // already sanitised
  double focus_gamma = 0.0;         // focal exponent; active when > 0
  double rank_mix_alpha = 0.0;      // pairwise mixing; active when > 0 or NaN
  double rank_pair_temperature = 1.0;
};

ObjectiveSettings objective_settings(const VelloxModel& model);

// One row's derivatives of a loss with respect to its margin.
struct RowDerivatives {
  double grad = 0.0;
  double hess = 0.0;
};

// The least hessian an objective hands to the trees: it keeps the curvature
// positive where p(1 - p) or e^m underflows. It is applied with fmax, so a
// NaN hessian becomes the floor.
inline constexpr double kHessFloor = 1e-16;

// "poisson" at one row: mu = min(e^margin, 1e15), g = mu - label,
// h = max(mu, 1e-16). The mean is capped (poisson_mean.h) so that the
// derivatives stay finite on large margins; the cap and the floor ignore NaN
// (fmin / fmax).
inline RowDerivatives poisson_derivatives(double label, double margin) {
  const double mu = poisson_mean(margin);
  return {mu - label, std::fmax(mu, kHessFloor)};
}

// Overwrites grad[i] and hess[i] for i < labels.size() with the derivatives
// of the task's loss with respect to margins[i]. Keeps no state between
// calls. Regression and binary without rank mixing spread rows over the
// current worker pool in fixed chunks from 4096 rows on; results are the
// same for any thread count. Shorter margin or output spans are an
// InternalError.
void compute_gradients(const ObjectiveSettings& settings, std::span<const double> labels,
                       std::span<const double> margins, std::span<double> grad,
                       std::span<double> hess);

inline void compute_gradients(const VelloxModel& model, std::span<const double> labels,
                              std::span<const double> margins, std::span<double> grad,
                              std::span<double> hess) {
  compute_gradients(objective_settings(model), labels, margins, grad, hess);
}

// The automatic Huber delta: 1.345 × 1.4826 × MAD of the finite residuals
// margins[i] - labels[i] at rows 0, s, 2s, ... (s = ceil(n / 16384)); 0 when
// fewer than 4 residuals are finite or the scale is not finite and > 1e-12.
double automatic_huber_delta(std::span<const double> labels, std::span<const double> margins);

}  // namespace vellox
