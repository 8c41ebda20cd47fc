// Corrective block refit: after the single-output loop, the ensemble's trees
// are cut into B blocks of consecutive trees and one multiplier per block is
// fitted so that the starting margins plus the weighted block outputs fit the
// training labels better. An optional k-fold audit on the training rows and a
// check on the evaluation rows guard the change; an accepted fit replaces
// `dart_tree_weights` (entry t = the multiplier of tree t's block). Every
// abort leaves the model exactly as it was.
//
// Contributions are taken against the model prediction runs: tree t adds
// learning_rate * w_t * output (w_t its current `dart_tree_weights` entry, 1
// past the end). Training rows start at their initial margins (base_score
// without them) and walk the training bins, which hold the columns the trees
// were grown on (out-of-fold encodings included). Evaluation rows start where
// the loop's evaluation margins start (eval_init_score, else the vertical
// prior, else base_score) and walk their engineered raw rows, as prediction
// does.
//
// "regression" solves the ridge toward 1:
//   (A + rho I) u = sum_r C_r (t_r - sum_b C_r,b),  w = 1 + u,
//   A = sum_r C_r C_r^T, rho = d 1e-12 + d corrective_lambda, d = trace(A) / B;
// "binary" runs at most 12 Newton steps of the ridge logistic fit toward 1.
// Multipliers v_b = blend (clamp(w_b, -5, 5) - 1) + 1; a non-finite v aborts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/fit/eval_set.h"
#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

// Borrowed evaluation rows of a training job. eval_x is the raw matrix
// (row-major, n_eval_rows x n_cols); empty means the rows were released.
struct EvalRows {
  std::span<const double> eval_x;
  std::span<const double> eval_y;
  uint64_t n_eval_rows = 0;
  std::optional<std::span<const double>> eval_init_score;
};

// The view of an evaluation set's raw part.
inline EvalRows eval_rows(const EvalSet& ev, std::optional<std::span<const double>> eval_init_score) {
  return EvalRows{ev.eval_x, ev.eval_y, ev.n_eval_rows, eval_init_score};
}

// Blocks of T trees in B blocks: block k holds trees
// [floor(k T / B), min(max(floor((k + 1) T / B), start + 1), T)).
// Returns the block of every tree.
std::vector<uint64_t> corrective_tree_blocks(uint64_t n_trees, uint64_t n_blocks);

// Audit fold of row i: SplitMix64((seed XOR salt) + golden gamma + i) mod K,
// salt by task ("regression" or "binary").
uint64_t corrective_audit_fold(uint64_t seed, bool binary, uint64_t row, uint64_t folds);

// Fold count of the audit fraction a (clamped to [0, 0.5], NaN 0): round(1/a)
// clamped to [2, 10]; 0 when a is 0 (no audit).
uint64_t corrective_audit_folds(double fraction);

void corrective_block_refit(VelloxModel& model, const BinnedData& bins, std::span<const double> x,
                            uint64_t n_rows, uint64_t n_cols, std::span<const double> y,
                            std::optional<std::span<const double>> initial_margins,
                            std::optional<EvalRows> eval);

}  // namespace vellox
