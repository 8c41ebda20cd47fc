/*
 * Builds the model's engineered matrix, in which each row holds its raw values followed by the
 * engineered columns. Each group function returns whole columns of n_rows values each, and the
 * groups are appended in a fixed order: numeric pairs, categorical pairs, ordered statistics, fold
 * evidence, then fold-evidence residuals. build_engineered_matrix then interleaves those columns
 * row-major in parallel chunks of rows. engineered_column_count adds up the same groups' counts,
 * so it must agree with what each group's apply function produces.
 */
#include "model/encodings/engineered_matrix.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "model/encodings/cat_fold_evidence.h"
#include "model/encodings/ordered_ctr.h"
#include "model/fit/eval_set_build.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// Shared by both interaction groups. It makes one column per pair, in pair order, where row r's
// value is code(x[r][a], x[r][b]). A pair index at or beyond n_cols throws, because with row
// stride n_cols such an index would read a cell of the next row.
template <class Code>
ColumnList pair_columns(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                        const std::vector<U64Pair>& pairs, Code code) {
  ColumnList columns;
  columns.reserve(pairs.size());
  for (const auto& [a, b] : pairs) {
    if (a >= n_cols || b >= n_cols) throw InternalError("interaction pair beyond the raw columns");
    std::vector<double> col(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) col[r] = code(x[r * n_cols + a], x[r * n_cols + b]);
    columns.push_back(std::move(col));
  }
  return columns;
}

// Moves each column of from onto the end of to, keeping from's order; from is left holding
// moved-from vectors.
void append(ColumnList& to, ColumnList&& from) {
  for (std::vector<double>& c : from) to.push_back(std::move(c));
}

}  // namespace

// A model whose only engineered state is residual tables, with no tuples, still counts as having
// engineered columns here.
bool has_engineered_columns(const VelloxModel& m) {
  return !m.numeric_interaction_pairs.empty() || !m.categorical_interaction_pairs.empty() ||
         !m.ordered_ctr_features.empty() || !m.ordered_ctr_pair_features.empty() ||
         !m.ordered_ctr_triple_features.empty() || !m.cfe_tuples.empty() ||
         !m.cfe_resid_tables.empty();
}

// Adds each group's count in build order. Only the ordered statistics depend on n_cols, because
// their entries that name a column at or beyond it yield no columns.
uint64_t engineered_column_count(const VelloxModel& m, uint64_t n_cols) {
  return m.numeric_interaction_pairs.size() + m.categorical_interaction_pairs.size() +
         ordered_ctr_column_count(m, n_cols) + cat_fold_evidence_column_count(m) +
         cfe_residual_column_count(m);
}

ColumnList numeric_interaction_columns(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                       const std::vector<U64Pair>& pairs) {
  return pair_columns(x, n_rows, n_cols, pairs, numeric_interaction_value);
}

ColumnList categorical_interaction_columns(std::span<const double> x, uint64_t n_rows,
                                           uint64_t n_cols, const std::vector<U64Pair>& pairs) {
  return pair_columns(x, n_rows, n_cols, pairs, categorical_interaction_code);
}

EngineeredMatrix build_engineered_matrix(const VelloxModel& m, std::span<const double> x,
                                         uint64_t n_rows, uint64_t n_cols) {
  // Checked before any group runs, since every group indexes x as r * n_cols + c.
  if (x.size() != n_rows * n_cols) throw InternalError("engineered matrix: x does not match its shape");
  ColumnList columns = numeric_interaction_columns(x, n_rows, n_cols, m.numeric_interaction_pairs);
  append(columns, categorical_interaction_columns(x, n_rows, n_cols, m.categorical_interaction_pairs));
  append(columns, apply_ordered_ctr(m, x, n_rows, n_cols));
  append(columns, apply_cat_fold_evidence(m, x, n_rows, n_cols));
  append(columns, apply_cfe_residuals(m, x, n_rows, n_cols));

  EngineeredMatrix out;
  // No group produced a column, so the result is a plain copy of x with width n_cols.
  if (columns.empty()) {
    out.values.assign(x.begin(), x.end());
    out.width = n_cols;
    return out;
  }
  const uint64_t k = columns.size();
  for (const std::vector<double>& c : columns) {
    // Rows 0 to n_rows - 1 of every column are read below, so a short column would be read past
    // its end; any excess in a longer column is ignored.
    if (c.size() < n_rows) throw InternalError("engineered matrix: column shorter than the rows");
  }
  // Example: n_cols 3 and k 2 give width 5, so row r occupies values[5r] to values[5r + 4]: three
  // raw values, then columns[0][r] and columns[1][r].
  out.width = n_cols + k;
  out.values.resize(n_rows * out.width);
  // Rows are independent: each chunk writes only its own rows.
  constexpr size_t kRowChunk = 4096;
  parallel_chunks(n_rows, kRowChunk, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      double* row = out.values.data() + r * out.width;
      std::copy_n(x.data() + r * n_cols, n_cols, row);
      for (uint64_t c = 0; c < k; ++c) row[n_cols + c] = columns[c][r];
    }
  });
  return out;
}

}  // namespace vellox
