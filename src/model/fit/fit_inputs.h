// What the Python methods `fit` and `fit_binned` hand to their training jobs.
// The evaluation data of `fit` and the bins of `fit_binned` are moved into the
// job; everything else is borrowed from the caller's frame for the length of
// the job. Absent optional inputs are std::nullopt (an empty list is a list).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/fit/eval_set.h"
#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

using OptionalValues = std::optional<std::span<const double>>;

struct FitInputs {
  std::optional<std::vector<double>> eval_x;  // row-major, n_eval_rows x n_cols
  std::vector<double> eval_y;
  uint64_t n_eval_rows = 0;
  VelloxModel* model = nullptr;               // trained in place
  uint64_t n_rows = 0;
  std::span<const double> x;                  // row-major, n_rows x n_cols
  uint64_t n_cols = 0;
  std::span<const double> y;
  uint64_t n_rounds = 0;
  OptionalValues init_score;
  OptionalValues sample_weight;
  OptionalValues eval_init_score;
};

struct BinnedFitInputs {
  BinnedData bins;                 // copy of the dataset's bins; ends in the model
  VelloxModel* model = nullptr;
  std::span<const double> y;       // n_rows labels
  uint64_t n_rows = 0;
  OptionalValues sample_weight;
  OptionalValues init_score;
  std::span<const double> x;       // the dataset's raw rows, row-major
  uint64_t n_cols = 0;             // the dataset's raw column count
  uint64_t n_rounds = 0;
  const EvalSet* eval = nullptr;   // the dataset's evaluation rows, when it has them
};

}  // namespace vellox
