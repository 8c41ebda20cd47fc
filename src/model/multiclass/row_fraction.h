// A row sample of a given fraction, with or without replacement, for the
// buckets of ordered multi-output boosting.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/rng.h"

namespace vellox {

// m = max(trunc(fraction * n), 1) capped at n (negative and NaN fractions
// give 1). Without replacement: all rows in order when m >= n (no draw),
// else a partial Fisher-Yates shuffle (position i swapped with a uniform j
// in [i, n)) and its first m entries. With replacement: m uniform draws
// from [0, n). No rows: empty, nothing drawn.
std::vector<uint32_t> sample_rows_fraction(bool with_replacement, Rng& rng,
                                           std::span<const uint32_t> rows, double fraction);

}  // namespace vellox
