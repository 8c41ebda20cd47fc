// Named floating-point rules and saturating conversions used across the code.
// Keeping each rule in one place keeps NaN handling identical everywhere.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vellox {

// max(v, lo) where a NaN v gives lo.
inline double max_nan_to_bound(double v, double lo) { return std::fmax(v, lo); }
// min(v, hi) where a NaN v gives hi.
inline double min_nan_to_bound(double v, double hi) { return std::fmin(v, hi); }

// Clamp into [lo, hi] by two compare-and-select steps; a NaN v stays NaN.
inline double clamp_keep_nan(double v, double lo, double hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

// Float to integer conversion: saturates at the target's bounds, NaN gives 0.
template <class Int>
Int saturating_cast(double v) {
  static_assert(std::is_integral_v<Int>);
  if (std::isnan(v)) return 0;
  constexpr Int lo = std::numeric_limits<Int>::min();
  constexpr Int hi = std::numeric_limits<Int>::max();
  if (v <= static_cast<double>(lo)) return lo;
  // static_cast<double>(hi) may round up to 2^bits; anything at or above it saturates.
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<Int>(v);
}

}  // namespace vellox
