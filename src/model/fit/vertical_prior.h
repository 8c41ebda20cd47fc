// Vertical initialisation: before any tree, an additive model of one step
// function per raw numeric column, fitted by backfitting on the raw training
// rows. Its row values become the initial margins of the single-output loop,
// and the model keeps it as `vertical_prior`, from which prediction starts.
//
// Slot of a finite value in a column with edges e_0 < ... < e_(E-1): the
// number of edges strictly below it (0 .. E), so a value equal to an edge
// takes that edge's slot. A NaN or infinite value has no slot: it enters no
// slot sum and gets no effect from the column, in training as at prediction.
// `effects` keeps E + 2 entries (the last one is only ever touched by the
// centring).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model_record.h"

namespace vellox {

// round(sqrt(n_rows)) (halves away from zero) clamped to [4, 64].
uint64_t vertical_prior_bin_budget(uint64_t n_rows);

// Edges of one column's finite values (any order): at most k - 1 quantile
// cuts, k = min(max(round(sqrt(m)), 4), budget), strictly increasing.
// Empty when fewer than `min_values` are finite or all are equal.
std::vector<double> vertical_prior_edges(std::vector<double> finite_values, uint64_t budget,
                                         uint64_t min_values);

// The prior's value of one raw row: `mean` plus, for every column with at
// least two effects and a finite value, the effect of the value's slot, added
// in column order (prediction's own order).
double vertical_prior_value(const VerticalPrior& p, std::span<const double> row);

// Fits the prior when `vertical_init` is on and the task is "regression" or
// "binary" (the "binary" prior starts from the base_score already written).
// Always rewrites `vertical_prior`: the fitted prior, whose row values are
// returned, or the empty prior and none when no effect is above 1e-12 or a
// gate fails. x is row-major n_rows x n_cols; y holds n_rows labels.
std::optional<std::vector<double>> fit_vertical_prior(
    VelloxModel& model, std::span<const double> x, std::span<const double> y, uint64_t n_rows,
    uint64_t n_cols, std::optional<std::span<const double>> sample_weight);

}  // namespace vellox
