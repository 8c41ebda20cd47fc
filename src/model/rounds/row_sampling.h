// Plain row samplers: the rows of one tree (`sample_rows`) and the row sets
// of every tree of a round (`sample_round_rows`, also used by the multiclass
// loop). Row lists hold u32 training-row indices; a bootstrap list may hold
// a row more than once.
#pragma once

#include <cstdint>
#include <vector>

#include "model/model_record.h"
#include "util/rng.h"

namespace vellox {

// k = floor(rate * n) rows (a negative or NaN product gives 0). Without
// replacement and k >= n: 0, 1, ..., n - 1 without a draw. Without
// replacement and k < n: the first k entries of 0 .. n - 1 after a partial
// shuffle (for i < k, swap i with a uniform position in [i, n)). With
// replacement: min(k, n) uniform draws in [0, n), in draw order.
std::vector<uint32_t> sample_rows(double rate, bool with_replacement, Rng& rng, uint64_t n);

// Whether `sample_rows` of the model's options keeps every row in order
// without drawing (the loop then reuses its all-rows list).
bool samples_every_row(const VelloxModel& m);

// T < 2: one list from `sample_rows`. Antithetic sets (`antithetic_subtrees`,
// no bootstrap, 0 < `subsample_rate` < 1): one shuffled permutation; tree j
// takes k consecutive positions starting at floor(j * n / T), wrapping. Else
// T independent `sample_rows` lists in tree order.
std::vector<std::vector<uint32_t>> sample_round_rows(const VelloxModel& m, Rng& rng, uint64_t n,
                                                     uint64_t trees);

}  // namespace vellox
