/*
 * Bins raw evaluation rows into columns laid out like the training bins. build_eval_set bins the
 * n_cols raw columns with the training edges. It then appends the numeric and categorical
 * interaction columns and the ordered-CTR, fold-evidence and residual encodings, each binned with
 * the edges kept from training. It also builds categorical lookup keys when smoothing is on, and
 * keeps the raw rows only when keeps_raw_rows says a later step reads them.
 */
#include "model/fit/eval_set_build.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "model/fit/encoding_driver.h"
#include "model/encodings/cat_fold_evidence.h"
#include "model/encodings/engineered_matrix.h"
#include "model/encodings/ordered_ctr.h"
#include "tree/bins/bin_rows.h"
#include "util/errors.h"
#include "util/numeric.h"

namespace vellox {

double numeric_interaction_value(double a, double b) {
  // If either value is NaN the result is NaN; otherwise it is the plain product, so infinite
  // factors pass through (inf * 0 is NaN by IEEE rules).
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  return a * b;
}

double categorical_interaction_code(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  // Both values go through a signed 64-bit conversion and are then read as unsigned, so the
  // multiplications below wrap modulo 2^64 instead of overflowing.
  const uint64_t ia = static_cast<uint64_t>(saturating_cast<int64_t>(a));
  const uint64_t ib = static_cast<uint64_t>(saturating_cast<int64_t>(b));
  // The mask keeps every code in 0..255. Example: a = 1, b = 2 gives 67 XOR 194 = 129.
  return static_cast<double>(((ia * 67u) ^ (ib * 97u)) & 255u);
}

namespace {

// Raw evaluation rows are kept whenever a later step reads them: the column
// searches, the vertical prior's starting margins ("binary" as "regression",
// so its evaluation margins start from the prior its predictions use), the
// linear-term check, the soft-leaf calibration and the corrective refit's
// evaluation check. `fit_binned` always keeps them, so both methods judge
// alike.
bool keeps_raw_rows(const VelloxModel& m, bool init_score_given) {
  if (m.auto_interactions || m.jit_ltso_enabled || m.corrective_block_refit || m.leaf_linear ||
      m.soft_leaf_bandwidth != 0.0) {
    return true;
  }
  // With an init_score, compute_initial_margins uses that score and skips the vertical prior, so
  // the prior needs the raw rows only when no init_score is given.
  return m.vertical_init && !init_score_given && (m.task == "regression" || m.task == "binary");
}

}  // namespace

namespace {

// Categorical interaction codes of new rows: a code seen in training takes its
// training bin, any other value is missing, as at prediction.
void bin_interaction_codes(std::vector<uint16_t>& out, uint64_t n_rows, const ColumnList& codes,
                           const std::vector<std::vector<double>>& edges) {
  // New columns are appended after the ones already in out, and each column takes n_rows
  // consecutive entries starting at first + j * n_rows.
  const size_t first = out.size();
  bin_columns_exact(out, n_rows, codes, edges);
  const size_t n_cols = std::min(codes.size(), edges.size());
  for (size_t j = 0; j < n_cols; ++j) {
    uint16_t* col = out.data() + first + j * n_rows;
    // A bin index equal to the column's edge count marks a code that matches no training edge. It
    // is rewritten to MISSING_BIN, so unseen codes act like missing values.
    const uint16_t other = static_cast<uint16_t>(edges[j].size());
    for (uint64_t r = 0; r < n_rows; ++r) {
      if (col[r] == other) col[r] = MISSING_BIN;
    }
  }
}

}  // namespace

EvalSet build_eval_set(const VelloxModel& model, const BinnedData& train,
                       const EncodingEdges& encoding_edges, std::vector<double> eval_x,
                       std::vector<double> eval_y, uint64_t n_eval_rows, uint64_t n_cols,
                       bool init_score_given) {
  // The training bins hold the raw columns first and the engineered columns after them, so they
  // need at least n_cols entries for the slices below.
  if (train.bin_edges.size() < n_cols || train.is_categorical.size() < n_cols) {
    throw InternalError("evaluation set: training bins hold fewer columns than the raw rows");
  }
  if (eval_x.size() != n_eval_rows * n_cols || eval_y.size() != n_eval_rows) {
    throw InternalError("evaluation set: eval_x or eval_y does not match the row count");
  }
  const std::vector<std::vector<double>> raw_edges(train.bin_edges.begin(),
                                                   train.bin_edges.begin() + n_cols);

  EvalSet ev;
  std::vector<bool> binned_as = new_row_categorical(train, model.cat_features, n_cols);
  binned_as.resize(n_cols);
  ev.bins = bin_columns_parallel(eval_x, n_eval_rows, n_cols, raw_edges, binned_as);

  // The appended groups follow the column order of the training bins. Reordering these blocks
  // would make column j of the evaluation bins differ from column j of training.
  if (!model.numeric_interaction_pairs.empty()) {
    const auto cols =
        numeric_interaction_columns(eval_x, n_eval_rows, n_cols, model.numeric_interaction_pairs);
    bin_columns_with_edges(ev.bins, n_eval_rows, cols, model.numeric_interaction_edges);
  }
  ColumnList cat_codes;
  if (!model.categorical_interaction_pairs.empty()) {
    cat_codes = categorical_interaction_columns(eval_x, n_eval_rows, n_cols,
                                                model.categorical_interaction_pairs);
    bin_interaction_codes(ev.bins, n_eval_rows, cat_codes, model.categorical_interaction_edges);
  }
  if (!encoding_edges.ordered_ctr.empty()) {
    bin_columns_with_edges(ev.bins, n_eval_rows, apply_ordered_ctr(model, eval_x, n_eval_rows, n_cols),
                           encoding_edges.ordered_ctr);
  }
  if (!encoding_edges.fold_evidence.empty()) {
    bin_columns_with_edges(ev.bins, n_eval_rows,
                           apply_cat_fold_evidence(model, eval_x, n_eval_rows, n_cols),
                           encoding_edges.fold_evidence);
  }
  if (!encoding_edges.residuals.empty()) {
    bin_columns_with_edges(ev.bins, n_eval_rows, apply_cfe_residuals(model, eval_x, n_eval_rows, n_cols),
                           encoding_edges.residuals);
  }

  // Lookup keys are built only for a positive smoothing. They reuse the raw edges and the
  // categorical flags, then append the interaction codes binned exactly, without the rewrite to
  // missing.
  if (model.cat_lookup_smooth > 0.0) {
    const std::vector<bool> raw_categorical(train.is_categorical.begin(),
                                            train.is_categorical.begin() + n_cols);
    ev.lookup_keys = cat_lookup_keys(eval_x, n_eval_rows, n_cols, model.cat_features,
                                     raw_categorical, raw_edges);
    if (!cat_codes.empty()) {
      bin_columns_exact(ev.lookup_keys, n_eval_rows, cat_codes, model.categorical_interaction_edges);
    }
  }

  ev.eval_y = std::move(eval_y);
  ev.n_eval_rows = n_eval_rows;
  if (keeps_raw_rows(model, init_score_given)) ev.eval_x = std::move(eval_x);
  return ev;
}

}  // namespace vellox
