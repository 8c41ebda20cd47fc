// The mean of a "poisson" margin: mu = min(e^m, 1e15). Training caps its
// means there, so a model can learn nothing about larger ones; a route no
// training row took (an unseen or missing category) can still sum to a margin
// past log(DBL_MAX), and the cap keeps its prediction finite. Below
// log(1e15) ~ 34.54 the mean is e^m bit for bit.
#pragma once

#include <algorithm>
#include <cmath>

namespace vellox {

inline constexpr double kPoissonMeanCap = 1e15;

// The loop's derivatives: a NaN margin reads as the cap (fmin ignores NaN).
inline double poisson_mean(double margin) { return std::fmin(std::exp(margin), kPoissonMeanCap); }

// What a predict method returns: a NaN margin (a NaN init_score, say) stays
// NaN rather than passing for the largest mean.
inline double predicted_poisson_mean(double margin) {
  return std::min(std::exp(margin), kPoissonMeanCap);
}

}  // namespace vellox
