/*
 * Derives replacement gradient and hessian lists for the split search from the plain lists. build
 * may first apply split-only residual focus to fresh copies, then may replace them by a criterion
 * transform. active tells the growers whether to use these lists. The sign and rank transforms
 * drop gradient magnitudes and set every hessian to 1.
 */
#include "model/rounds/split_lists.h"

#include <cmath>
#include <numeric>

#include "model/rounds/residual_focus.h"
#include "model/task_kind.h"
#include "util/stable_sort.h"

namespace vellox {

std::optional<std::pair<std::vector<double>, std::vector<double>>> transform_rank_or_sign(
    std::span<const double> grad, std::string_view criterion) {
  const size_t n = grad.size();
  if (n == 0 || (criterion != "rank" && criterion != "sign")) return std::nullopt;
  std::vector<double> g(n), h(n, 1.0);
  if (criterion == "sign") {
    // Values within 1e-12 of zero, and NaN, map to 0.
    for (size_t i = 0; i < n; ++i) g[i] = grad[i] > 1e-12 ? 1.0 : grad[i] < -1e-12 ? -1.0 : 0.0;
    return std::make_pair(std::move(g), std::move(h));
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // A plain less-than: a NaN compares neither less nor greater, a tie.
  stable_sort_fixed(std::span<uint32_t>(order), [&](uint32_t a, uint32_t b) { return grad[a] < grad[b]; });
  const double centre = (static_cast<double>(n) + 1.0) / 2.0;
  size_t s = 0;
  while (s < n) {
    const double first = grad[order[s]];
    size_t e = s;
    // A NaN difference fails the test and ends the group.
    while (e + 1 < n && std::fabs(grad[order[e + 1]] - first) < 1e-12) ++e;
    const double rank = static_cast<double>(s + e) / 2.0 + 1.0;
    for (size_t p = s; p <= e; ++p) g[order[p]] = rank - centre;
    s = e + 1;
  }
  return std::make_pair(std::move(g), std::move(h));
}

bool split_criterion_applies(const VelloxModel& m) {
  return m.grow_policy == "depthwise" && m.split_criterion != "newton";
}

void SplitLists::build(const VelloxModel& m, std::span<const double> y,
                       std::span<const double> plain_grad, std::span<const double> plain_hess) {
  // The flag is reset first, so a model with neither transform leaves the lists of an earlier call
  // unused.
  active = false;
  if (residual_focus_split_only(m)) {
    grad.assign(plain_grad.begin(), plain_grad.end());
    hess.assign(plain_hess.begin(), plain_hess.end());
    residual_focus_weights(m, grad, hess);
    active = true;
  }
  if (!split_criterion_applies(m)) return;
  // The criterion transforms read the focused copies when split-only focus ran, else the plain
  // gradients.
  const std::span<const double> input = active ? std::span<const double>(grad) : plain_grad;
  // The auc branch ignores the gradients, including any focused copies, and uses centred labels. y
  // must have at least as many entries as the gradients.
  if (m.split_criterion == "auc" && parse_task(m.task) == TaskKind::Binary) {
    const size_t n = plain_grad.size();
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += y[i];
    const double mean = n == 0 ? 0.0 : sum / static_cast<double>(n);
    grad.resize(n);
    for (size_t i = 0; i < n; ++i) grad[i] = y[i] - mean;
    hess.assign(n, 1.0);
    active = true;
    return;
  }
  auto transformed = transform_rank_or_sign(input, m.split_criterion);
  // An auc criterion with a task other than binary, or any other unknown criterion, ends here. Any
  // focused copies made above then stay active.
  if (!transformed) return;
  grad = std::move(transformed->first);
  hess = std::move(transformed->second);
  active = true;
}

}  // namespace vellox
