/*
 * Computes, for every row of a binary label set, the mean pairwise logistic gradient and hessian
 * against the rows of the other class, scaled by tau and tau squared. rank_pair_statistics counts
 * the positives and sends the work to one of two estimators. The exact estimator visits each
 * positive-negative pair. The binned estimator buckets margins into 256 bins and evaluates only
 * bin against bin, weighted by the class counts. pair_bin_range and pair_bin_of are shared by the
 * counting pass and the lookup pass, so both passes put a row in the same bin. All results go
 * straight into the caller's spans.
 */
#include "model/loop/rank_pair_statistics.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/task_kind.h"
#include "util/numeric.h"

namespace vellox {
namespace {

// Floor on each pair hessian and on each averaged hessian, keeping the curvature positive where
// p(1 - p) underflows.
constexpr double kHessFloor = 1e-16;
constexpr size_t kPairBins = 256;

// Logistic function of a pair's margin difference, saturated at +-50 so that
// exp never overflows. The lower saturation ignores NaN (fmax), like every
// floor of the objectives.
double pair_sigmoid(double z) {
  const double zc = std::fmax(z, -50.0);
  if (zc > 50.0) return 1.0;
  return 1.0 / (1.0 + std::exp(-zc));
}

// Margin range covered by the 256 bins: the finite margins' extent, narrowed
// to mean +- 8 sd when the spread is meaningful.
struct BinRange {
  double lo;
  double hi;
  double scale;  // bins per unit margin
};

// With no finite margin the range stays [-1, 1]. Example: margins {0, 1, 2} give mean 1 and sd
// 0.816, so mean ± 8 sd covers [-5.5, 7.5], is cut back to [0, 2], and scale = 255 / 2 = 127.5.
BinRange pair_bin_range(std::span<const double> margins, size_t n) {
  double lo = -1.0, hi = 1.0;
  double mn = std::numeric_limits<double>::infinity();
  double mx = -std::numeric_limits<double>::infinity();
  double sum = 0.0, sum_sq = 0.0;
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    const double m = margins[i];
    if (!std::isfinite(m)) continue;
    if (m < mn) mn = m;
    if (m > mx) mx = m;
    sum += m;
    sum_sq += m * m;
    ++count;
  }
  if (count > 0) {
    const double c = static_cast<double>(count);
    const double mean = sum / c;
    // The fmax keeps rounding, which can make sum_sq / c a hair below mean², from reaching sqrt as
    // a negative.
    const double sd = std::sqrt(std::fmax(sum_sq / c - mean * mean, 0.0));
    lo = mn;
    hi = mx;
    if (std::isfinite(sd) && sd > 1e-12) {
      lo = std::fmax(mn, mean - 8.0 * sd);
      hi = std::fmin(mx, mean + 8.0 * sd);
    }
    // All-equal margins leave sd at 0 and hi == lo, so the range widens to mean ± 1.
    if (!std::isfinite(lo) || !std::isfinite(hi) || hi <= lo + 1e-12) {
      lo = mean - 1.0;
      hi = mean + 1.0;
    }
  }
  return BinRange{lo, hi, 255.0 / std::fmax(hi - lo, 1e-12)};
}

// Non-finite margins sit in the middle bin.
size_t pair_bin_of(double m, const BinRange& r) {
  if (!std::isfinite(m)) return 128;
  // With the example range, margin 1 lands in floor(127.5 × 1) = bin 127, and margin hi lands in
  // bin 255.
  const double pos = std::floor(r.scale * (clamp_keep_nan(m, r.lo, r.hi) - r.lo));
  const size_t b = saturating_cast<size_t>(pos);
  return b < kPairBins - 1 ? b : kPairBins - 1;
}

}  // namespace

// Cost is n_pos × n_neg pair evaluations, at most kExactPairLimit when reached through
// rank_pair_statistics.
void rank_pair_statistics_exact(std::span<const double> labels, std::span<const double> margins,
                                double tau, size_t n_pos, size_t n_neg,
                                std::span<double> pair_grad, std::span<double> pair_hess) {
  const size_t n = labels.size();
  std::vector<size_t> negatives;
  negatives.reserve(n_neg);
  for (size_t j = 0; j < n; ++j) {
    if (!is_positive_label(labels[j])) {
      negatives.push_back(j);
      // The negatives' sums accumulate in place over the positives in row order.
      pair_grad[j] = 0.0;
      pair_hess[j] = 0.0;
    }
  }
  const double dpos = static_cast<double>(n_pos);
  const double dneg = static_cast<double>(n_neg);
  const double tau2 = tau * tau;
  for (size_t i = 0; i < n; ++i) {
    if (!is_positive_label(labels[i])) continue;
    const double mi = margins[i];
    double gs = 0.0, hs = 0.0;
    for (const size_t j : negatives) {
      // p is the probability that the positive outranks this negative. The positive's derivative
      // is tau (p - 1), the negative's is tau (1 - p), and the hessian of both is tau² p(1 - p).
      const double p = pair_sigmoid(tau * (mi - margins[j]));
      const double h = std::fmax(p * (1.0 - p), kHessFloor);
      gs += p - 1.0;
      hs += h;
      pair_grad[j] += 1.0 - p;
      pair_hess[j] += h;
    }
    // Example: tau 1, a positive at margin 0 and two negatives at 0 give p = 0.5 twice, so the
    // gradient is -1 / 2 = -0.5 and the hessian is 0.5 / 2 = 0.25.
    pair_grad[i] = tau * gs / dneg;
    pair_hess[i] = std::fmax(tau2 * hs / dneg, kHessFloor);
  }
  // The negatives are finished only after every positive has added to their sums.
  for (const size_t j : negatives) {
    pair_grad[j] = tau * pair_grad[j] / dpos;
    pair_hess[j] = std::fmax(tau2 * pair_hess[j] / dpos, kHessFloor);
  }
}

void rank_pair_statistics_binned(std::span<const double> labels, std::span<const double> margins,
                                 double tau, size_t n_pos, size_t n_neg,
                                 std::span<double> pair_grad, std::span<double> pair_hess) {
  const size_t n = labels.size();
  const BinRange range = pair_bin_range(margins, n);

  std::array<double, kPairBins> pos_count{}, neg_count{};
  for (size_t i = 0; i < n; ++i) {
    const size_t b = pair_bin_of(margins[i], range);
    if (is_positive_label(labels[i])) {
      pos_count[b] += 1.0;
    } else {
      neg_count[b] += 1.0;
    }
  }

  // Per bin a, the statistics of a positive (resp. negative) whose margin is
  // the bin's centre c_a against every partner bin b, summed in bin order.
  const double dpos = static_cast<double>(n_pos);
  const double dneg = static_cast<double>(n_neg);
  const double tau2 = tau * tau;
  std::array<double, kPairBins> pos_g{}, pos_h{}, neg_g{}, neg_h{};
  for (size_t a = 0; a < kPairBins; ++a) {
    // The value for bin a is lo + a / scale, which for the example range puts bin 0 at 0 and bin
    // 255 at 2.
    const double ca = range.lo + static_cast<double>(a) / range.scale;
    double pg = 0.0, ph = 0.0, ng = 0.0, nh = 0.0;
    for (size_t b = 0; b < kPairBins; ++b) {
      // Empty bins are skipped, so the cost stays 256 × 256 at most, whatever n is.
      if (neg_count[b] == 0.0 && pos_count[b] == 0.0) continue;
      const double cb = range.lo + static_cast<double>(b) / range.scale;
      const double p = pair_sigmoid(tau * (ca - cb));
      const double h = std::fmax(p * (1.0 - p), kHessFloor);
      if (neg_count[b] != 0.0) {
        pg += p * neg_count[b];
        ph += h * neg_count[b];
      }
      if (pos_count[b] != 0.0) {
        ng += p * pos_count[b];
        nh += h * pos_count[b];
      }
    }
    // neg_count sums to n_neg, since non-finite margins are also counted in bin 128, so pg / dneg
    // - 1 is the mean of p - 1 over all negatives.
    pos_g[a] = tau * (pg / dneg - 1.0);
    pos_h[a] = std::fmax(tau2 * ph / dneg, kHessFloor);
    // For a negative in bin a and a positive in bin b, 1 - sigmoid(tau (cb - ca)) equals
    // sigmoid(tau (ca - cb)), so the same p serves as the negative's gradient term.
    neg_g[a] = tau * ng / dpos;
    neg_h[a] = std::fmax(tau2 * nh / dpos, kHessFloor);
  }

  // Every row takes its bin's value, so rows of one class in one bin get identical statistics.
  for (size_t i = 0; i < n; ++i) {
    const size_t b = pair_bin_of(margins[i], range);
    const bool pos = is_positive_label(labels[i]);
    pair_grad[i] = pos ? pos_g[b] : neg_g[b];
    pair_hess[i] = pos ? pos_h[b] : neg_h[b];
  }
}

void rank_pair_statistics(std::span<const double> labels, std::span<const double> margins,
                          double tau, std::span<double> pair_grad, std::span<double> pair_hess) {
  const size_t n = labels.size();
  size_t n_pos = 0;
  for (size_t i = 0; i < n; ++i) n_pos += is_positive_label(labels[i]) ? 1 : 0;
  const size_t n_neg = n - n_pos;
  // n_pos × n_neg <= limit, tested without forming the product.
  if (n_neg != 0 && n_pos <= kExactPairLimit / n_neg) {
    rank_pair_statistics_exact(labels, margins, tau, n_pos, n_neg, pair_grad, pair_hess);
  } else {
    rank_pair_statistics_binned(labels, margins, tau, n_pos, n_neg, pair_grad, pair_hess);
  }
}

}  // namespace vellox
