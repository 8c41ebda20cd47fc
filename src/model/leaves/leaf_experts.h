// Leaf experts: a leaf's constant output replaced by a small linear model
// over up to four numeric features, fitted by ridge regression on the leaf's
// fit rows and admitted only when it beats the constant leaf on held-out
// calibration rows by a margin that accounts for chance (a standard-error
// term, a penalty per term and search space, and the best gain of fits on
// rotated, link-free rows). Admitted experts are stored as ramp terms:
// `ramp_k` = K slots per node, an admitted leaf's first m slots holding
// (feature, slope), every other slot (NO_FEATURE, 0).
//
// Gradients, hessians, margins and labels are one f64 per training row; row
// lists hold training-row indices. Sums run in row-list order and the only
// randomness is SplitMix64 of `seed`, the leaf and the trial, so experts do
// not depend on the thread count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "model/model_record.h"
#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

// K = `expert_max_terms` clamped to [1, 4].
uint64_t expert_term_count(const VelloxModel& m);

// clamp(-sum g_i d_i / (sum h_i d_i^2 + 1e-6), 0, cap) over the entries of
// `direction` (grad and hess hold at least as many); 0 when that denominator
// is not above 1e-12 or the ratio is NaN.
double bounded_newton_step(std::span<const double> grad, std::span<const double> hess,
                           std::span<const double> direction, double cap);

// A robust total: 0 for no values, the plain sum below 20 values, else n
// times the mean of the sorted values at positions k .. n - k - 1,
// k = floor(n / 10).
double trimmed_mean(std::span<const double> values);

// Admission of an expert from its calibration gains (constant-leaf loss
// minus expert loss per row): at least 55 % of the gains positive and their
// trimmed_mean above `threshold` (a NaN on either side rejects).
bool expert_admitted(std::span<const double> gains, double threshold);

// Whether a tree of a round of `round_trees` trees gets calibration rows:
// experts admissible (`admissible`), the tree grown sequentially, no bagging
// temperature and the round's rows not chosen by GOSS.
bool calibration_split_applies(const VelloxModel& m, bool admissible, uint64_t round_trees);

// Fits and admits the experts of `tree`'s leaves (see above). `margins` are
// the training margins without the new tree. Does nothing when experts are
// not admissible or there are no fit rows; leaves a tree without an admitted
// leaf untouched. `excluded` is a column no expert may use: the loop's
// self-score column, whose bins are the training margins and which new rows
// do not have, so a term on it would predict what training never saw.
// `leaf_cache` (empty, or the grower's leaf per training row with NO_FEATURE
// for rows it did not place) spares the walk of the rows it knows.
void fit_leaf_experts(const VelloxModel& m, DecisionTree& tree, const BinnedData& bins,
                      std::span<const double> grad, std::span<const double> hess,
                      std::span<const double> margins, std::span<const double> labels,
                      std::span<const uint32_t> fit_rows, std::span<const uint32_t> cal_rows,
                      std::optional<uint64_t> excluded = std::nullopt,
                      std::span<const uint32_t> leaf_cache = {});

}  // namespace vellox
