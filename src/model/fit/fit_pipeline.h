// The training job of `fit`: bins the raw training matrix, appends the
// interaction columns and the categorical encodings, builds the evaluation
// set, fixes the initial score and margins (with the vertical prior), runs the
// boosting loop and the corrective block refit and hands the training bins to
// the model. Runs on one worker of the
// call's pool with the interpreter lock released; its parallel steps fork
// onto the same pool.
#pragma once

#include <cstdint>
#include <span>

#include "model/fit/fit_inputs.h"
#include "model/model_record.h"

namespace vellox {

// Bin budget B of a fit and the bin count of its first binning (B' > B only
// with `supervised_bins`, whose merge then brings the features back to B).
struct BinBudget {
  uint64_t target = 0;   // B = min(num_bins, max(n_rows / 4, 32))
  uint64_t initial = 0;  // B'
};
BinBudget fit_bin_budget(uint64_t num_bins, bool supervised_bins, uint64_t n_rows);

// Trains *in.model in place. Failures inside are internal faults.
void run_fit_pipeline(FitInputs& in);

// The option or task that training cannot handle yet, or nullptr: a
// parameter its boosting loop cannot train away from its default, or a
// hidden setting (switched on only by a loaded file) whose machinery is
// missing. `fit` and `fit_binned` refuse it with NotImplementedError
// "{name} is not supported yet".
const char* first_unsupported_setting(const VelloxModel& m);

// The record a fit trains: the model's options and learned state without the
// ensemble and the training bins (which every fit replaces). Training into it
// and moving it back on success leaves a model untouched by a failed fit.
VelloxModel training_record(const VelloxModel& m);

// Worker count of a fit: clamp(work / 400,000, 1, available processors),
// work = rows * features * max(rounds, 1) * trees per round (* classes for
// "multiclass"), each product saturating.
uint64_t fit_worker_count(const VelloxModel& m, uint64_t n_rows, uint64_t n_features,
                          uint64_t n_rounds, uint64_t n_classes, uint64_t processors);

// 1 + the largest label as an unsigned integer (fraction dropped, negative
// and NaN labels count as 0; saturating), 1 without labels: the class count
// the init_score length of task "multiclass" is checked against.
uint64_t label_class_count(std::span<const double> y);

}  // namespace vellox
