/*
 * Rebuilds an evaluation set in the training column layout. Raw columns are binned with the
 * training edges. The numeric and categorical interaction columns the model stored are then
 * derived from the raw rows and binned with their stored edges. Lookup keys are built when
 * model.cat_lookup_smooth is positive. The two interaction helpers define the per-row values those
 * derived columns hold, and keeps_raw_rows decides whether the raw rows stay in the set.
 */
#include "model/eval_set_build.h"

#include <cmath>
#include <utility>

#include "model/encodings/engineered_matrix.h"
#include "tree/bins/bin_rows.h"
#include "util/errors.h"
#include "util/numeric.h"

namespace vellox {

double numeric_interaction_value(double a, double b) {
  // A NaN in either input marks the product missing; infinities still pass through the
  // multiplication.
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  return a * b;
}

double categorical_interaction_code(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  // Each value is cast to an integer with no rounding first. The code is a single byte, so
  // distinct pairs can share it: (1, 2) gives 67 ^ 194 = 129.
  const uint64_t ia = static_cast<uint64_t>(saturating_cast<int64_t>(a));
  const uint64_t ib = static_cast<uint64_t>(saturating_cast<int64_t>(b));
  return static_cast<double>(((ia * 67u) ^ (ib * 97u)) & 255u);
}

namespace {

// Raw evaluation rows are needed later only by the column searches and by
// the vertical prior's starting margins. "binary" keeps them as "regression"
// does, so that its evaluation margins start from the same prior as its
// training margins and predictions.
bool keeps_raw_rows(const VelloxModel& m, bool init_score_given) {
  // Either search flag needs the raw rows, whatever the task or starting score.
  if (m.auto_interactions || m.jit_ltso_enabled) return true;
  // With a given initial score, the vertical prior is not used for the starting margins, so the
  // rows are not needed for it.
  return m.vertical_init && !init_score_given && (m.task == "regression" || m.task == "binary");
}

}  // namespace

EvalSet build_eval_set(const VelloxModel& model, const BinnedData& train,
                       std::vector<double> eval_x, std::vector<double> eval_y,
                       uint64_t n_eval_rows, uint64_t n_cols, bool init_score_given) {
  if (train.bin_edges.size() < n_cols || train.is_categorical.size() < n_cols) {
    throw InternalError("evaluation set: training bins hold fewer columns than the raw rows");
  }
  // Raw rows must be row-major, n_eval_rows by n_cols, with one label per row.
  if (eval_x.size() != n_eval_rows * n_cols || eval_y.size() != n_eval_rows) {
    throw InternalError("evaluation set: eval_x or eval_y does not match the row count");
  }
  // Only the first n_cols entries describe raw columns. The entries after them belong to
  // engineered columns and must not be applied to the raw rows.
  const std::vector<std::vector<double>> raw_edges(train.bin_edges.begin(),
                                                   train.bin_edges.begin() + n_cols);
  const std::vector<bool> raw_categorical(train.is_categorical.begin(),
                                          train.is_categorical.begin() + n_cols);

  EvalSet ev;
  ev.bins = bin_columns_parallel(eval_x, n_eval_rows, n_cols, raw_edges, raw_categorical);

  if (!model.numeric_interaction_pairs.empty()) {
    const auto cols =
        numeric_interaction_columns(eval_x, n_eval_rows, n_cols, model.numeric_interaction_pairs);
    // Interaction columns are appended after the raw ones, numeric before categorical. This order
    // fixes their positions in ev.bins.
    bin_columns_with_edges(ev.bins, n_eval_rows, cols, model.numeric_interaction_edges);
  }
  std::vector<std::vector<double>> cat_codes;
  if (!model.categorical_interaction_pairs.empty()) {
    cat_codes = categorical_interaction_columns(eval_x, n_eval_rows, n_cols,
                                                model.categorical_interaction_pairs);
    bin_columns_exact(ev.bins, n_eval_rows, cat_codes, model.categorical_interaction_edges);
  }

  if (model.cat_lookup_smooth > 0.0) {
    ev.lookup_keys = cat_lookup_keys(eval_x, n_eval_rows, n_cols, model.cat_features,
                                     raw_categorical, raw_edges);
    // The categorical interaction codes computed above are appended to the lookup keys as well, so
    // they are reused rather than rebuilt.
    if (!cat_codes.empty()) {
      bin_columns_exact(ev.lookup_keys, n_eval_rows, cat_codes, model.categorical_interaction_edges);
    }
  }

  ev.eval_y = std::move(eval_y);
  ev.n_eval_rows = n_eval_rows;
  // eval_x was taken by value, so when it is not kept it is released on return instead of being
  // held by the set.
  if (keeps_raw_rows(model, init_score_given)) ev.eval_x = std::move(eval_x);
  return ev;
}

}  // namespace vellox
