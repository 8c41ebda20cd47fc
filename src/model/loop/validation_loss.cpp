/*
 * Scores evaluation rows for the boosting loop: loss_settings reads the task and whether
 * eval_metric names the AUC. validation_loss then dispatches on them to 1 - AUC, mean log loss,
 * Poisson deviance or mean squared error, each a plain sequential mean over the first n rows.
 */
#include "model/loop/validation_loss.h"

#include <cmath>

#include "model/loop/roc_auc.h"
#include "model/poisson_mean.h"
#include "util/errors.h"
#include "util/numeric.h"

namespace vellox {
namespace {

// Only ASCII letters change, independent of the C locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// Stops at the first row that completes both classes; rows beyond n are not read.
bool has_both_classes(std::span<const double> labels, size_t n) {
  bool pos = false, neg = false;
  for (size_t i = 0; i < n && !(pos && neg); ++i) {
    (is_positive_label(labels[i]) ? pos : neg) = true;
  }
  return pos && neg;
}

}  // namespace

bool eval_metric_selects_auc(std::string_view eval_metric) {
  return equals_ascii_lower(eval_metric, "auc") || equals_ascii_lower(eval_metric, "1-auc") ||
         equals_ascii_lower(eval_metric, "roc_auc");
}

LossSettings loss_settings(const VelloxModel& model) {
  return LossSettings{parse_task(model.task), eval_metric_selects_auc(model.eval_metric)};
}

double mean_log_loss(std::span<const double> labels, std::span<const double> margins, size_t n) {
  constexpr double kLo = 1e-15;
  constexpr double kHi = 1.0 - 1e-15;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // The sigmoid is clamped to [1e-15, 1 - 1e-15] so log never sees 0; a NaN margin stays NaN.
    // Example: margin 40 with label 0 costs about -log(1e-15) ≈ 34.5.
    const double p = clamp_keep_nan(1.0 / (1.0 + std::exp(-margins[i])), kLo, kHi);
    const double y = labels[i];
    sum += -(y * std::log(p) + (1.0 - y) * std::log(1.0 - p));
  }
  return sum / static_cast<double>(n);
}

// Deviance terms with mu floored at 1e-15 (the floor ignores NaN) and capped
// at the mean predict returns, so a margin past log(DBL_MAX) still scores; a
// row whose label is not positive contributes mu.
double poisson_deviance(std::span<const double> labels, std::span<const double> margins,
                        size_t n) {
  constexpr double kMeanFloor = 1e-15;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double mu = std::fmin(std::fmax(std::exp(margins[i]), kMeanFloor), kPoissonMeanCap);
    const double y = labels[i];
    // A label at or below 0 contributes mu, which for y = 0 is the limit of the full term.
    sum += y > 0.0 ? y * std::log(y / mu) - (y - mu) : mu;
  }
  // Twice the mean term; n = 0 yields NaN from 0 / 0.
  return 2.0 * sum / static_cast<double>(n);
}

double mean_squared_error(std::span<const double> labels, std::span<const double> margins,
                          size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = margins[i] - labels[i];
    sum += d * d;
  }
  return sum / static_cast<double>(n);
}

double validation_loss(const LossSettings& settings, std::span<const double> labels,
                       std::span<const double> margins, size_t n) {
  if (labels.size() < n || margins.size() < n) {
    throw InternalError("validation_loss: label or margin list shorter than the row count");
  }
  switch (settings.task) {
    case TaskKind::Binary:
    case TaskKind::Rank:
      // AUC is undefined with one class, so such a set falls back to the log loss even when AUC
      // was asked for.
      if (settings.auc_metric && has_both_classes(labels, n)) {
        return 1.0 - roc_auc(labels, margins, n);
      }
      return mean_log_loss(labels, margins, n);
    case TaskKind::Poisson:
      return poisson_deviance(labels, margins, n);
    case TaskKind::Regression:
    case TaskKind::Multiclass:
    case TaskKind::Other:
      return mean_squared_error(labels, margins, n);
  }
  // Reached only for a TaskKind value none of the cases name.
  return mean_squared_error(labels, margins, n);
}

}  // namespace vellox
