// The starting prediction of a training job: `base_score` for the
// single-output tasks, `class_base_scores` for "multiclass", and the optional
// per-row initial margins. Both jobs call compute_initial_score first and
// compute_initial_margins second (the "binary" vertical prior starts from the
// base score just written).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "model/model_record.h"

namespace vellox {

// Mean label with sample weights sanitised (finite: max(w, 0); NaN or
// infinite: 0); the plain mean when there are no weights, no rows or the
// weight sum is not positive. Sums run sequentially in row order.
double weighted_label_mean(std::span<const double> y,
                           std::optional<std::span<const double>> sample_weight);

// Writes `base_score` ("regression", "poisson", "binary"; these also empty
// `class_base_scores`) or `class_base_scores` ("multiclass"); any other task
// keeps the configured `base_score`. y holds the n_rows labels; the weights,
// when present, at least n_rows entries.
void compute_initial_score(VelloxModel& model, std::span<const double> y,
                           std::optional<std::span<const double>> sample_weight);

// The multiclass starting scores: per class ln(count / (n + K)) with counts
// starting at 1, centred to sum to 0. K = 1 + the largest label as an
// unsigned integer (negative and NaN labels count as class 0).
std::vector<double> multiclass_base_scores(std::span<const double> y);

// The initial margins of the single-output loop: a copy of init_score when
// given (the vertical prior is then emptied), else the margins of the
// vertical prior, or none. x is the raw training matrix, row-major with
// n_cols columns.
std::optional<std::vector<double>> compute_initial_margins(
    VelloxModel& model, std::span<const double> x, size_t n_cols, std::span<const double> y,
    std::optional<std::span<const double>> sample_weight,
    std::optional<std::span<const double>> init_score);

}  // namespace vellox
