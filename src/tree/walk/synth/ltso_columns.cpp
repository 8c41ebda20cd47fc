#include "tree/walk/synth/ltso_columns.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "util/stable_sort.h"

namespace vellox {

namespace {

// The jointly finite (x, y) pairs below the shorter length, in row order.
std::vector<std::pair<double, double>> finite_pairs(std::span<const double> x,
                                                    std::span<const double> y) {
  const size_t n = std::min(x.size(), y.size());
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(n);
  for (size_t r = 0; r < n; ++r) {
    if (std::isfinite(x[r]) && std::isfinite(y[r])) pairs.emplace_back(x[r], y[r]);
  }
  return pairs;
}

void sort_by_x(std::vector<std::pair<double, double>>& pairs) {
  stable_sort_fixed(std::span(pairs),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::vector<double> sorted_finite(std::span<const double> values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const double v : values) {
    if (std::isfinite(v)) out.push_back(v);
  }
  stable_sort_fixed(std::span(out), [](double a, double b) { return a < b; });
  return out;
}

// Position floor(last * fraction), truncated toward zero.
size_t rank_at(size_t last, double fraction) {
  return static_cast<size_t>(static_cast<double>(last) * fraction);
}

}  // namespace

std::vector<double> winsorize_column(std::span<const double> values) {
  const std::vector<double> sorted = sorted_finite(values);
  std::vector<double> out(values.begin(), values.end());
  if (sorted.size() < 2) {
    for (double& v : out) {
      if (!std::isfinite(v)) v = 0.0;
    }
    return out;
  }
  const size_t last = sorted.size() - 1;
  const double lo = sorted[rank_at(last, 0.001)];
  const double hi = sorted[rank_at(last, 0.999)];
  for (double& v : out) {
    if (!std::isfinite(v)) v = 0.0;
    else if (v < lo) v = lo;
    else if (v > hi) v = hi;
  }
  return out;
}

std::optional<double> score_candidate_column(std::span<const double> x,
                                             std::span<const double> y) {
  constexpr size_t kMinPairs = 32;
  constexpr size_t kMinSide = 16;
  auto pairs = finite_pairs(x, y);
  const size_t n = pairs.size();
  if (n < kMinPairs) return std::nullopt;
  sort_by_x(pairs);
  double total = 0.0;
  for (const auto& p : pairs) total += p.second;
  double left = 0.0;
  double best = 0.0;
  std::optional<double> threshold;
  for (size_t k = 1; k < n; ++k) {
    left += pairs[k - 1].second;
    if (k < kMinSide || n - k < kMinSide || pairs[k - 1].first == pairs[k].first) continue;
    const double right = total - left;
    const double value = left * left / static_cast<double>(k) +
                         right * right / static_cast<double>(n - k);
    if (value > best) {
      best = value;
      threshold = (pairs[k - 1].first + pairs[k].first) / 2.0;
    }
  }
  return threshold;
}

double finite_correlation(std::span<const double> x, std::span<const double> y) {
  constexpr double kFloor = 1e-12;
  const size_t n = std::min(x.size(), y.size());
  double c = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (size_t r = 0; r < n; ++r) {
    const double a = x[r], b = y[r];
    if (!std::isfinite(a) || !std::isfinite(b)) continue;
    c += 1.0;
    sx += a;
    sy += b;
    sxx += a * a;
    syy += b * b;
    sxy += a * b;
  }
  if (c < 2.0) return 0.0;
  const double mx = sx / c, my = sy / c;
  const double vx = std::fmax(sxx / c - mx * mx, kFloor);
  const double vy = std::fmax(syy / c - my * my, kFloor);
  const double d = std::sqrt(vx * vy);
  if (d < kFloor) return 0.0;
  return (sxy / c - mx * my) / d;
}

std::optional<StumpScore> score_feature_pair(std::span<const double> train_x,
                                             std::span<const double> train_y,
                                             std::span<const double> eval_x,
                                             std::span<const double> eval_y) {
  auto pairs = finite_pairs(train_x, train_y);
  const size_t n = pairs.size();
  const size_t min_side = std::min<size_t>(std::max<size_t>(n / 20, 8), 64);
  if (n < std::max<size_t>(2, 2 * min_side)) return std::nullopt;
  sort_by_x(pairs);
  double s = 0.0, q = 0.0;
  for (const auto& p : pairs) {
    s += p.second;
    q += p.second * p.second;
  }
  const double nd = static_cast<double>(n);
  const double r = q - s * s / nd;
  if (r <= 1e-12) return std::nullopt;

  double best = 0.0, threshold = 0.0, left_mean = 0.0, right_mean = 0.0;
  bool found = false;
  double sl = 0.0, ql = 0.0;
  for (size_t k = 1; k < n; ++k) {
    const double y = pairs[k - 1].second;
    sl += y;
    ql += y * y;
    if (k < min_side || n - k < min_side || pairs[k - 1].first == pairs[k].first) continue;
    const double kl = static_cast<double>(k), kr = static_cast<double>(n - k);
    const double sr = s - sl;
    const double gain = r + (sl * sl / kl - ql) + (ql - q + sr * sr / kr);
    if (gain > best) {
      best = gain;
      found = true;
      threshold = (pairs[k - 1].first + pairs[k].first) / 2.0;
      left_mean = sl / kl;
      right_mean = sr / kr;
    }
  }
  if (!found) return std::nullopt;

  const size_t m = std::min(eval_x.size(), eval_y.size());
  double a = 0.0, b = 0.0;
  size_t count = 0;
  for (size_t i = 0; i < m; ++i) {
    const double y = eval_y[i];
    if (!std::isfinite(y)) continue;
    const double x = eval_x[i];
    const double pred = !std::isfinite(x) ? 0.0 : (x <= threshold ? left_mean : right_mean);
    a += y * y;
    b += (y - pred) * (y - pred);
    ++count;
  }
  if (count < 2 || a <= 1e-12) return std::nullopt;
  return StumpScore{best / std::fmax(r, 1e-12), (a - b) / a};
}

FiniteSpread finite_spread(std::span<const double> values) {
  FiniteSpread out;
  double sum = 0.0;
  for (const double v : values) {
    if (!std::isfinite(v)) continue;
    sum += v;
    ++out.count;
  }
  if (out.count < 2) return out;
  const double c = static_cast<double>(out.count);
  const double mean = sum / c;
  double sq = 0.0;
  for (const double v : values) {
    if (std::isfinite(v)) sq += (v - mean) * (v - mean);
  }
  out.variance = sq / c;
  return out;
}

std::optional<double> finite_median(std::span<const double> values) {
  const std::vector<double> sorted = sorted_finite(values);
  const size_t n = sorted.size();
  if (n < 2) return std::nullopt;
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

}  // namespace vellox
