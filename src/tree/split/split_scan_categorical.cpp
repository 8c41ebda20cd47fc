// Categorical prefix scan and the boundary thinning of long category lists.
#include <algorithm>
#include <cmath>
#include <utility>

#include "tree/split/category_order.h"
#include "tree/split/split_scan.h"
#include "tree/split/split_scan_detail.h"

namespace vellox {

// Short lists, cap >= n, or a total hessian that is non-finite or at most 1e-12 mark every
// boundary; otherwise marks come from hessian quantiles, both ends, and the best contrast and
// quality boundaries.
std::vector<uint8_t> candidate_split_bins(std::span<const CategoryStat> stats, uint64_t cap) {
  const size_t n = stats.size();
  if (n <= 1) return {};
  std::vector<uint8_t> marks(n - 1, 0);
  double e = 0.0;
  for (const CategoryStat& s : stats) e += s.hess_sum;
  if (n <= 32 || cap >= n || !(e > 1e-12) || !std::isfinite(e)) {
    std::fill(marks.begin(), marks.end(), 1);
    return marks;
  }
  // d is the quantile count: cap 0 with n = 100 gives 64, and cap 1 is raised to 2.
  const uint64_t d = cap == 0 ? std::min<uint64_t>(n, 64) : (cap == 1 ? 2 : cap);

  // Hessian quantiles, then both ends.
  {
    uint64_t j = 1;
    double c = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
      c += stats[i].hess_sum;
      // The while loop lets several quantiles land on one boundary when one category holds much of
      // the hessian, so fewer than d - 1 boundaries may be marked.
      while (j < d && c >= e * static_cast<double>(j) / static_cast<double>(d)) {
        marks[i] = 1;
        ++j;
      }
    }
  }
  marks[0] = 1;
  marks[n - 2] = 1;

  // The highest-scoring boundaries by a key; finite scores only, descending,
  // ties in ascending boundary order. `scored` is in ascending boundary
  // order, so keeping the best `take` in a short sorted list (a later equal
  // score goes behind the earlier ones) marks what a stable sort's first
  // `take` entries would.
  std::vector<std::pair<double, size_t>> scored;
  scored.reserve(n - 1);
  const auto mark_top = [&](uint64_t want) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>({want, n - 1, scored.size()}));
    if (take == 0) return;
    // The calls below ask for at most 8 and 6 entries.
    std::pair<double, size_t> top[8];  // want never exceeds 8
    size_t kept = 0;
    for (const auto& e : scored) {
      // A full list admits only a strictly higher score, so on ties the earlier boundary stays.
      if (kept == take && !(e.first > top[take - 1].first)) continue;
      size_t at = kept < take ? kept : take - 1;
      // Insertion moves only strictly lower entries, so an equal score settles behind the ones
      // already kept.
      while (at > 0 && top[at - 1].first < e.first) {
        top[at] = top[at - 1];
        --at;
      }
      top[at] = e;
      if (kept < take) ++kept;
    }
    for (size_t i = 0; i < kept; ++i) marks[top[i].second] = 1;
  };

  // Contrast between neighbouring categories, weighted by their hessians.
  // (Each category's ratio is formed once and serves both its boundaries.)
  double v1 = stats[0].grad_sum / (stats[0].hess_sum + 1e-12);
  for (size_t k = 0; k + 1 < n; ++k) {
    const double h0 = stats[k].hess_sum, h1 = stats[k + 1].hess_sum;
    const double v0 = v1;
    v1 = stats[k + 1].grad_sum / (h1 + 1e-12);
    // Example: ratios 1 and 3 with hessians 2 and 2 give 2 * sqrt(1) = 2; the 1e-12 terms keep
    // empty categories from dividing by zero.
    const double s = std::fabs(v1 - v0) * std::sqrt(std::fmax(h0 * h1 / (h0 + h1 + 1e-12), 0.0));
    if (std::isfinite(s)) scored.emplace_back(s, k);
  }
  // With d = 64 this marks min(max(21, 2), 8) = 8 contrast boundaries, and the quality pass below
  // marks min(max(16, 2), 6) = 6.
  mark_top(std::min<uint64_t>(std::max<uint64_t>(d / 3, 2), 8));

  // Quality of the two-way split at each boundary.
  scored.clear();
  double a = 0.0;
  for (const CategoryStat& s : stats) a += s.grad_sum;
  double sl = 0.0, hl = 0.0;
  const double parent = a * a / (e + 1e-12);
  for (size_t k = 0; k + 1 < n; ++k) {
    sl += stats[k].grad_sum;
    hl += stats[k].hess_sum;
    // Boundaries leaving a side with no hessian are not scored.
    if (!(hl > 1e-12 && e - hl > 1e-12)) continue;
    const double q = sl * sl / (hl + 1e-12) + (a - sl) * (a - sl) / (e - hl + 1e-12) - parent;
    if (std::isfinite(q)) scored.emplace_back(q, k);
  }
  mark_top(std::min<uint64_t>(std::max<uint64_t>(d / 4, 2), 6));

  if (std::find(marks.begin(), marks.end(), 1) == marks.end()) marks[(n - 1) / 2] = 1;
  return marks;
}

namespace scan {

// Only bins with positive hessian become categories; each candidate order is scanned over its
// marked prefix boundaries with both missing variants, and the best prefix of the best order
// becomes the left mask.
SplitCandidate scan_categorical(const FeatureGain& fg, const double* gs, const double* hs, uint64_t nb,
                                GradHessSum missing, double min_child_weight, double cat_smooth,
                                uint64_t prototype_cap) {
  SplitCandidate out = SplitCandidate::none(fg.feature);
  std::vector<CategoryStat> stats;
  for (uint64_t b = 0; b < nb; ++b)
    if (hs[b] > 0.0) stats.push_back({b, gs[b], hs[b]});
  if (stats.size() < 2) return out;
  const double gn = fg.G - missing.grad, hn = fg.H - missing.hess;
  // A node whose non-missing hessian is at most 1e-10 orders with a prior mean of 0.
  const double prior_mean = hn > 1e-10 ? gn / hn : 0.0;
  const std::vector<CategoryOrder> orders = category_candidate_orders(stats, prototype_cap, prior_mean, cat_smooth);

  double best = kNegInf;
  size_t best_order = 0, best_i = 0;
  bool best_ml = true;
  double best_lg = 0.0, best_lh = 0.0;
  for (size_t o = 0; o < orders.size(); ++o) {
    const CategoryOrder& order = orders[o];
    const size_t n = order.size();
    const std::vector<uint8_t> marks = candidate_split_bins(order, prototype_cap);
    const uint64_t k = static_cast<uint64_t>(std::count(marks.begin(), marks.end(), 1));
    Tests tests;
    // The testing penalties count the marked boundaries of this order, at least 1 for log_tests
    // and at least 2 inside the category log.
    tests.count = k > 1 ? k : 1;
    tests.penalty = fg.pessimism * log_tests(fg.data->n_features, tests.count);
    tests.cat_penalty = fg.cat_audit * std::log(static_cast<double>(k > 2 ? k : 2));
    tests.categorical = true;
    double gl = 0.0, hl = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
      gl += order[i].grad_sum;
      hl += order[i].hess_sum;
      if (marks[i] == 0) continue;
      const double gr = gn - gl, hr = hn - hl;
      for (int var = 0; var < 2; ++var) {
        const bool ml = var == 0;
        const double lg = ml ? gl + missing.grad : gl;
        const double lh = ml ? hl + missing.hess : hl;
        const double rg = ml ? gr : gr + missing.grad;
        const double rh = ml ? hr : hr + missing.hess;
        if (!(lh >= min_child_weight && rh >= min_child_weight)) continue;
        // The hash key uses the prefix position, so the same position shares a key across orders.
        const double v = full_gain(fg, lg, lh, rg, rh, tests, fg.hash_base + 2 * i + (ml ? 0 : 1));
        // A strict comparison keeps the earliest order, boundary and variant on ties.
        if (std::isfinite(v) && v > best) {
          best = v;
          best_order = o;
          best_i = i;
          best_ml = ml;
          best_lg = lg;
          best_lh = lh;
        }
      }
    }
  }
  if (best == kNegInf) return out;
  out.gain = best;
  out.is_cat = true;
  out.threshold_bin = 0;
  out.missing_goes_left = best_ml;
  out.left_grad_sum = best_lg;
  out.left_hess_sum = best_lh;
  // The first best_i + 1 categories of the winning order go left.
  out.cat_mask = category_prefix_mask(orders[best_order], best_i + 1);
  return out;
}

}  // namespace scan
}  // namespace vellox
