// Column samplers of a tree: the feature mask (one byte per feature of the
// training bins, 1 = the grower may split on it) from `colsample_bytree`,
// the feature-view groups and the usage-weighted diversity draw, and the
// usage statistics behind that draw.
//
// Draw order is part of the seed contract: a pool or list of fewer than two
// entries is left as it is without a draw; longer ones take the generator's
// shuffle.
#pragma once

#include <cstdint>
#include <vector>

#include "model/model_record.h"
#include "util/rng.h"

namespace vellox {

// k = min(max(floor(rate * n), 1), n) for rate < 1 (NaN counts as below 1),
// n otherwise.
uint64_t sampled_column_count(double rate, uint64_t n);

// `colsample_bytree` >= 1 without `diversity_penalty`: every feature, no draw.
// With the penalty and one usage entry per feature: the k features with the
// largest Gumbel keys -ln(-ln u) - d * usage / max usage (one uniform u per
// feature in index order). Otherwise the first k of a shuffled 0 .. n - 1.
std::vector<uint8_t> sample_columns_diverse(const VelloxModel& m, Rng& rng, uint64_t n);

// With one `feature_view_groups` entry per feature and a largest group G > 0:
// the pool is the shared features (group 0) and the members of group
// g* = (t + r * max(`n_trees_per_round`, 1)) mod G + 1, both in index order;
// the whole pool when `colsample_bytree` >= 1, else the first k of the
// shuffled pool, plus one shared feature and one member drawn uniformly when
// the first k hold none of them. A view without shared features adds none.
// No members, or no usable groups: `sample_columns_diverse`.
std::vector<uint8_t> sample_columns_by_view(const VelloxModel& m, Rng& rng, uint64_t n,
                                            uint64_t round, uint64_t tree);

// With `diversity_penalty` > 0: n usage entries, each the decayed share of
// the ensemble's trees (tree j of N weighs (1 - d) d^(N - 1 - j), d =
// `diversity_decay`) that split on the feature. Nothing without the penalty.
void update_feature_usage_ema(VelloxModel& m, uint64_t n);

}  // namespace vellox
