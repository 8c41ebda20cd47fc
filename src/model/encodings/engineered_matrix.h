// The engineered matrix: a raw row-major matrix followed by every engineered
// column of a trained model, in the order the training bins hold them:
//   raw | numeric interactions | categorical interactions |
//   ordered statistics | fold evidence | fold-evidence residuals
// Column position is the only link between an engineered column and its bin
// edges, so fit and predict must both go through this order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/fit/encoding_tables.h"
#include "model/model_record.h"

namespace vellox {

struct EngineeredMatrix {
  std::vector<double> values;  // n_rows x width, row-major
  uint64_t width = 0;
};

// True when any of the seven lists that produce engineered columns is set.
bool has_engineered_columns(const VelloxModel& m);

// Engineered columns (not counting the raw ones) for rows of n_cols columns.
uint64_t engineered_column_count(const VelloxModel& m, uint64_t n_cols);

// The two interaction groups: x_i * x_j per numeric pair, and
// ((t(x_i) * 67) XOR (t(x_j) * 97)) AND 255 per categorical pair (t
// truncates and saturates, wrapping products); NaN when an operand is NaN.
ColumnList numeric_interaction_columns(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                       const std::vector<U64Pair>& pairs);
ColumnList categorical_interaction_columns(std::span<const double> x, uint64_t n_rows,
                                           uint64_t n_cols, const std::vector<U64Pair>& pairs);

// x holds n_rows x n_cols values. Without engineered columns the result is a
// copy of x with width n_cols.
EngineeredMatrix build_engineered_matrix(const VelloxModel& m, std::span<const double> x,
                                         uint64_t n_rows, uint64_t n_cols);

}  // namespace vellox
