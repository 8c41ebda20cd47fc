// Gradient momentum (`grad_momentum` = m > 0): from round 1 on a round's
// lists are (1 - m) * new + m * the previous round's final lists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vellox {

struct GradMomentum {
  double rate = 0.0;
  std::vector<double> prev_grad, prev_hess;  // the previous round's final g and h

  GradMomentum(double momentum, uint64_t n_rows);
  bool on() const { return rate > 0.0; }
  // Blends (round >= 1), then remembers the lists for the next round.
  void apply(uint64_t round, std::span<double> grad, std::span<double> hess);
};

}  // namespace vellox
