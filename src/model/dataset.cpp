/*
 * Validates DatasetArgs in a fixed order and builds a DatasetPayload. The training columns are
 * binned with a bin count capped by the row count, and an optional evaluation set is binned with
 * the training edges and categorical flags. The argument arrays are moved into the payload. Any
 * failed check throws before anything is returned.
 */
#include "model/dataset.h"

#include <algorithm>
#include <string>
#include <utility>

#include "tree/bins/bin_rows.h"
#include "tree/bins/binning.h"
#include "util/errors.h"
#include "util/numeric.h"

namespace vellox {

// Few rows lower the bin count but never below 32: num_bins 256 with 400 rows gives min(256,
// max(100, 32)) = 100, with 40 rows it gives 32, and with 4000 rows it stays 256.
uint64_t dataset_bin_count(uint64_t num_bins, uint64_t n_rows) {
  return std::min(num_bins, std::max<uint64_t>(n_rows / 4, 32));
}

DatasetPayload build_dataset(DatasetArgs args) {
  const uint64_t n_rows = args.n_rows;
  const uint64_t n_cols = args.n_cols;
  // A wrong product size is an internal error and is checked before the user-facing checks.
  if (args.x.size() != n_rows * n_cols) {
    throw InternalError("dataset: x does not hold n_rows * n_cols values");
  }
  const double split_pessimism = max_nan_to_bound(args.split_pessimism, 0.0);

  if (args.y.size() != n_rows) {
    throw ValueError("y length (" + std::to_string(args.y.size()) + ") must equal X rows (" +
                     std::to_string(n_rows) + ")");
  }
  // The same refusals as fit's: no rows train no model.
  if (n_rows == 0) throw ValueError("x must have at least one row");
  if (!args.cat_features.empty() && args.cat_features.size() != n_cols) {
    throw ValueError("cat_features length (" + std::to_string(args.cat_features.size()) +
                     ") must equal X width (" + std::to_string(n_cols) + ")");
  }
  // Without declared flags every column is numeric.
  std::vector<bool> cat_features =
      args.cat_features.empty() ? std::vector<bool>(n_cols, false) : std::move(args.cat_features);

  BinnedData binned = binned_data_from_columns(args.x, n_rows, n_cols,
                                               dataset_bin_count(args.num_bins, n_rows),
                                               cat_features, args.max_cat_bins);
  binned.split_pessimism = split_pessimism;

  std::optional<EvalSet> eval_set;
  // One of eval_x and eval_y without the other fails before any type or shape check of either.
  if (args.eval_x_given != args.eval_y_given) {
    throw ValueError("eval_x and eval_y must be provided together");
  }
  if (args.eval_x_given) {
    if (args.eval_type_error) throw TypeError(*args.eval_type_error);
    const uint64_t n_eval = args.eval_n_rows;
    if (args.eval_n_cols != n_cols) {
      throw ValueError("eval_x width (" + std::to_string(args.eval_n_cols) + ") must equal X width (" +
                       std::to_string(n_cols) + ")");
    }
    if (args.eval_y.size() != n_eval) {
      throw ValueError("eval_y length (" + std::to_string(args.eval_y.size()) +
                       ") must equal eval_x rows (" + std::to_string(n_eval) + ")");
    }
    if (n_eval == 0) throw ValueError("eval_x must have at least one row");
    if (args.eval_x.size() != n_eval * n_cols) {
      throw InternalError("dataset: eval_x does not hold eval rows * n_cols values");
    }
    EvalSet ev;
    // Binned with the training edges and categorical flags, so a given bin index covers the same
    // range in both sets.
    ev.bins = bin_columns_parallel(args.eval_x, n_eval, n_cols, binned.bin_edges, binned.is_categorical);
    ev.lookup_keys = cat_lookup_keys(args.eval_x, n_eval, n_cols, cat_features, binned.is_categorical,
                                     binned.bin_edges);
    ev.eval_y = std::move(args.eval_y);
    ev.eval_x = std::move(args.eval_x);
    ev.n_eval_rows = n_eval;
    eval_set = std::move(ev);
  }

  DatasetPayload p;
  p.x = std::move(args.x);
  p.y = std::move(args.y);
  p.binned = std::move(binned);
  p.cat_features = std::move(cat_features);
  p.eval_set = std::move(eval_set);
  p.n_rows = n_rows;
  p.n_features_raw = n_cols;
  // Kept as given; the bin count actually used comes from dataset_bin_count and lives in binned.
  p.num_bins = args.num_bins;
  p.max_cat_bins = args.max_cat_bins;
  return p;
}

}  // namespace vellox
