// Categorical fold evidence: target encodings of tuples of one to four
// categorical raw columns. The fit selects the tuples whose keys explain the
// target, stores per-key counts and target sums (cfe_tables) and returns
// training columns computed out of fold; the application rebuilds the same
// columns for new rows from the full tables, and the residual application
// evaluates cfe_resid_tables.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/fit/encoding_tables.h"
#include "model/model_record.h"

namespace vellox {

// Rewrites cfe_tuples, cfe_tables, cfe_prior and cfe_n_out (emptied, n_out 0,
// when nothing is fitted) and returns the training columns, each n_rows long.
// x is row-major n_rows x n_cols, y holds at least n_rows targets. Forks on
// the current worker pool; results do not depend on the thread count.
ColumnList fit_cat_fold_evidence(VelloxModel& m, std::span<const double> x,
                              std::span<const double> y, uint64_t n_rows, uint64_t n_cols);

// The fit's columns, in its order, for any rows with the raw column layout
// (n_cols the row stride), from the full tables. Every tuple column must be
// below n_cols; the model's tables must hold cfe_n_out sums (load checks).
ColumnList apply_cat_fold_evidence(const VelloxModel& m, std::span<const double> x,
                                uint64_t n_rows, uint64_t n_cols);

// One column per tuple from cfe_resid_tables, then their combination
// r + sum / len(cfe_tuples)^0.723 (r = cfe_resid_prior).
ColumnList apply_cfe_residuals(const VelloxModel& m, std::span<const double> x, uint64_t n_rows,
                            uint64_t n_cols);

// Folds of the fit: min(16, max(2, min(max(cfe_folds, 2), n_rows / 8))).
uint64_t cfe_fold_count(uint64_t cfe_folds, uint64_t n_rows);
// Fold of every row: the identity permutation slice-shuffled by the
// generator seeded with seed + 3326; position j gets fold j mod folds.
std::vector<uint8_t> cfe_fold_assignment(uint64_t seed, uint64_t n_rows, uint64_t folds);

// Column counts of the two applications, from the stored fields alone.
uint64_t cat_fold_evidence_column_count(const VelloxModel& m);
uint64_t cfe_residual_column_count(const VelloxModel& m);

}  // namespace vellox
