// A training matrix binned once, with its labels, raw values and an optional
// evaluation set binned with the same edges, so that many model
// configurations can train on identical bins. Immutable once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/fit/eval_set.h"
#include "tree/bins/binned_data.h"

namespace vellox {

struct DatasetPayload {
  std::vector<double> x;           // row-major, n_rows x n_features_raw
  std::vector<double> y;           // n_rows labels
  BinnedData binned;
  std::vector<bool> cat_features;  // one flag per column
  std::optional<EvalSet> eval_set;
  uint64_t n_rows = 0;
  uint64_t n_features_raw = 0;
  uint64_t num_bins = 0;           // the argument as given, not the bin count used
  uint64_t max_cat_bins = 0;

  uint64_t n_features() const { return binned.n_features; }
  bool has_eval() const { return eval_set.has_value(); }
};

// The constructor's arguments after the Python layer has bound them, checked
// their Python types and copied the arrays (row-major).
struct DatasetArgs {
  std::vector<double> x;  // n_rows x n_cols, row-major
  uint64_t n_rows = 0;
  uint64_t n_cols = 0;
  std::vector<double> y;
  std::vector<bool> cat_features;  // empty: none declared
  uint64_t num_bins = 256;
  uint64_t max_cat_bins = 0;
  double split_pessimism = 0.0;    // as given; normalised here

  bool eval_x_given = false;  // an eval_x other than None was passed
  bool eval_y_given = false;
  // When both are given but either is not a float64 array of the right
  // dimension: the TypeError text, raised at its place in the check order.
  std::optional<std::string> eval_type_error;
  std::vector<double> eval_x;  // eval_n_rows x eval_n_cols, row-major
  uint64_t eval_n_rows = 0;
  uint64_t eval_n_cols = 0;
  std::vector<double> eval_y;
};

// Checks the arguments in the constructor's order and bins them (feature
// tasks on the current worker pool). Throws ValueError / TypeError with the
// constructor's texts; nothing is built when it throws.
DatasetPayload build_dataset(DatasetArgs args);

// Bin count the dataset bins with: min(num_bins, max(n_rows / 4, 32)).
uint64_t dataset_bin_count(uint64_t num_bins, uint64_t n_rows);

}  // namespace vellox
