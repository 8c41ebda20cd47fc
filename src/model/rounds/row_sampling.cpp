/*
 * Builds index lists of training rows, either for one tree or for every tree of a round. Rows are
 * drawn through the caller's Rng, so the number and order of draws decide the result for a given
 * seed. Indices are stored as u32, so n is expected to fit in that range.
 */
#include "model/rounds/row_sampling.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <utility>

#include "util/numeric.h"

namespace vellox {

std::vector<uint32_t> sample_rows(double rate, bool with_replacement, Rng& rng, uint64_t n) {
  uint64_t k = saturating_cast<uint64_t>(std::floor(rate * static_cast<double>(n)));
  // This returns without touching rng, so a full sample leaves the generator's stream where it
  // was.
  if (k >= n && !with_replacement) {
    std::vector<uint32_t> all(n);
    std::iota(all.begin(), all.end(), 0u);
    return all;
  }
  // The count is capped at n, so a rate above 1 with replacement still draws at most n rows.
  if (with_replacement) {
    k = std::min(k, n);
    std::vector<uint32_t> out(k);
    for (uint32_t& q : out) q = static_cast<uint32_t>(rng.uniform_below(n));
    return out;
  }
  std::vector<uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  // A partial Fisher-Yates shuffle: after k swaps the first k entries are a uniform draw of
  // distinct rows.
  for (uint64_t i = 0; i < k; ++i) {
    const uint64_t j = i + rng.uniform_below(n - i);
    std::swap(rows[i], rows[j]);
  }
  rows.resize(k);
  return rows;
}

bool samples_every_row(const VelloxModel& m) {
  // floor(rate * n) >= n for every n exactly when rate >= 1.
  return !m.use_bootstrap && m.subsample_rate >= 1.0;
}

std::vector<std::vector<uint32_t>> sample_round_rows(const VelloxModel& m, Rng& rng, uint64_t n,
                                                     uint64_t trees) {
  std::vector<std::vector<uint32_t>> out;
  // A tree count of 0 also yields one list.
  if (trees < 2) {
    out.push_back(sample_rows(m.subsample_rate, m.use_bootstrap, rng, n));
    return out;
  }
  const double rate = m.subsample_rate;
  if (m.antithetic_subtrees && !m.use_bootstrap && rate > 0.0 && rate < 1.0) {
    // k is at least 1 and, for n >= 2, at most n - 1, so no tree receives every row. For example,
    // n = 10, T = 3 and rate 0.5 give k = 5 with starts 0, 3 and 6. Tree 2 takes positions 6, 7,
    // 8, 9 and 0.
    const uint64_t k = std::min(
        std::max<uint64_t>(saturating_cast<uint64_t>(std::floor(rate * static_cast<double>(n))), 1),
        std::max<uint64_t>(n - (n > 0 ? 1 : 0), 1));
    std::vector<uint32_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0u);
    // A one-entry list is left as it is: no draw.
    if (n >= 2) rng.shuffle(std::span<uint32_t>(perm));
    out.resize(trees);
    // With no rows, each of the T lists stays empty.
    if (n == 0) return out;
    for (uint64_t j = 0; j < trees; ++j) {
      // floor(j * n / T) in 128 bits: j * n may not fit in 64.
      const uint64_t start = static_cast<uint64_t>(
          static_cast<unsigned __int128>(j) * n / trees);
      std::vector<uint32_t>& rows = out[j];
      rows.resize(k);
      for (uint64_t i = 0; i < k; ++i) rows[i] = perm[(start + i) % n];
    }
    return out;
  }
  out.reserve(trees);
  for (uint64_t j = 0; j < trees; ++j) out.push_back(sample_rows(rate, m.use_bootstrap, rng, n));
  return out;
}

}  // namespace vellox
