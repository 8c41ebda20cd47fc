// Fit-time set-up of the synthesised-feature search: the targets and the
// hold-out it gets, its settings, and the registration of the accepted
// definitions as the last columns of the training bins and of the
// evaluation set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/fit/eval_set.h"
#include "model/model_record.h"
#include "tree/bins/binned_data.h"
#include "tree/walk/virtual_feature_def.h"

namespace vellox {

// Runs the search when `jit_ltso_enabled` is on, there are at least 2 raw
// columns, the task is "regression" or "binary" and some raw column is
// numeric. x is the row-major training matrix (n_rows x n_cols), y its
// labels. The model is only read: its `cat_features` stays as the caller
// gave it. `eval`, when given, must still hold its raw rows.
void register_synthesised_features(const VelloxModel& model, BinnedData& bins, EvalSet* eval,
                                   std::span<const double> x, std::span<const double> y,
                                   uint64_t n_rows, uint64_t n_cols);

// The values of definition `def` on every row of x (the row evaluator, as
// prediction computes them).
std::vector<double> synthesised_column(const VirtualFeatureDef& def, std::span<const double> x,
                                       uint64_t n_rows, uint64_t n_cols);

// Appends one synthesised column to the training bins: edges at 31 quantile
// positions of its finite values ([0.0] below 2 of them), non-finite values
// in the missing bin, zero lookup keys, and the definition.
void append_synthesised_column(BinnedData& bins, std::span<const double> column,
                               VirtualFeatureDef def);

// Edges of a synthesised column: the finite values at positions
// min(n-1, floor((n-1) * k/32)), k = 1..31, of their ascending order, equal
// neighbours collapsed; [0.0] below 2 finite values.
std::vector<double> synthesised_edges(std::span<const double> column);

// An evaluation set's raw rows as n_cols columns; nothing when the raw
// matrix does not hold exactly n_eval_rows * n_cols values.
std::optional<std::vector<std::vector<double>>> eval_columns(const EvalSet& eval,
                                                             uint64_t n_cols);

// Rows of the hash split's hold-out: row i is held out when the upper 32
// bits of seed + i * 0x5851F42D4C957F2D (mod 2^64) are divisible by 5.
bool synthesis_holdout_row(uint64_t seed, uint64_t row);

}  // namespace vellox
