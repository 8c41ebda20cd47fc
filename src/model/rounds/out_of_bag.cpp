/*
 * Keeps, for each training row, running statistics of the outputs of trees that did not sample
 * that row. add_tree and add_tree_masked feed these statistics. blend turns them into margins that
 * lean towards the out-of-bag estimate as the run advances. update_leaf_factor scores the same
 * estimate against the labels and shrinks the leaf factor when that loss stalls.
 */
#include "model/rounds/out_of_bag.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "model/task_kind.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

bool uses_out_of_bag_state(const VelloxModel& m) {
  return m.ordered_boost && m.subsample_rate < 1.0;
}

OutOfBagState::OutOfBagState(uint64_t n_rows, double base_score)
    : sum(n_rows, 0.0), square_sum(n_rows, 0.0), count(n_rows, 0), blended(n_rows, base_score) {}

void OutOfBagState::blend(uint64_t round, uint64_t n_rounds, uint64_t ensemble_trees,
                          double base_score, std::span<const double> train_margins) {
  const size_t n = sum.size();
  const double te = static_cast<double>(ensemble_trees);
  std::vector<double> spread;
  // Each sum holds weighted per-tree outputs, so the mean times the tree count estimates the
  // ensemble's contribution to the margin. Only rows with at least two counts give a spread.
  for (size_t i = 0; i < n; ++i) {
    if (count[i] > 1) spread.push_back(std::fabs(te * (sum[i] / count[i]) - base_score));
  }
  double tau = 0.25;
  if (!spread.empty()) {
    // The value at position floor(len / 2) in ascending order (a selection;
    // NaN spreads are not expected, counts and sums being finite).
    const auto mid = spread.begin() + static_cast<std::ptrdiff_t>(spread.size() / 2);
    std::nth_element(spread.begin(), mid, spread.end());
    double med = *mid;
    // The median is floored at 1e-6. For example, a median of 0.4 gives tau = 0.2^2 = 0.04;
    // without any spread, tau stays 0.25.
    if (!(med > 1e-6)) med = 1e-6;
    tau = (0.5 * med) * (0.5 * med);
  }
  // c runs from 1 at round 0 down to -1 at the last round, so 1 - c grows from 0. Round 0
  // therefore uses the training margins unchanged.
  const double c = std::cos(std::numbers::pi * static_cast<double>(round) /
                            static_cast<double>(n_rounds));
  for (size_t i = 0; i < n; ++i) {
    // A row that no tree has left out has no estimate of its own and keeps its training margin.
    if (count[i] == 0) {
      blended[i] = train_margins[i];
      continue;
    }
    const double cnt = static_cast<double>(count[i]);
    const double mean = sum[i] / cnt;
    const double var = std::fmax(square_sum[i] / cnt - mean * mean, 0.0);
    // This is a sigmoid of (count - 3) / 2: three counts give 0.5, and more counts raise the value
    // towards 1. A high variance relative to tau lowers b further.
    const double confidence = 1.0 / (std::exp(-(cnt - 3.0) * 0.5) + 1.0);
    const double b = (1.0 - c) * 0.5 * confidence / (var / tau + 1.0);
    blended[i] = (base_score + te * mean) * b + (1.0 - b) * train_margins[i];
  }
}

void OutOfBagState::add_tree(const DecisionTree& t, const BinnedData& bins,
                             std::span<const uint32_t> sampled, double w) {
  const size_t n = sum.size();
  // Bit q of word q / 64 marks row q as in bag. Bootstrap duplicates set the same bit again, and
  // every sampled index must be below n.
  std::vector<uint64_t> in_bag((n + 63) / 64, 0);
  for (const uint32_t q : sampled) in_bag[q / 64] |= uint64_t{1} << (q % 64);
  add_tree_masked(t, bins, in_bag, w);
}

void OutOfBagState::add_tree_masked(const DecisionTree& t, const BinnedData& bins,
                                    std::span<const uint64_t> in_bag, double w) {
  const size_t n = sum.size();
  // The mask must cover every row, or reading it would run past its end.
  if (in_bag.size() < (n + 63) / 64) throw InternalError("out-of-bag update: in-bag mask too short");
  parallel_chunks(n, size_t{1} << 14, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      // Rows in the bag are skipped. Each row is written only by its own chunk, so the parallel
      // updates do not overlap.
      if (in_bag[i / 64] >> (i % 64) & 1u) continue;
      const double v = w * predict_value_binned(t, bins, i);
      sum[i] += v;
      square_sum[i] += v * v;
      ++count[i];
    }
  });
}

void OutOfBagState::update_leaf_factor(const VelloxModel& m, std::span<const double> y,
                                       uint64_t trees) {
  const size_t n = sum.size();
  // The loss is skipped with 99 rows or fewer, or fewer than 5 trees, where too few rows have
  // out-of-bag counts.
  if (n <= 99 || trees < 5) return;
  const TaskKind task = parse_task(m.task);
  const bool log_loss = task == TaskKind::Binary || task == TaskKind::Rank;
  const double te = static_cast<double>(trees);
  double loss = 0.0;
  uint64_t rows = 0;
  for (size_t i = 0; i < n; ++i) {
    if (count[i] <= 1) continue;
    const double p = m.base_score + te * sum[i] / count[i];
    if (log_loss) {
      // The probability is kept away from 0 and 1 so both logarithms stay finite.
      const double q = std::clamp(1.0 / (std::exp(-p) + 1.0), 1e-15, 0.999999999999999);
      loss += -(y[i] * std::log(q) + (1.0 - y[i]) * std::log(1.0 - q));
    } else {
      loss += (p - y[i]) * (p - y[i]);
    }
    ++rows;
  }
  if (rows < 20) return;
  const double mean_loss = loss / static_cast<double>(rows);
  // Only a gain of more than 0.1% counts as progress and resets the stall count.
  if (mean_loss < 0.999 * best_loss) {
    best_loss = mean_loss;
    stall = 0;
    return;
  }
  ++stall;
  // Three stalled checks multiply the factor by 0.7: 1 becomes 0.7, then 0.49, then 0.343, then
  // 0.25 (0.2401 raised to the floor). At 0.25 no further cut happens.
  if (stall >= 3 && leaf_factor > 0.25) {
    stall = 0;
    leaf_factor = std::fmax(0.7 * leaf_factor, 0.25);
  }
}

}  // namespace vellox
