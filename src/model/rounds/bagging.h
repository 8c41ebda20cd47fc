// Random per-row weights of `bagging_temperature` (Bayesian bootstrap): each
// grower row of a tree multiplies its gradient and hessian by an
// exponential draw scaled by the temperature.
#pragma once

#include <cstdint>
#include <span>

#include "util/rng.h"

namespace vellox {

// For each row of `rows` in list order: u = max(uniform [0, 1), 1e-300),
// w = max(-ln(u) * temperature, 0.001); grad and hess of the row *= w.
// Lists are not restored, so a row listed twice (or weighted by an earlier
// tree of the round) carries the product of its weights.
void apply_bagging_weights(double temperature, std::span<const uint32_t> rows,
                           std::span<double> grad, std::span<double> hess, Rng& rng);

}  // namespace vellox
