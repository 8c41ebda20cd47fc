/*
 * Computes the starting prediction of a training job. compute_initial_score sets base_score per
 * task from the weighted label mean: log-odds for binary (with optional class weights) and a log
 * for poisson. For multiclass it sets centred per-class log shares instead.
 * compute_initial_margins then either copies init_score or fits the vertical prior.
 */
#include "model/fit/initial_score.h"

#include <cmath>
#include <cstdint>

#include "model/class_weights.h"
#include "model/task_kind.h"
#include "model/fit/vertical_prior.h"
#include "util/errors.h"
#include "util/numeric.h"

namespace vellox {
namespace {

// The largest class count a training job accepts (labels below 65,536 are
// checked at the Python boundary); beyond it the count table could not be
// allocated and the class count could wrap.
constexpr uint64_t kMaxClasses = 65536;

// NaN, infinite and negative weights all count as 0.
double sanitised_sample_weight(double w) { return std::isfinite(w) ? std::fmax(w, 0.0) : 0.0; }

// Share of positive rows for the "binary" log-odds, weighted by the class
// weights when the option holds two of them.
double binary_positive_share(const VelloxModel& model, std::span<const double> y,
                             std::optional<std::span<const double>> sample_weight,
                             double label_mean) {
  const std::optional<ClassWeights> cw = binary_class_weights(model.class_weights);
  // Without two class weights, the plain or weighted label mean serves as the positive share.
  if (!cw) return label_mean;
  const size_t n = y.size();
  double pos = 0.0, neg = 0.0;
  if (sample_weight) {
    for (size_t i = 0; i < n; ++i) {
      const double w = sanitised_sample_weight((*sample_weight)[i]);
      if (is_positive_label(y[i])) {
        pos += w;
      } else {
        neg += w;
      }
    }
  } else {
    size_t n_pos = 0;
    for (size_t i = 0; i < n; ++i) n_pos += is_positive_label(y[i]) ? 1 : 0;
    pos = static_cast<double>(n_pos);
    neg = static_cast<double>(n - n_pos);
  }
  // Example: class weights neg 1 and pos 3, with 30 positive rows out of 100, give 90 / (70 + 90)
  // = 0.5625.
  const double d = cw->neg * neg + cw->pos * pos;
  return d > 0.0 ? cw->pos * pos / d : label_mean;
}

}  // namespace

double weighted_label_mean(std::span<const double> y,
                           std::optional<std::span<const double>> sample_weight) {
  const size_t n = y.size();
  if (sample_weight && n > 0) {
    double wy = 0.0, ws = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double w = sanitised_sample_weight((*sample_weight)[i]);
      wy += w * y[i];
      ws += w;
    }
    if (ws > 0.0) return wy / ws;
  }
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += y[i];
  // With no rows this is 0 / 0, which gives a NaN mean.
  return sum / static_cast<double>(n);
}

std::vector<double> multiclass_base_scores(std::span<const double> y) {
  uint64_t max_class = 0;
  for (const double v : y) {
    const uint64_t c = saturating_cast<uint64_t>(v);
    if (c > max_class) max_class = c;
  }
  if (max_class >= kMaxClasses) throw InternalError("multiclass label beyond the class limit");
  const size_t k = static_cast<size_t>(max_class) + 1;
  // Each count starts at 1, so a class with no rows still gets a finite log. Example: labels {0,
  // 0, 1} give counts {3, 2} and denom 5, so the logs are {ln 0.6, ln 0.4} and the centred scores
  // are about {0.203, -0.203}.
  std::vector<double> counts(k, 1.0);
  for (const double v : y) counts[saturating_cast<uint64_t>(v)] += 1.0;

  const double denom = static_cast<double>(y.size()) + static_cast<double>(k);
  std::vector<double> s(k);
  double sum = 0.0;
  for (size_t c = 0; c < k; ++c) {
    s[c] = std::log(counts[c] / denom);
    sum += s[c];
  }
  const double mean = sum / static_cast<double>(k);
  for (double& v : s) v -= mean;
  return s;
}

void compute_initial_score(VelloxModel& model, std::span<const double> y,
                           std::optional<std::span<const double>> sample_weight) {
  if (sample_weight && sample_weight->size() < y.size()) {
    throw InternalError("initial score: sample weights shorter than the labels");
  }
  const double mean = weighted_label_mean(y, sample_weight);
  switch (parse_task(model.task)) {
    case TaskKind::Regression:
      model.base_score = mean;
      model.class_base_scores.clear();
      return;
    case TaskKind::Poisson:
      // fmax: a NaN mean counts as the floor.
      model.base_score = std::log(std::fmax(mean, 1e-6));
      model.class_base_scores.clear();
      return;
    case TaskKind::Binary: {
      // The clamp keeps the log-odds within about ±13.8 even when every label belongs to one
      // class.
      const double p = clamp_keep_nan(binary_positive_share(model, y, sample_weight, mean), 1e-6,
                                      0.999999);
      model.base_score = std::log(p / (1.0 - p));
      model.class_base_scores.clear();
      return;
    }
    case TaskKind::Multiclass:
      // Multiclass leaves base_score unchanged.
      model.class_base_scores = multiclass_base_scores(y);
      return;
    case TaskKind::Rank:
    // Rank and other tasks keep both the configured base_score and class_base_scores.
    case TaskKind::Other:
      return;
  }
}

std::optional<std::vector<double>> compute_initial_margins(
    VelloxModel& model, std::span<const double> x, size_t n_cols, std::span<const double> y,
    std::optional<std::span<const double>> sample_weight,
    std::optional<std::span<const double>> init_score) {
  if (init_score) {
    // The prior is cleared so that no prior from an earlier fit stays on the model while
    // init_score supplies the margins.
    model.vertical_prior = VerticalPrior{};
    return std::vector<double>(init_score->begin(), init_score->end());
  }
  // Here y.size() is the row count, and an empty result means the loop starts without margins.
  return fit_vertical_prior(model, x, y, y.size(), n_cols, sample_weight);
}

}  // namespace vellox
