// Honest split evaluation of one node: each candidate feature's best split is
// found on the node's split rows, scored again on its estimation rows (rows
// the search never saw), and the two scores are combined; the node's best
// candidate is the feature with the highest combined score.
#pragma once

#include <cstdint>
#include <span>

#include "tree/bins/binned_data.h"
#include "tree/split/split_rules.h"
#include "tree/split/histogram.h"
#include "tree/split/split_candidate.h"

namespace vellox {

// Combined score of a split: a = max(split-row score, 0), e = max(estimation
// score, 0) (0 when not finite; NaN counts as 0 in both). Mode 1: sqrt(a * e),
// 2: min(a, e), 3: (a + e) * 0.5, any other: a.
double combine_honest_scores(uint8_t mode, double split_score, double estimation_score);

// The penalised gain of the given split on the given rows with sums (G, H);
// -infinity when it cannot be scored (fewer than 2 rows, a side below
// min_child_hess).
double eval_fixed_split(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                        std::span<const uint32_t> rows, uint64_t feature, double G, double H, double lambda,
                        double gamma, double min_child_hess, double gain_penalty, uint16_t threshold_bin,
                        bool missing_goes_left, bool is_cat, std::span<const uint64_t> cat_mask);

// Read-only inputs of one node's evaluation, shared by all its features.
struct HonestNodeInputs {
  const BinnedData* data = nullptr;
  std::span<const double> g, h;
  std::span<const uint32_t> split_rows;
  GradHessSum split_sums;
  std::span<const uint32_t> estimation_rows;
  GradHessSum estimation_sums;
  const SplitRules* rules = nullptr;  // the tree's; L1 and leaf variance shrink are not read
  double mcw = 1e-10;  // rules->min_child_weight, already floored
  uint64_t node_seed = 0;  // tree seed + depth
  uint8_t combine_mode = 0;
  // Histogram form only: the node's split-row histogram and, per feature
  // index, its slice position (u32::MAX = no slice).
  const NodeHistogram* histogram = nullptr;
  std::span<const uint32_t> slice_of;
};

// One feature from the node's histogram: the scan's candidate with the
// combined score as its gain; an empty candidate (gain -infinity) when the
// feature has no slice or the scan finds no positive gain.
SplitCandidate refine_level_split(const HonestNodeInputs& in, uint64_t feature);

// One feature from the node's split rows; a scan without a positive gain
// keeps its own gain. The scratch slices hold the feature's bin count.
SplitCandidate honest_rows_split(const HonestNodeInputs& in, uint64_t feature, std::span<double> grad_scratch,
                                 std::span<double> hess_scratch);

// The node's best candidate over `features` (strictly greater wins, so ties
// keep the earlier feature), from the histogram when in.histogram is set,
// else from the rows. Large nodes run their features on the worker pool.
SplitCandidate honest_best_split(const HonestNodeInputs& in, std::span<const uint64_t> features,
                                 std::span<double> grad_scratch, std::span<double> hess_scratch);

}  // namespace vellox
