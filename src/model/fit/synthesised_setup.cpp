/*
 * Runs the synthesised-feature search on the training matrix, appends each accepted definition to
 * the training bins as a numeric column, and bins the same definitions into the evaluation set.
 * register_synthesised_features centres the labels on their mean, lets choose_rows pick the
 * training and hold-out rows, and calls ltso_search. The accepted definitions are then evaluated
 * again row by row with synthesised_column, so the bins hold the values prediction would compute.
 * append_synthesised_column gives each column quantile edges, keeps the bins' per-feature arrays
 * in step, and records where the virtual features begin.
 */
#include "model/fit/synthesised_setup.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "tree/bins/binning_columns.h"
#include "tree/walk/synth/ltso_search.h"
#include "tree/walk/virtual_features.h"
#include "util/env_text.h"
#include "util/errors.h"
#include "util/stable_sort.h"
#include "util/stderr_text.h"

namespace vellox {

namespace {

// Below this many training rows (without evaluation rows) the search trains
// and scores on all of them; the hash split also needs enough on each side.
constexpr uint64_t kMinSplitRows = 160;
constexpr size_t kMinSplitTrain = 64;
constexpr size_t kMinSplitHoldout = 32;
constexpr uint64_t kHoldoutMultiplier = 0x5851F42D4C957F2DULL;
// Interior quantile positions at k/32; the 0.03125 in synthesised_edges is 1/32.
constexpr int kQuantileEdges = 31;

// Transposes row-major x into n_cols columns of n_rows values; x must hold n_rows × n_cols values.
std::vector<std::vector<double>> raw_columns(std::span<const double> x, uint64_t n_rows,
                                             uint64_t n_cols) {
  std::vector<std::vector<double>> cols(n_cols, std::vector<double>(n_rows));
  for (uint64_t r = 0; r < n_rows; ++r) {
    for (uint64_t c = 0; c < n_cols; ++c) cols[c][r] = x[r * n_cols + c];
  }
  return cols;
}

std::vector<std::vector<double>> take_rows(const std::vector<std::vector<double>>& cols,
                                           const std::vector<size_t>& rows) {
  std::vector<std::vector<double>> out(cols.size(), std::vector<double>(rows.size()));
  for (size_t c = 0; c < cols.size(); ++c) {
    for (size_t k = 0; k < rows.size(); ++k) out[c][k] = cols[c][rows[k]];
  }
  return out;
}

std::vector<double> gather(const std::vector<double>& v, const std::vector<size_t>& rows) {
  std::vector<double> out(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) out[k] = v[rows[k]];
  return out;
}

// What the search trains and scores on.
struct SearchRows {
  std::vector<std::vector<double>> columns;  // training part (all rows in all-rows mode)
  std::vector<double> target;
  // Unset when the search has no hold-out and scores on its training rows.
  std::optional<std::vector<std::vector<double>>> holdout_columns;
  std::vector<double> holdout_target;
};

// Choices in order of preference: the evaluation set as hold-out, with every training row trained
// on; a hash split when there are at least kMinSplitRows rows and each side meets its minimum;
// otherwise all rows with no hold-out. Evaluation labels are centred with the training mean, so
// both targets share one offset.
SearchRows choose_rows(const VelloxModel& m, const EvalSet* eval,
                       std::vector<std::vector<double>> cols, std::vector<double> targets,
                       double mean, uint64_t n_rows, uint64_t n_cols) {
  SearchRows s;
  if (eval != nullptr) {
    // An evaluation set whose raw matrix has the wrong size falls through to the hash split.
    if (auto ec = eval_columns(*eval, n_cols)) {
      s.holdout_columns = std::move(*ec);
      s.holdout_target.resize(eval->eval_y.size());
      for (size_t i = 0; i < eval->eval_y.size(); ++i) s.holdout_target[i] = eval->eval_y[i] - mean;
      s.columns = std::move(cols);
      s.target = std::move(targets);
      return s;
    }
  }
  if (n_rows >= kMinSplitRows) {
    std::vector<size_t> train_rows, hold_rows;
    for (uint64_t i = 0; i < n_rows; ++i) {
      (synthesis_holdout_row(m.seed, i) ? hold_rows : train_rows).push_back(i);
    }
    // A split with fewer than 64 training or 32 hold-out rows is dropped for all-rows mode.
    if (train_rows.size() >= kMinSplitTrain && hold_rows.size() >= kMinSplitHoldout) {
      s.columns = take_rows(cols, train_rows);
      s.target = gather(targets, train_rows);
      s.holdout_columns = take_rows(cols, hold_rows);
      s.holdout_target = gather(targets, hold_rows);
      return s;
    }
  }
  s.columns = std::move(cols);
  s.target = std::move(targets);
  return s;
}

}  // namespace

// Depends only on seed and row index, so a given seed always holds out the same rows.
bool synthesis_holdout_row(uint64_t seed, uint64_t row) {
  const uint64_t h = (seed + row * kHoldoutMultiplier) >> 32;
  return h % 5 == 0;
}

std::optional<std::vector<std::vector<double>>> eval_columns(const EvalSet& eval,
                                                             uint64_t n_cols) {
  if (eval.eval_x.size() != eval.n_eval_rows * n_cols) return std::nullopt;
  return raw_columns(eval.eval_x, eval.n_eval_rows, n_cols);
}

std::vector<double> synthesised_column(const VirtualFeatureDef& def, std::span<const double> x,
                                       uint64_t n_rows, uint64_t n_cols) {
  std::vector<double> out(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) {
    // Each row is the n_cols-wide slice of x, so x must hold n_rows × n_cols values.
    out[r] = eval_virtual_feature(def, x.subspan(r * n_cols, n_cols));
  }
  return out;
}

std::vector<double> synthesised_edges(std::span<const double> column) {
  std::vector<double> sorted;
  sorted.reserve(column.size());
  for (const double v : column) {
    if (std::isfinite(v)) sorted.push_back(v);
  }
  if (sorted.size() < 2) return {0.0};
  stable_sort_fixed(std::span(sorted), [](double a, double b) { return a < b; });
  const size_t last = sorted.size() - 1;
  std::vector<double> edges;
  for (int k = 1; k <= kQuantileEdges; ++k) {
    // Example: 101 finite values give last = 100, so k = 1 reads position 3 (3.125 truncated) and
    // k = 31 reads position 96.
    const double at = static_cast<double>(last) * (static_cast<double>(k) * 0.03125);
    const double v = sorted[std::min(last, static_cast<size_t>(at))];
    // Values are sorted, so equal values are adjacent and comparing with the last edge collapses
    // them all.
    if (edges.empty() || edges.back() != v) edges.push_back(v);
  }
  return edges;
}

void append_synthesised_column(BinnedData& bins, std::span<const double> column,
                               VirtualFeatureDef def) {
  const uint64_t n_rows = bins.n_rows;
  // Throws before touching bins, so a length mismatch leaves them unchanged.
  if (column.size() != n_rows) {
    throw InternalError("virtual feature train_bins must have length n_rows");
  }
  std::vector<double> edges = synthesised_edges(column);
  std::vector<uint16_t> col_bins(n_rows);
  uint64_t missing = 0;
  for (uint64_t r = 0; r < n_rows; ++r) {
    col_bins[r] = virtual_value_bin(edges, column[r]);
    missing += col_bins[r] == MISSING_BIN ? 1 : 0;
  }
  // Only the first synthesised column sets virtual_first_id, to the index it is about to take, and
  // later columns follow it.
  if (bins.virtual_first_id == NO_VIRTUAL_FEATURES) bins.virtual_first_id = bins.n_features;
  clear_row_major_cache(bins);
  bins.bin_indices.insert(bins.bin_indices.end(), col_bins.begin(), col_bins.end());
  // The cll arrays each grow by one entry per column here, with zero hash bins, so they keep pace
  // with n_features; n_raw_features is left unchanged.
  bins.cll_n_bins.push_back(std::max<uint64_t>(edges.size(), 1));
  bins.bin_edges.push_back(std::move(edges));
  bins.is_categorical.push_back(false);
  bins.feature_has_missing.push_back(missing > 0);
  bins.feature_non_missing_count.push_back(static_cast<uint32_t>(n_rows - missing));
  bins.cll_is_categorical.push_back(false);
  bins.cll_hash_bins.resize(bins.cll_hash_bins.size() + n_rows, 0);
  bins.virtual_defs.push_back(std::move(def));
  bins.n_features += 1;
  push_sparse_column(bins, col_bins, missing > 0);
}

void register_synthesised_features(const VelloxModel& m, BinnedData& bins, EvalSet* eval,
                                   std::span<const double> x, std::span<const double> y,
                                   uint64_t n_rows, uint64_t n_cols) {
  if (!m.jit_ltso_enabled || n_cols < 2) return;
  std::vector<uint64_t> numeric, categorical;
  for (uint64_t c = 0; c < n_cols; ++c) {
    const bool cat = c < m.cat_features.size() && m.cat_features[c];
    (cat ? categorical : numeric).push_back(c);
  }
  // The search runs only for "regression" or "binary" and needs at least one numeric column.
  if ((m.task != "regression" && m.task != "binary") || numeric.empty()) return;

  double sum = 0.0;
  for (uint64_t i = 0; i < n_rows; ++i) sum += y[i];
  const double mean = sum / static_cast<double>(n_rows);
  std::vector<double> targets(n_rows);
  // The search fits deviations from the label mean.
  for (uint64_t i = 0; i < n_rows; ++i) targets[i] = y[i] - mean;

  LtsoSettings settings;
  // Caps accepted definitions at 3 when every column is numeric and at 1 when any column is
  // categorical, unless the named environment settings give other values.
  settings.max_accept = categorical.empty() ? env_unsigned("VELLOX_LTSO_NUMERIC_MAX_ACCEPT", 3)
                                            : env_unsigned("VELLOX_LTSO_MIXED_MAX_ACCEPT", 1);
  SearchRows rows =
      choose_rows(m, eval, raw_columns(x, n_rows, n_cols), std::move(targets), mean, n_rows, n_cols);
  LtsoHoldout holdout;
  if (rows.holdout_columns) holdout = {*rows.holdout_columns, rows.holdout_target};
  const std::vector<LtsoCandidate> accepted =
      ltso_search(rows.columns, numeric, categorical, rows.target, settings,
                  rows.holdout_columns ? &holdout : nullptr);
  if (accepted.empty()) return;

  // Training, evaluation and prediction all see the row evaluator's value:
  // the search's own (clipped) columns never reach the bins.
  for (const LtsoCandidate& c : accepted) {
    append_synthesised_column(bins, synthesised_column(c.def, x, n_rows, n_cols),
                              virtual_feature_def_clone(c.def));
  }
  // The evaluation bins receive the same definitions so their feature count matches the training
  // bins; lookup keys are passed only when the evaluation set has them.
  if (eval != nullptr) {
    bin_virtual_features(bins, eval->bins, eval->lookup_keys.empty() ? nullptr : &eval->lookup_keys,
                         eval->eval_x, eval->n_eval_rows, n_cols);
  }
  if (env_exactly_one("VELLOX_LTSO_DEBUG")) {
    write_stderr_line("[LTSO] registered " + std::to_string(accepted.size()) +
                      " virtual features (raw " + std::to_string(n_cols) + " -> n_features " +
                      std::to_string(bins.n_features) + ")\n");
  }
}

}  // namespace vellox
