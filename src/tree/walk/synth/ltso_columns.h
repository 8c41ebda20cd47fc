// Column statistics shared by the stages of the synthesised-feature search.
// Every routine reads the rows below the shorter of its inputs and skips rows
// where an input is not finite; sums run in row order.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace vellox {

// Non-finite values become 0, the rest are clipped to the values at ranks
// floor((n-1)*0.001) and floor((n-1)*0.999) of the n finite values (n >= 2).
std::vector<double> winsorize_column(std::span<const double> values);

// Best single threshold for splitting y by x: the midpoint of the split of
// greatest S^2/k + (T-S)^2/(n-k) with at least 16 pairs a side; nothing below
// 32 pairs or without a split of positive value. Earliest split wins ties.
std::optional<double> score_candidate_column(std::span<const double> x, std::span<const double> y);

// Pearson correlation with both variances floored at 1e-12; 0 below 2 rows
// or when the floored spread is below 1e-12.
double finite_correlation(std::span<const double> x, std::span<const double> y);

struct StumpScore {
  double train_score = 0.0;  // squared-error reduction on the training pairs, per unit of R
  double eval_gain = 0.0;    // (A - B) / A on the held-out pairs
};

// The training half of score_feature_pair: the split and its side means.
struct Stump {
  double threshold = 0.0;
  double left_mean = 0.0;
  double right_mean = 0.0;
  double train_score = 0.0;
};
std::optional<Stump> fit_stump(std::span<const double> train_x, std::span<const double> train_y);

// The held-out half: (A - B) / A, nothing below 2 rows or for A <= 1e-12.
std::optional<double> stump_eval_gain(const Stump& stump, std::span<const double> eval_x,
                                      std::span<const double> eval_y);

// One-split regression stump fitted on (train_x, train_y), each side holding
// at least min(max(n/20, 8), 64) pairs, scored on (eval_x, eval_y); a
// held-out row whose x is not finite is predicted as 0.
std::optional<StumpScore> score_feature_pair(std::span<const double> train_x,
                                             std::span<const double> train_y,
                                             std::span<const double> eval_x,
                                             std::span<const double> eval_y);

// Population variance of the finite entries (0 below 2 of them) and their count.
struct FiniteSpread {
  double variance = 0.0;
  size_t count = 0;
};
FiniteSpread finite_spread(std::span<const double> values);

// Middle value (mean of the two middle values for an even count) of the
// finite entries; nothing below 2 of them.
std::optional<double> finite_median(std::span<const double> values);

}  // namespace vellox
