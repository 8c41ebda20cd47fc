/*
 * Draws a fraction of a row list, either by uniform picks with replacement or by a partial
 * Fisher-Yates shuffle without it.
 */
#include "model/multiclass/row_fraction.h"

#include <algorithm>
#include <utility>

#include "util/numeric.h"

namespace vellox {

std::vector<uint32_t> sample_rows_fraction(bool with_replacement, Rng& rng,
                                           std::span<const uint32_t> rows, double fraction) {
  const uint64_t n = rows.size();
  if (n == 0) return {};
  // Example: 10 rows with fraction 0.25 gives trunc(2.5) = 2; fraction 0.01 gives 0, raised to 1;
  // fraction 3 gives 30, capped at 10.
  const uint64_t m = std::min<uint64_t>(
      std::max<uint64_t>(saturating_cast<uint64_t>(fraction * static_cast<double>(n)), 1), n);
  if (with_replacement) {
    std::vector<uint32_t> out(m);
    for (uint32_t& r : out) r = rows[rng.uniform_below(n)];
    return out;
  }
  std::vector<uint32_t> out(rows.begin(), rows.end());
  if (m >= n) return out;
  for (uint64_t i = 0; i < m; ++i) {
    const uint64_t j = i + rng.uniform_below(n - i);
    std::swap(out[i], out[j]);
  }
  out.resize(m);
  return out;
}

}  // namespace vellox
