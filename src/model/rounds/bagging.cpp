/*
 * Scales each listed row's gradient and hessian by an exponential weight. The floors keep the
 * logarithm finite and the weights positive.
 */
#include "model/rounds/bagging.h"

#include <cmath>

namespace vellox {

void apply_bagging_weights(double temperature, std::span<const uint32_t> rows,
                           std::span<double> grad, std::span<double> hess, Rng& rng) {
  for (const uint32_t q : rows) {
    const double u = std::fmax(rng.uniform_f64(), 1e-300);
    const double w = std::fmax(-std::log(u) * temperature, 0.001);
    grad[q] *= w;
    hess[q] *= w;
  }
}

}  // namespace vellox
