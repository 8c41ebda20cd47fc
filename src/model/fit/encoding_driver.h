// The categorical encodings of a fit, driven in their fixed order after the
// interaction columns: ordered target statistics, categorical fold evidence,
// the demotion of the raw categorical columns the evidence replaces, and the
// out-of-fold residual evidence. Each group is appended to the training bins
// with the fit's bin budget; the edge lists of the appended columns are kept
// so the evaluation rows are binned with them.
//
// A demoted raw column keeps its place and its categorical flag, but every
// non-missing bin becomes 0 and its edges [0.0]; the bins record it as
// cll_is_categorical false for a column declared categorical. New rows see it
// the same way where the column itself is binned: every present value takes
// bin 0. The rows themselves are never rewritten, so whatever else reads the
// column (a synthesised definition keyed by its codes) reads the real codes
// at prediction as it did in training.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

using EdgeLists = std::vector<std::vector<double>>;

// Edge lists of the appended encoding groups (empty when a group is absent).
struct EncodingEdges {
  EdgeLists ordered_ctr, fold_evidence, residuals;
};

// Folds of the out-of-fold probe: min(max(min(max(cfe_folds, 2), n / 8), 2), 16).
uint64_t residual_probe_folds(uint64_t cfe_folds, uint64_t n_rows);

// Fold of every row: the identity permutation shuffled by the generator
// seeded with `seed`; the row at position i gets fold i mod folds.
std::vector<uint32_t> residual_probe_fold_of_rows(uint64_t seed, uint64_t n_rows, uint64_t folds);

// The value of a row of group g in fold f, from the rows of g outside f
// (n_out rows, residual sum s_out): ((s p + s_out) / (s + n_out) - p) * n_out
// / (1.32 s + n_out), s the smoothing and p the residual prior.
double residual_evidence_value(double smooth, double prior, double n_out, double s_out);

// Demotes the raw columns declared categorical (f < n_cols) that are hashed
// (declared, binned as numeric) or whose card (edges, + 1 when binned as
// categorical) exceeds min_card.
void demote_raw_categorical(BinnedData& bins, const std::vector<bool>& cat_features,
                            uint64_t n_cols, uint64_t min_card);

// Raw columns demoted in these bins.
std::vector<uint64_t> demoted_columns(const BinnedData& bins, const std::vector<bool>& cat_features,
                                      uint64_t n_cols);

// The categorical flags new rows are binned with: the training flags, except
// that a demoted column bins as numeric against its single edge 0.0, which
// puts every present value (anything but NaN) in bin 0, as demotion put every
// present training value.
std::vector<bool> new_row_categorical(const BinnedData& bins, const std::vector<bool>& cat_features,
                                      uint64_t n_cols);

// Runs the four steps on the training bins (x row-major n_rows x n_cols, y
// n_rows labels) and returns the appended groups' edge lists. Writes the
// ordered-statistics and fold-evidence tables (through their fits),
// cfe_resid_tables and cfe_resid_prior.
EncodingEdges fit_encodings(VelloxModel& m, BinnedData& bins, std::span<const double> x,
                            std::span<const double> y, uint64_t n_rows, uint64_t n_cols,
                            uint64_t bin_budget);

}  // namespace vellox
