/*
 * Blends each round's gradient and hessian lists with the lists kept from the round before, then
 * keeps the blended result, so the kept lists are a running average.
 */
#include "model/rounds/grad_momentum.h"

namespace vellox {

GradMomentum::GradMomentum(double momentum, uint64_t n_rows) : rate(momentum) {
  if (on()) {
    prev_grad.assign(n_rows, 0.0);
    prev_hess.assign(n_rows, 0.0);
  }
}

// The kept lists have n_rows entries, so from round 1 on, grad and hess must not be longer than
// that. Round 0 only stores the lists.
void GradMomentum::apply(uint64_t round, std::span<double> grad, std::span<double> hess) {
  if (!on()) return;
  const size_t n = grad.size();
  if (round >= 1) {
    const double keep = 1.0 - rate;
    for (size_t i = 0; i < n; ++i) {
      grad[i] = keep * grad[i] + rate * prev_grad[i];
      hess[i] = keep * hess[i] + rate * prev_hess[i];
    }
  }
  prev_grad.assign(grad.begin(), grad.end());
  prev_hess.assign(hess.begin(), hess.end());
}

}  // namespace vellox
