// Builds the evaluation set of a `fit`: the evaluation rows binned with the
// training edges, column for column as the training bins hold them.
#pragma once

#include <cstdint>
#include <vector>

#include "model/fit/encoding_driver.h"
#include "model/fit/eval_set.h"
#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

// The encoding groups are binned with the edge lists of their training
// columns; demoted raw columns and unseen categorical interaction codes bin as
// they do at prediction. eval_x is row-major n_eval_rows x n_cols, eval_y n_eval_rows labels; both
// are moved in. The training bins must hold at least n_cols columns.
// `init_score_given`: the fit received an init_score (decides whether the
// raw rows are kept for the vertical prior).
EvalSet build_eval_set(const VelloxModel& model, const BinnedData& train,
                       const EncodingEdges& encoding_edges, std::vector<double> eval_x,
                       std::vector<double> eval_y, uint64_t n_eval_rows, uint64_t n_cols,
                       bool init_score_given);

// The interaction column codes of the training side: x_a * x_b, and
// ((i64)x_a * 67 XOR (i64)x_b * 97) AND 255 with saturating conversions and
// wrapping products (NaN when either value is NaN).
double numeric_interaction_value(double a, double b);
double categorical_interaction_code(double a, double b);

}  // namespace vellox
