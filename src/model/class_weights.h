// The two class weights of task "binary" taken from the `class_weights`
// option: entry 0 weighs negative rows, entry 1 positive rows, each replaced
// by 1.0 unless it is finite and greater than 0. Entries past the second are
// ignored.
#pragma once

#include <cmath>
#include <optional>
#include <span>

namespace vellox {

struct ClassWeights {
  double neg = 1.0;
  double pos = 1.0;
};

inline double sanitise_class_weight(double w) { return std::isfinite(w) && w > 0.0 ? w : 1.0; }

// None when the option holds fewer than two entries (callers that need a
// weight then use 1.0 for both classes).
inline std::optional<ClassWeights> binary_class_weights(std::span<const double> option) {
  if (option.size() < 2) return std::nullopt;
  return ClassWeights{sanitise_class_weight(option[0]), sanitise_class_weight(option[1])};
}

}  // namespace vellox
