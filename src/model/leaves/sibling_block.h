// Sibling-block correction of a multi-tree round: the trees of one round
// were grown side by side on the same gradients, so their sum overshoots or
// undershoots. After the round, one weight per tree is fitted by a ridge
// (toward 1) Newton step of the loss at the round-start margins, and each
// tree is rescaled by its shrunk, clamped weight.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/fit/eval_set.h"
#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

struct OutOfBagState;

// Round-start copies the correction starts from.
struct SiblingBlockSnapshot {
  std::vector<double> train_margins;  // m0
  std::vector<double> eval_margins;   // e0, with an evaluation set
  uint64_t first_tree = 0;            // index of the round's first tree
  bool keeps_masks = false;           // with the out-of-bag state
  // One entry per new tree while `keeps_masks`: its in-bag rows (bit q of
  // word q / 64), absent when the tree has none.
  std::vector<std::optional<std::vector<uint64_t>>> in_bag;
};

// Whether a round takes the snapshot: `sibling_block_correction` > 0,
// `dart_rate` <= 0, at least two configured trees a round and task "binary",
// or "regression" with `huber_delta` <= 0.
bool sibling_block_applies(const VelloxModel& m, uint64_t configured_trees);

// The in-bag mask of a row list over n_rows rows.
std::vector<uint64_t> in_bag_mask(std::span<const uint32_t> rows, uint64_t n_rows);

// The tree multipliers v_j from the J columns o (column j at j * n, its n
// row contributions), the labels and the round-start margins m0: the ridge
// normal equations of the task's loss (squared error for "regression",
// class-weighted log loss for "binary"), solved by Gaussian elimination with
// partial pivoting, then v = s (clamp(x, 0, 2.5) - 1) + 1 with
// s = clamp(`sibling_block_correction`, 0, 1). None when the solve fails or
// every |v_j - 1| <= 1e-4 (nothing to change).
std::optional<std::vector<double>> sibling_block_weights(const VelloxModel& m,
                                                         std::span<const double> columns,
                                                         uint64_t n_trees,
                                                         std::span<const double> y,
                                                         std::span<const double> m0);

// After the round's last tree (and the rescale of dropped trees): with
// J >= 2 new trees and a snapshot that fits, rescales tree j by v_j and
// rebuilds the training margins (m0 + sum v_j o_j), the evaluation margins
// and the out-of-bag sums to match. True when the trees were rescaled (the
// caller's running sums over node values are then stale).
bool apply_sibling_block_correction(VelloxModel& m, const BinnedData& bins,
                                    std::span<const double> y, const SiblingBlockSnapshot& snap,
                                    std::span<double> train_margins, const EvalSet* eval,
                                    std::span<double> eval_margins, OutOfBagState* out_of_bag);

}  // namespace vellox
