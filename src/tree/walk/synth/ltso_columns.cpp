/*
 * Column statistics for the synthesised-feature search: winsorising, best-split search,
 * correlation, regression stumps, spread and median, each computed over finite rows only. The
 * split searches pair x with y, keep the jointly finite rows, sort them by x and sweep running
 * sums across each boundary between distinct x values. Sorting uses a least-significant-digit
 * radix sort of order-preserving integer keys from 2048 pairs up, and a stable comparison sort
 * below that. fit_stump and stump_eval_gain are the two halves of score_feature_pair: the stump is
 * fitted on training pairs, then its side means predict the held-out rows.
 */
#include "tree/walk/synth/ltso_columns.h"

#include <algorithm>
#include <bit>
#include <cstdint>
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

// Order-preserving integer image of a finite x, with -0 mapped to +0 so
// that the two zeros tie, as they do under <; key_value inverts it (giving
// +0 for either zero, which no caller can tell apart: they compare equal
// and add alike to any nonzero neighbour).
uint64_t order_key(double x) {
  // Adding 0.0 turns -0 into +0. Negative values have every bit flipped, so a larger magnitude
  // gives a smaller key; non-negative values get the top bit set, which puts them above all
  // negatives: -1.0 maps below +1.0.
  const uint64_t bits = std::bit_cast<uint64_t>(x + 0.0);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}
double key_value(uint64_t key) {
  return std::bit_cast<double>((key >> 63) != 0 ? key & ~(uint64_t{1} << 63) : ~key);
}

// Stable sort of finite (x, y) pairs by x. A stable sort's permutation is
// unique, so the least-significant-digit radix sort used for long inputs
// (11-bit digits on the order keys, a pass whose digit is the same for every
// key skipped) gives exactly the comparison sort's order.
void sort_by_x(std::vector<std::pair<double, double>>& pairs) {
  constexpr size_t kRadixFrom = 2048;
  constexpr unsigned kDigitBits = 11;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  // Six 11-bit passes cover the 64 key bits; the last pass reads only the top 9.
  constexpr unsigned kPasses = (64 + kDigitBits - 1) / kDigitBits;
  const size_t n = pairs.size();
  if (n < kRadixFrom) {
    stable_sort_fixed(std::span(pairs),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    return;
  }
  struct Item {
    uint64_t key;
    double y;
  };
  std::vector<Item> items(n), spare(n);
  std::vector<uint32_t> counts(kPasses * kBuckets, 0);
  // The digit counts for every pass are gathered in one sweep over the keys.
  for (size_t i = 0; i < n; ++i) {
    items[i] = {order_key(pairs[i].first), pairs[i].second};
    for (unsigned p = 0; p < kPasses; ++p) {
      ++counts[p * kBuckets + ((items[i].key >> (p * kDigitBits)) & (kBuckets - 1))];
    }
  }
  for (unsigned p = 0; p < kPasses; ++p) {
    uint32_t* c = counts.data() + p * kBuckets;
    const uint64_t first_digit = (items[0].key >> (p * kDigitBits)) & (kBuckets - 1);
    // A stable pass over a single digit value is the identity, so skipping it leaves the order
    // unchanged.
    if (c[first_digit] == n) continue;  // every key has this digit: the pass changes nothing
    uint32_t offset = 0;
    // An exclusive prefix sum turns each bucket count into its first output slot.
    for (size_t b = 0; b < kBuckets; ++b) {
      const uint32_t k = c[b];
      c[b] = offset;
      offset += k;
    }
    // Scattering in input order keeps equal digits in their previous relative order, which makes
    // each pass stable.
    for (const Item& it : items) spare[c[(it.key >> (p * kDigitBits)) & (kBuckets - 1)]++] = it;
    items.swap(spare);
  }
  for (size_t i = 0; i < n; ++i) pairs[i] = {key_value(items[i].key), items[i].y};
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
  // Example: last = 999 and fraction 0.999 give 998.001, so position 998.
  return static_cast<size_t>(static_cast<double>(last) * fraction);
}

}  // namespace

std::vector<double> winsorize_column(std::span<const double> values) {
  std::vector<double> finite;
  finite.reserve(values.size());
  for (const double v : values) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  std::vector<double> out(values.begin(), values.end());
  // With fewer than two finite values no percentiles exist, so only non-finite entries are
  // replaced.
  if (finite.size() < 2) {
    for (double& v : out) {
      if (!std::isfinite(v)) v = 0.0;
    }
    return out;
  }
  // Two order statistics by selection rather than a full sort; equal values
  // are interchangeable here except for the sign of a zero, which the fixed
  // algorithm decides the same way on every run.
  const size_t last = finite.size() - 1;
  const size_t lo_at = rank_at(last, 0.001), hi_at = rank_at(last, 0.999);
  // The second selection searches only from lo_at onward: hi_at is not below lo_at, and the first
  // call left no value smaller than lo there. With 1001 finite values, lo_at = 1 and hi_at = 999.
  std::nth_element(finite.begin(), finite.begin() + static_cast<ptrdiff_t>(lo_at), finite.end());
  const double lo = finite[lo_at];
  std::nth_element(finite.begin() + static_cast<ptrdiff_t>(lo_at), finite.begin() + static_cast<ptrdiff_t>(hi_at),
                   finite.end());
  const double hi = finite[hi_at];
  for (double& v : out) {
    // A non-finite entry becomes 0 even when 0 lies outside [lo, hi].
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
  // After adding row k - 1, left is the sum of the first k y values. S^2/k + (T-S)^2/(n-k) differs
  // from the squared-error reduction only by the constant T^2/n, so maximising it picks the best
  // split.
  for (size_t k = 1; k < n; ++k) {
    left += pairs[k - 1].second;
    // Splitting between equal x values could not be expressed as a threshold, so such positions
    // are skipped. With n = 32 only k = 16 qualifies.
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
  // Fewer than two jointly finite rows give 0.
  if (c < 2.0) return 0.0;
  const double mx = sx / c, my = sy / c;
  // The moments come from a single pass of raw sums; the floors keep both variances positive
  // before the square root.
  const double vx = std::fmax(sxx / c - mx * mx, kFloor);
  const double vy = std::fmax(syy / c - my * my, kFloor);
  const double d = std::sqrt(vx * vy);
  if (d < kFloor) return 0.0;
  return (sxy / c - mx * my) / d;
}

std::optional<Stump> fit_stump(std::span<const double> train_x, std::span<const double> train_y) {
  auto pairs = finite_pairs(train_x, train_y);
  const size_t n = pairs.size();
  // Minimum side size: n = 100 gives 8, n = 400 gives 20, n = 2000 gives 64 after the cap. The
  // check below then needs at least 16 pairs.
  const size_t min_side = std::min<size_t>(std::max<size_t>(n / 20, 8), 64);
  if (n < std::max<size_t>(2, 2 * min_side)) return std::nullopt;
  sort_by_x(pairs);
  double s = 0.0, q = 0.0;
  for (const auto& p : pairs) {
    s += p.second;
    q += p.second * p.second;
  }
  // r is y's total sum of squares about its mean; a constant y has nothing to reduce.
  const double r = q - s * s / static_cast<double>(n);
  if (r <= 1e-12) return std::nullopt;

  double best = 0.0;
  std::optional<Stump> out;
  double sl = 0.0, ql = 0.0;
  for (size_t k = 1; k < n; ++k) {
    const double y = pairs[k - 1].second;
    sl += y;
    ql += y * y;
    if (k < min_side || n - k < min_side || pairs[k - 1].first == pairs[k].first) continue;
    const double kl = static_cast<double>(k), kr = static_cast<double>(n - k);
    const double sr = s - sl;
    // This is r minus the left and right within-side sums of squares, ql - sl^2/kl and (q - ql) -
    // sr^2/kr, so it is the reduction the split achieves.
    const double gain = r + (sl * sl / kl - ql) + (ql - q + sr * sr / kr);
    if (gain > best) {
      best = gain;
      out = Stump{(pairs[k - 1].first + pairs[k].first) / 2.0, sl / kl, sr / kr, 0.0};
    }
  }
  // Dividing by r gives the fraction of y's variance the split removes.
  if (out) out->train_score = best / std::fmax(r, 1e-12);
  return out;
}

std::optional<double> stump_eval_gain(const Stump& stump, std::span<const double> eval_x,
                                      std::span<const double> eval_y) {
  const size_t m = std::min(eval_x.size(), eval_y.size());
  double a = 0.0, b = 0.0;
  size_t count = 0;
  for (size_t i = 0; i < m; ++i) {
    const double y = eval_y[i];
    if (!std::isfinite(y)) continue;
    const double x = eval_x[i];
    // Rows with non-finite y are skipped; a non-finite x is predicted as 0 rather than as a side
    // mean.
    const double pred =
        !std::isfinite(x) ? 0.0 : (x <= stump.threshold ? stump.left_mean : stump.right_mean);
    // a is the uncentred sum of squares, so the gain measures improvement over predicting 0
    // everywhere.
    a += y * y;
    b += (y - pred) * (y - pred);
    ++count;
  }
  if (count < 2 || a <= 1e-12) return std::nullopt;
  // The result is negative when the stump predicts worse than 0.
  return (a - b) / a;
}

std::optional<StumpScore> score_feature_pair(std::span<const double> train_x,
                                             std::span<const double> train_y,
                                             std::span<const double> eval_x,
                                             std::span<const double> eval_y) {
  const auto stump = fit_stump(train_x, train_y);
  if (!stump) return std::nullopt;
  const auto gain = stump_eval_gain(*stump, eval_x, eval_y);
  if (!gain) return std::nullopt;
  return StumpScore{stump->train_score, *gain};
}

// Two passes: the first finds the mean, the second sums squared deviations; the divisor is the
// count, so this is the population variance.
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
  // Example: [3, NaN, 1, 2, 4] sorts to [1, 2, 3, 4], an even count, giving (2 + 3) / 2 = 2.5.
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

}  // namespace vellox
