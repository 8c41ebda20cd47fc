// A proof from the ensemble alone, without a row, that `predict` forms only
// finite margins (and so returns only finite values): a pass over the trees'
// node values, the tree multipliers and the start values, far cheaper than
// predicting.
//
// Why it holds: on a tree without lookup tables or leaf terms, every walk
// `predict` may take returns one node's value (hard routing), or a sum
// w_1 v_1 + ... + w_k v_k of node values with w_j >= 0 and sum w_j <= 1
// (children blended at an unknown category, soft routing, weight dropped
// below the soft walk's floor). Either lies between min(0, least value) and
// max(0, greatest value). A row's prediction is its start value plus, per
// tree, the output times the tree's multiplier (dart weight times the learning
// rate factor); bounding each term by its range bounds every row and, since
// each range holds 0, every class of a "multiclass" row (a class sums a subset
// of the trees). Rounding moves predict's sums from the exact sums by far less
// than 1e-6 of the magnitude bound (a relative error of a few unit roundoffs
// per tree, blend level and soft leaf), which the limit below leaves room for.
#pragma once

#include <optional>
#include <span>

#include "model/model_record.h"

namespace vellox {

// The largest magnitude the bound may reach: a factor 1e8 below the largest
// double, so no rounding of predict's sums can reach an infinity.
inline constexpr double kProvenMagnitude = 1e300;

// True when every margin `predict` forms for the trained `model` on any rows
// is finite, with `init_score` as the start values when given (per row, per row
// and class for "multiclass"); a "poisson" mean, capped, is then finite too.
// False means only that the bound could not show it: trees with lookup tables
// or leaf terms, a vertical prior or category offsets (row-dependent terms it
// does not bound), class-probability averaging, a non-finite value or
// multiplier, or a magnitude above kProvenMagnitude.
bool predictions_proven_finite(const VelloxModel& model,
                               std::optional<std::span<const double>> init_score);

}  // namespace vellox
