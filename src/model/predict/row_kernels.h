// Single-output row kernels ("regression", "binary", "poisson", "rank") and
// their row loops. A kernel computes one row's output: its start value plus
// every walked tree's output times (tree weight x tree factor), in tree order.
#pragma once

#include <cstdint>
#include <vector>

#include "model/predict/predict_context.h"

namespace vellox {

// predict: all trees, every walk but the pruned one, tree weights, category
// offsets ("binary") and the capped Poisson mean ("poisson", poisson_mean.h).
double predict_row(const PredictContext& c, uint64_t r);
// predict_truncated: the first n_trees_used trees; no soft or plain raw walk,
// no category offsets.
double predict_row_truncated(const PredictContext& c, uint64_t r);
// predict_checkpoints: the value after each checkpoint's tree count, in the
// checkpoints' order.
std::vector<double> predict_row_checkpoints(const PredictContext& c, uint64_t r);
// predict_pruned: pruned walks, no weights, offsets or exponential.
double predict_row_pruned(const PredictContext& c, uint64_t r);
// predict_with_tree_mask: trees whose mask entry is 0 are skipped; no weights,
// offsets or exponential.
double predict_row_masked(const PredictContext& c, uint64_t r);

// Row loops on the current worker pool: slot r holds kernel(r). Rows are
// processed in fixed blocks, so results never depend on the thread count.
std::vector<double> predict_row_par_loop(const PredictContext& c);
std::vector<double> predict_row_truncated_par_loop(const PredictContext& c);
// Checkpoint-major: the value of checkpoint j for row r at j * n_rows + r.
std::vector<double> predict_row_checkpoints_par_loop(const PredictContext& c);
std::vector<double> predict_row_pruned_par_loop(const PredictContext& c);
std::vector<double> predict_row_masked_par_loop(const PredictContext& c);

}  // namespace vellox
