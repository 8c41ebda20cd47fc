// Out-of-bag state of ordered boosting with row subsampling: per row the
// sum, square sum and count of the weighted outputs of the trees that did
// not sample it. Its mean gives each row a margin from trees that never saw
// it; the gradients are taken at a blend of that margin and the training
// margin, trusting it more as counts grow, its spread shrinks and the run
// advances. Its loss also drives the adaptive leaf factor.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

// Whether the state exists: `ordered_boost` on and `subsample_rate` < 1.
bool uses_out_of_bag_state(const VelloxModel& m);

struct OutOfBagState {
  std::vector<double> sum, square_sum;
  std::vector<uint32_t> count;
  std::vector<double> blended;     // the margins handed to the objective
  double leaf_factor = 1.0;        // never below 0.25
  double best_loss = std::numeric_limits<double>::infinity();
  uint64_t stall = 0;

  OutOfBagState(uint64_t n_rows, double base_score);

  // Blended margins of round r with T_e trees in the ensemble (c = cos(pi r
  // / n_rounds)): tau from the upper median of |T_e * mean - base| over rows
  // with count > 1; each row with count > 0 blends (base + T_e * mean) with
  // weight b = (1 - c) * 0.5 * sigmoid((count - 3) / 2) / (var / tau + 1).
  void blend(uint64_t round, uint64_t n_rounds, uint64_t ensemble_trees, double base_score,
             std::span<const double> train_margins);

  // Every row outside `sampled` (the tree's sampled rows) adds
  // v = w * the tree's output to its sum, v^2 to its square sum, 1 to its
  // count.
  void add_tree(const DecisionTree& t, const BinnedData& bins, std::span<const uint32_t> sampled,
                double w);
  // The same with the in-bag rows given as a mask (bit q of word q / 64).
  void add_tree_masked(const DecisionTree& t, const BinnedData& bins,
                       std::span<const uint64_t> in_bag, double w);

  // After a round's validation step, with `trees` in the ensemble: with at
  // least 5 trees and more than 99 rows, the out-of-bag loss over rows with
  // count > 1 (log loss for "binary" and "rank", squared error otherwise);
  // with at least 20 such rows a loss not below 0.999 * best for 3 checks in
  // a row cuts the factor by 0.7, down to 0.25.
  void update_leaf_factor(const VelloxModel& m, std::span<const double> y, uint64_t trees);
};

}  // namespace vellox
