/*
 * Scales each row's gradient, and possibly its hessian, by a weight that rises with the gradient's
 * size relative to the median gradient magnitude. The two predicates decide whether the weights
 * change the lists that build the model or only copies made for the split search. The hessian mode
 * text selects whether the hessian gets the same weight, no weight, or a curvature-based weight.
 */
#include "model/rounds/residual_focus.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/task_kind.h"
#include "util/numeric.h"

namespace vellox {

bool residual_focus_on(const VelloxModel& m) {
  const TaskKind task = parse_task(m.task);
  return m.residual_focus_alpha > 0.0 && (task == TaskKind::Regression || task == TaskKind::Binary);
}

bool residual_focus_split_only(const VelloxModel& m) {
  const std::string& mode = m.residual_focus_mode;
  return residual_focus_on(m) && (mode == "split" || mode == "structure" || mode == "split_only" ||
                                  mode == "structure_only");
}

namespace {

enum class HessianWeight { One, Curvature, Same };

// Any text not listed, including an empty one, falls back to giving the hessian the same weight as
// the gradient.
HessianWeight hessian_weight_kind(const std::string& mode) {
  if (mode == "raw" || mode == "none" || mode == "gradient_only") return HessianWeight::One;
  if (mode == "true" || mode == "curvature") return HessianWeight::Curvature;
  return HessianWeight::Same;
}

}  // namespace

void residual_focus_weights(const VelloxModel& m, std::span<double> grad, std::span<double> hess) {
  const size_t n = grad.size();
  if (!residual_focus_on(m) || n == 0 || hess.size() != n) return;
  std::vector<double> magnitudes;
  magnitudes.reserve(n);
  for (const double g : grad) {
    if (std::isfinite(g)) magnitudes.push_back(std::fabs(g));
  }
  if (magnitudes.empty()) return;
  // The upper median: the value at position floor(m / 2) in ascending order.
  const auto mid = magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() / 2);
  std::nth_element(magnitudes.begin(), mid, magnitudes.end());
  // The floor keeps an all-zero gradient list from dividing by zero.
  const double scale = std::fmax(*mid, 1e-12);

  const double alpha = m.residual_focus_alpha;
  const double cap = std::fmax(m.residual_focus_max_scale, 1.0);
  const double tau = m.residual_focus_redescend_tau;
  const HessianWeight kind = hessian_weight_kind(m.residual_focus_hessian_mode);
  for (size_t i = 0; i < n; ++i) {
    double z = std::fabs(grad[i]) / scale;
    // A NaN gradient gets the largest z, but grad[i] * w stays NaN. An infinite gradient is
    // clamped to z = 50.
    if (std::isnan(z)) z = 50.0;
    z = std::clamp(z, 0.0, 50.0);
    double u = z / (1.0 + z);
    double du = 1.0 / ((1.0 + z) * (1.0 + z));
    if (tau > 0.0) {
      const double r = tau / (tau + z);
      const double u_old = u;
      u = std::fmax(u * r, 0.0);
      // Here du is the derivative of u * r with respect to z by the product rule, so the curvature
      // weight below stays consistent with the redescending curve.
      du = r * du - u_old * tau / ((tau + z) * (tau + z));
    }
    const double w = clamp_keep_nan(alpha * u + 1.0, 1e-6, cap);
    double hw = w;
    if (kind == HessianWeight::One) {
      hw = 1.0;
    } else if (kind == HessianWeight::Curvature) {
      // This is 1 + alpha times the derivative of z * u(z). For example, with z = 3, no tau and
      // alpha = 1, u = 0.75 and du = 1/16, so hw = 1.9375, while w = 1.75.
      hw = alpha * (u + z * du) + 1.0;
    }
    hw = clamp_keep_nan(hw, 1e-6, cap);
    grad[i] *= w;
    // fmax returns the number when one side is NaN, so a NaN or non-positive scaled hessian
    // becomes 1e-16 and stays positive.
    hess[i] = std::fmax(hess[i] * hw, 1e-16);
  }
}

}  // namespace vellox
