#include "model/loop/objectives.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/loop/rank_pair_statistics.h"
#include "util/errors.h"
#include "util/numeric.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr double kMinTemperature = 0.05;

// Per-row kernels run in fixed chunks of this many rows, and only from this
// many rows on; every row is computed on its own, so the result equals the
// sequential loop for any thread count.
constexpr size_t kChunkRows = 1024;
constexpr size_t kParallelFromRows = 4096;

template <class Kernel>
void for_row_chunks(size_t n, Kernel&& kernel, bool allow_parallel = true) {
  if (allow_parallel && n >= kParallelFromRows) {
    parallel_chunks(n, kChunkRows, kernel);
  } else {
    kernel(size_t{0}, n);
  }
}

double logistic(double m) { return 1.0 / (1.0 + std::exp(-m)); }

// Median of a sorted non-empty list.
double sorted_median(const std::vector<double>& v) {
  const size_t k = v.size();
  if (k % 2 == 0) return (v[k / 2 - 1] + v[k / 2]) / 2.0;
  return v[k / 2];
}

// --- "regression" and any unknown task ---------------------------------------

void squared_error_gradients(std::span<const double> y, std::span<const double> m,
                             std::span<double> g, std::span<double> h, bool allow_parallel) {
  for_row_chunks(
      y.size(),
      [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          g[i] = m[i] - y[i];
          h[i] = 1.0;
        }
      },
      allow_parallel);
}

// Residuals beyond delta get a gradient of constant size and the hessian of
// the linear branch, delta / |r|. A NaN residual stays NaN in both.
void huber_gradients(double delta, std::span<const double> y, std::span<const double> m,
                     std::span<double> g, std::span<double> h) {
  for_row_chunks(y.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const double r = m[i] - y[i];
      const double a = std::fabs(r);
      if (a <= delta) {
        g[i] = r;
        h[i] = 1.0;
      } else {
        const double sign = std::isnan(r) ? r : std::copysign(1.0, r);
        g[i] = delta * sign;
        h[i] = delta / a;
      }
    }
  });
}

void regression_gradients(double huber_delta, std::span<const double> y,
                          std::span<const double> m, std::span<double> g, std::span<double> h) {
  double delta = huber_delta;
  if (delta < 0.0) delta = automatic_huber_delta(y, m);
  if (delta > 0.0) {
    huber_gradients(delta, y, m, g, h);
  } else {
    squared_error_gradients(y, m, g, h, /*allow_parallel=*/true);
  }
}

// --- "poisson" -----------------------------------------------------------------

void poisson_gradients(std::span<const double> y, std::span<const double> m,
                       std::span<double> g, std::span<double> h) {
  for (size_t i = 0; i < y.size(); ++i) {
    const RowDerivatives d = poisson_derivatives(y[i], m[i]);
    g[i] = d.grad;
    h[i] = d.hess;
  }
}

// --- "rank" --------------------------------------------------------------------

void plain_logistic_gradients(std::span<const double> y, std::span<const double> m,
                              std::span<double> g, std::span<double> h) {
  for (size_t i = 0; i < y.size(); ++i) {
    const double p = logistic(m[i]);
    g[i] = p - y[i];
    h[i] = std::fmax(p * (1.0 - p), kHessFloor);
  }
}

// Each row is paired with one row of the other class picked by a
// multiplicative hash of its index; only row i receives derivatives from its
// own pairing.
void rank_gradients(std::span<const double> y, std::span<const double> m, std::span<double> g,
                    std::span<double> h) {
  const size_t n = y.size();
  std::vector<size_t> positives, negatives;
  for (size_t i = 0; i < n; ++i) (is_positive_label(y[i]) ? positives : negatives).push_back(i);
  if (positives.empty() || negatives.empty()) {
    plain_logistic_gradients(y, m, g, h);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const bool pos = is_positive_label(y[i]);
    const std::vector<size_t>& other = pos ? negatives : positives;
    const uint64_t key = static_cast<uint64_t>(i) * uint64_t{2654435761};
    const size_t j = other[key % other.size()];
    const double p = logistic(m[i] - m[j]);
    g[i] = pos ? p - 1.0 : p;
    h[i] = std::fmax(p * (1.0 - p), kHessFloor);
  }
}

// --- "binary" ------------------------------------------------------------------

// Class weight times the focal factor (2 × clamp(q, 0, 1))^gamma, q being the
// probability of the wrong class. The factor is 1 at p = 0.5.
struct BinaryRowWeight {
  ClassWeights cw;
  double gamma;
  bool focal;

  double operator()(bool pos, double p) const {
    double w = pos ? cw.pos : cw.neg;
    if (focal) {
      const double q = pos ? 1.0 - p : p;
      w = w * std::pow(2.0 * clamp_keep_nan(q, 0.0, 1.0), gamma);
    }
    return w;
  }
};

void binary_plain_gradients(const BinaryRowWeight& weight, std::span<const double> y,
                            std::span<const double> m, std::span<double> g,
                            std::span<double> h) {
  for_row_chunks(y.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const double p = logistic(m[i]);
      const double w = weight(is_positive_label(y[i]), p);
      g[i] = (p - y[i]) * w;
      h[i] = std::fmax(p * (1.0 - p), kHessFloor) * w;
    }
  });
}

// Logistic derivatives blended with the pairwise ranking statistics:
// (1 - alpha) of the pointwise term plus alpha of the pair term, both weighted.
// The pair statistics are first written into g and h, then overwritten row by
// row with the blend.
void binary_rank_mix_gradients(const BinaryRowWeight& weight, double alpha, double temperature,
                               std::span<const double> y, std::span<const double> m,
                               std::span<double> g, std::span<double> h) {
  const double tau = 1.0 / std::fmax(temperature, kMinTemperature);
  rank_pair_statistics(y, m, tau, g, h);
  for (size_t i = 0; i < y.size(); ++i) {
    const double mi = m[i];
    const double p = mi > 50.0 ? 1.0 : 1.0 / (1.0 + std::exp(-std::fmax(mi, -50.0)));
    const double w = weight(is_positive_label(y[i]), p);
    const double point_h = std::fmax(p * (1.0 - p), kHessFloor);
    g[i] = w * ((1.0 - alpha) * (p - y[i]) + alpha * g[i]);
    h[i] = w * std::fmax((1.0 - alpha) * point_h + alpha * h[i], kHessFloor);
  }
}

void binary_gradients(const ObjectiveSettings& s, std::span<const double> y,
                      std::span<const double> m, std::span<double> g, std::span<double> h) {
  const BinaryRowWeight weight{s.class_weights, s.focus_gamma, s.focus_gamma > 0.0};
  // Mixing is on for alpha > 0 and for NaN.
  if (!(s.rank_mix_alpha <= 0.0)) {
    size_t n_pos = 0;
    for (const double v : y) n_pos += is_positive_label(v) ? 1 : 0;
    if (n_pos != 0 && n_pos != y.size()) {
      binary_rank_mix_gradients(weight, s.rank_mix_alpha, s.rank_pair_temperature, y, m, g, h);
      return;
    }
  }
  binary_plain_gradients(weight, y, m, g, h);
}

}  // namespace

ObjectiveSettings objective_settings(const VelloxModel& model) {
  ObjectiveSettings s;
  s.task = parse_task(model.task);
  s.huber_delta = model.huber_delta;
  s.class_weights = binary_class_weights(model.class_weights).value_or(ClassWeights{});
  s.focus_gamma = model.binary_focus_gamma;
  s.rank_mix_alpha = model.rank_mix_alpha;
  s.rank_pair_temperature = model.rank_pair_temperature;
  return s;
}

double automatic_huber_delta(std::span<const double> labels, std::span<const double> margins) {
  constexpr size_t kMaxSample = 16384;
  const size_t n = labels.size();
  const size_t stride = chunk_count(n, kMaxSample);
  std::vector<double> r;
  if (stride == 0) return 0.0;
  r.reserve(chunk_count(n, stride));
  for (size_t i = 0; i < n; i += stride) {
    const double v = margins[i] - labels[i];
    if (std::isfinite(v)) r.push_back(v);
  }
  if (r.size() < 4) return 0.0;
  // Finite values only, so the ordinary ordering is total.
  std::sort(r.begin(), r.end());
  const double median = sorted_median(r);
  for (double& v : r) v = std::fabs(v - median);
  std::sort(r.begin(), r.end());
  const double sigma = 1.4826 * sorted_median(r);
  if (std::isfinite(sigma) && sigma > 1e-12) return 1.345 * sigma;
  return 0.0;
}

void compute_gradients(const ObjectiveSettings& settings, std::span<const double> labels,
                       std::span<const double> margins, std::span<double> grad,
                       std::span<double> hess) {
  const size_t n = labels.size();
  if (margins.size() < n || grad.size() < n || hess.size() < n) {
    throw InternalError("compute_gradients: margin or output list shorter than the labels");
  }
  if (n == 0) return;
  const std::span<const double> m = margins.first(n);
  const std::span<double> g = grad.first(n);
  const std::span<double> h = hess.first(n);
  switch (settings.task) {
    case TaskKind::Regression:
      regression_gradients(settings.huber_delta, labels, m, g, h);
      return;
    case TaskKind::Poisson:
      poisson_gradients(labels, m, g, h);
      return;
    case TaskKind::Rank:
      rank_gradients(labels, m, g, h);
      return;
    case TaskKind::Binary:
      binary_gradients(settings, labels, m, g, h);
      return;
    case TaskKind::Multiclass:
    case TaskKind::Other:
      squared_error_gradients(labels, m, g, h, /*allow_parallel=*/false);
      return;
  }
}

}  // namespace vellox
