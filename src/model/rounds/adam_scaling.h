// Adam-style scaling (`adam_beta2` = beta > 0): a running mean v of g^2 per
// row; each row's g and h are scaled by sqrt(V) / (eps + sqrt(v_i)), V the
// mean of v floored at eps^2, so rows with persistently large gradients
// step less.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vellox {

struct AdamScaling {
  double beta = 0.0;
  double eps = 1e-8;
  std::vector<double> second_moment;  // v, zeros at the start

  AdamScaling(double beta2, double adam_eps, uint64_t n_rows);
  bool on() const { return beta > 0.0; }
  // v_i = beta * v_i + (1 - beta) * g_i^2; V = max(sum v / n, eps^2) (sum in
  // row order); g_i and h_i *= sqrt(V) / (eps + sqrt(v_i)).
  void apply(std::span<double> grad, std::span<double> hess);
};

}  // namespace vellox
