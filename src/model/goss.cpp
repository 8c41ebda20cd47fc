/*
 * Selects the rows a single-tree round trains on by gradient-based one-side sampling. Each row
 * gets a score: the absolute gradient in "classic" mode, otherwise gradient squared over
 * regularised hessian. Rows are sorted by score, and the top share is kept. A random share of the
 * remaining rows is added, and only those sampled rows have their gradient and hessian scaled up
 * in place. The caller must train on the returned rows with the rescaled `grad` and `hess`
 * together.
 */
#include "model/goss.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <oneapi/tbb/parallel_sort.h>

#include "util/numeric.h"
#include "util/parallel.h"

namespace vellox {

bool goss_applies(const VelloxModel& m, uint64_t round_trees) {
  // A NaN bagging temperature fails `> 0.0`, so it counts as off here.
  return round_trees == 1 && m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0 &&
         !(m.bagging_temperature > 0.0) && !m.honest;
}

namespace {

struct Scored {
  double score;
  uint32_t row;
  bool nan;
};

// Highest score first, NaN after every number, then increasing row index.
// The order is total (row indices are distinct), so every correct sort gives
// the same list, whatever its algorithm or thread count.
bool before(const Scored& a, const Scored& b) {
  if (a.nan != b.nan) return !a.nan;
  if (!a.nan && a.score != b.score) return a.score > b.score;
  return a.row < b.row;
}

}  // namespace

std::vector<uint32_t> goss_rows(const VelloxModel& m, std::span<double> grad,
                                std::span<double> hess, uint64_t round, uint64_t n_rounds,
                                Rng& rng) {
  const uint64_t n = grad.size();
  double a = m.goss_top_rate;
  if (n_rounds != 1 && m.goss_anneal > 0.0) {
    // `left` falls from 1 at round 0 to 0 at the last round. For example, with 11 rounds at round
    // 5, left is 0.5, so a becomes top_rate + 0.5 * anneal.
    const double left = 1.0 - static_cast<double>(round) / static_cast<double>(n_rounds - 1);
    a = clamp_keep_nan(a + m.goss_anneal * left, 0.01, 0.99);
  }
  a = clamp_keep_nan(a, 0.01, 0.99);
  const double b = clamp_keep_nan(m.goss_other_rate, 0.0, 0.99);

  const bool classic = m.goss_mode == "classic";
  const double lambda = std::fmax(m.lambda_reg, 1e-6);
  std::vector<Scored> order(n);
  parallel_chunks(n, size_t{1} << 14, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      // NaN scores are flagged so the sort puts them after every number.
      const double s = classic ? std::fabs(grad[i]) : grad[i] * grad[i] / (lambda + hess[i]);
      order[i] = Scored{s, static_cast<uint32_t>(i), std::isnan(s)};
    }
  });
  oneapi::tbb::parallel_sort(order.begin(), order.end(), before);

  // At least one top row is kept and never more than n. For example, n = 1000 and a = 0.2 give
  // 200.
  const uint64_t k_top = std::min<uint64_t>(
      std::max<uint64_t>(saturating_cast<uint64_t>(std::floor(a * static_cast<double>(n))), 1), n);
  const uint64_t k_other = saturating_cast<uint64_t>(std::floor(b * static_cast<double>(n)));
  std::vector<uint32_t> rows;
  uint64_t chosen = 0;
  // A partial Fisher–Yates shuffle of the tail: its first `chosen` slots become a uniform sample
  // without replacement of the rows below the top. For example, with n = 1000, k_top = 200 and b =
  // 0.1, rest is 800 and 100 rows are drawn.
  if (k_other > 0 && k_top < n) {
    const uint64_t rest = n - k_top;
    chosen = std::min(k_other, rest);
    Scored* tail = order.data() + k_top;
    for (uint64_t i = 0; i < chosen; ++i) {
      const uint64_t j = i + rng.uniform_below(rest - i);
      std::swap(tail[i], tail[j]);
    }
  }
  rows.reserve(k_top + chosen);
  for (uint64_t i = 0; i < k_top + chosen; ++i) rows.push_back(order[i].row);

  // Sampled rows stand in for the whole unsampled remainder. For example, a = 0.2 and b = 0.1 give
  // w = 8, applied only to rows past k_top.
  const double w = (1.0 - a) / b;
  if (chosen > 0 && w > 0.0 && w != 1.0) {
    for (uint64_t i = k_top; i < k_top + chosen; ++i) {
      const uint32_t q = rows[i];
      grad[q] *= w;
      hess[q] *= w;
    }
  }
  return rows;
}

}  // namespace vellox
