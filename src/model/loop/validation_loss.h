// The validation loss of the evaluation rows (lower is better): what the
// boosting loop records per round and early stopping decides on.
//
//   "binary", "rank":      1 - AUC when `eval_metric` selects it and both
//                          classes are present, else the mean log loss
//   "poisson":             Poisson deviance, the mean capped as predict caps it
//   anything else:         mean squared error
//
// Labels and margins are f64 arrays indexed by evaluation row; the first n
// entries count. Sums run sequentially in row order.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "model/model_record.h"
#include "model/task_kind.h"

namespace vellox {

struct LossSettings {
  TaskKind task = TaskKind::Regression;
  bool auc_metric = false;  // `eval_metric` names the AUC
};

// True for "auc", "1-auc" and "roc_auc" after ASCII lower-casing.
bool eval_metric_selects_auc(std::string_view eval_metric);

LossSettings loss_settings(const VelloxModel& model);

// n = 0 gives NaN. Label or margin spans shorter than n are an InternalError.
double validation_loss(const LossSettings& settings, std::span<const double> labels,
                       std::span<const double> margins, size_t n);

inline double validation_loss(const VelloxModel& model, std::span<const double> labels,
                              std::span<const double> margins, size_t n) {
  return validation_loss(loss_settings(model), labels, margins, n);
}

// The individual losses over rows 0 .. n - 1 (spans of at least n entries).
// Labels enter the log loss unchanged, so a label in (0, 1) is a soft target.
double mean_log_loss(std::span<const double> labels, std::span<const double> margins, size_t n);
double poisson_deviance(std::span<const double> labels, std::span<const double> margins, size_t n);
double mean_squared_error(std::span<const double> labels, std::span<const double> margins,
                          size_t n);

}  // namespace vellox
