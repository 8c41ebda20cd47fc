// Class-wise row kernels of task "multiclass": tree i adds to class
// (i / trees_per_class) mod n_classes. Without probability averaging a row
// starts from its init scores, the class base scores or zeros; with it the
// per-class sums are averaged and turned into log-probabilities.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/predict/predict_context.h"

namespace vellox {

// In place: p[c] = ln(max(p[c] / sum, 1e-15)) for a finite positive sum (taken
// in index order), else -ln(K) everywhere.
void normalise_log_probabilities(std::span<double> p);

std::vector<double> predict_row_classwise(const PredictContext& c, uint64_t r);
std::vector<double> predict_row_truncated_classwise(const PredictContext& c, uint64_t r);
std::vector<double> predict_row_pruned_classwise(const PredictContext& c, uint64_t r);
std::vector<double> predict_row_masked_classwise(const PredictContext& c, uint64_t r);

// Row loops: n_rows x n_classes values, row-major (the classes of row 0, then
// those of row 1, ...).
std::vector<double> predict_row_classwise_par_loop(const PredictContext& c);
std::vector<double> predict_row_truncated_classwise_par_loop(const PredictContext& c);
std::vector<double> predict_row_pruned_classwise_par_loop(const PredictContext& c);
std::vector<double> predict_row_masked_classwise_par_loop(const PredictContext& c);

}  // namespace vellox
