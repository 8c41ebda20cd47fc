// Gradient-based one-side sampling of a single-tree round: the rows with the
// largest scores are kept, a random share of the rest stands in for all of
// them with a larger weight.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "util/rng.h"

namespace vellox {

// GOSS replaces the plain row sampler of a round of `round_trees` trees when
// the round grows one tree, both rates are > 0, `bagging_temperature` <= 0
// and `honest` is off.
bool goss_applies(const VelloxModel& m, uint64_t round_trees);

// The tree's rows: the top share a of rows by score (|g| for `goss_mode`
// "classic", else g^2 / (max(lambda_reg, 1e-6) + h)), highest first, equal
// scores in increasing row index, NaN scores after every number; then
// min(floor(b * n), n - k_top) of the rest chosen by a partial shuffle with
// `rng`, in shuffle order. The chosen rows' g and h are multiplied by
// (1 - a) / b in place (unless that is 1). a is `goss_top_rate`, annealed
// by `goss_anneal` over the rounds, clamped to [0.01, 0.99]; b is
// `goss_other_rate` clamped to [0, 0.99].
std::vector<uint32_t> goss_rows(const VelloxModel& m, std::span<double> grad,
                                std::span<double> hess, uint64_t round, uint64_t n_rounds,
                                Rng& rng);

}  // namespace vellox
