/*
 * Keeps a running mean of squared gradients for each row and rescales every row's gradient and
 * hessian by the root of the floored overall mean over its own root.
 */
#include "model/rounds/adam_scaling.h"

#include <cmath>

namespace vellox {

AdamScaling::AdamScaling(double beta2, double adam_eps, uint64_t n_rows)
    : beta(beta2), eps(adam_eps) {
  // The moment vector is allocated only when the scaling is on. apply indexes it for each gradient
  // entry, so it needs at most n_rows of them.
  if (on()) second_moment.assign(n_rows, 0.0);
}

void AdamScaling::apply(std::span<double> grad, std::span<double> hess) {
  if (!on()) return;
  const size_t n = grad.size();
  if (n == 0) return;
  std::vector<double>& v = second_moment;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    v[i] = beta * v[i] + (1.0 - beta) * (grad[i] * grad[i]);
    sum += v[i];
  }
  const double mean = std::fmax(sum / static_cast<double>(n), eps * eps);
  const double root = std::sqrt(mean);
  for (size_t i = 0; i < n; ++i) {
    const double s = root / (eps + std::sqrt(v[i]));
    grad[i] *= s;
    hess[i] *= s;
  }
}

}  // namespace vellox
