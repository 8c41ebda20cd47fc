/*
 * Computes ordered target statistics for categorical keys. Each row's value comes only from rows
 * of its group that fall outside its own block in a shuffled order, and it is averaged over
 * several shuffles. Full-data per-key tables are built alongside for later lookups. Block bounds
 * come from ordered_ctr_block_bounds and groups from GroupStats. The shuffles draw on the caller's
 * Rng, so results depend on its state.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "model/encodings/ordered_ctr.h"
#include "model/encodings/tuple_keys.h"
#include "util/errors.h"

namespace vellox {

namespace {

constexpr uint64_t kMaxBlocks = 5;

}  // namespace

std::vector<uint64_t> ordered_ctr_block_bounds(uint64_t n_rows) {
  // Two to five blocks. With n_rows = 12 there are five blocks, and the bounds come to 0, 2, 4, 7,
  // 9, 12. With 0 or 1 rows there are two blocks, and some are empty.
  const uint64_t blocks = std::min<uint64_t>(std::max<uint64_t>(n_rows, 2), kMaxBlocks);
  std::vector<uint64_t> bounds(blocks + 1);
  for (uint64_t b = 0; b <= blocks; ++b) bounds[b] = b * n_rows / blocks;
  return bounds;
}

// Block statistics are kept in the full statistics' group numbering: a block
// row's group count and sum grow in block order from 0, exactly as a map over
// the block's rows would hold them, and are reset through the touched list.
OrderedCtrStats ordered_ctr_permutation_stats(double prior, double smooth,
                                              std::span<const int64_t> keys,
                                              std::span<const double> targets, uint64_t n_rows,
                                              uint64_t permutations, Rng& rng) {
  if (keys.size() < n_rows || targets.size() < n_rows) {
    throw InternalError("ordered statistics: keys or targets shorter than the rows");
  }
  GroupStats all;
  std::vector<size_t> group(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) group[r] = all.add(keys[r], targets[r]);

  OrderedCtrStats out;
  out.statistic.assign(n_rows, 0.0);
  out.count.assign(n_rows, 0.0);
  // The prior acts as smooth pseudo-rows of value prior, so a group with no rows outside the block
  // gets exactly prior.
  const double a = prior * smooth;
  const std::vector<uint64_t> bounds = ordered_ctr_block_bounds(n_rows);
  std::vector<uint64_t> perm(n_rows);
  std::vector<uint64_t> block_count(all.size(), 0);
  std::vector<double> block_sum(all.size(), 0.0);
  std::vector<size_t> touched;
  for (uint64_t p = 0; p < permutations; ++p) {
    for (uint64_t i = 0; i < n_rows; ++i) perm[i] = i;
    // Shuffling is skipped for fewer than two rows, where there is nothing to reorder.
    if (n_rows >= 2) rng.slice_shuffle(std::span<uint64_t>(perm));
    for (size_t b = 0; b + 1 < bounds.size(); ++b) {
      const uint64_t lo = bounds[b];
      const uint64_t hi = bounds[b + 1];
      for (uint64_t j = lo; j < hi; ++j) {
        const size_t g = group[perm[j]];
        // A group enters touched only on its first row in the block, so the reset below visits
        // each used group once instead of clearing every group.
        if (block_count[g] == 0) touched.push_back(g);
        block_count[g] += 1;
        block_sum[g] += targets[perm[j]];
      }
      for (uint64_t j = lo; j < hi; ++j) {
        const uint64_t r = perm[j];
        const size_t g = group[r];
        const uint64_t n_out = all.counts[g] - block_count[g];
        // Example: a group of 10 rows summing to 4, with 2 rows summing to 1 in this block, gives
        // n_out = 8 and (a + 3) / (smooth + 8).
        out.statistic[r] += (a + (all.sums[g] - block_sum[g])) / (smooth + static_cast<double>(n_out));
        out.count[r] += std::log1p(static_cast<double>(n_out));
      }
      for (const size_t g : touched) {
        block_count[g] = 0;
        block_sum[g] = 0.0;
      }
      touched.clear();
    }
  }
  // A single permutation needs no division; otherwise each row's totals become means over the
  // permutations.
  if (permutations != 1) {
    const double k = static_cast<double>(permutations);
    for (double& v : out.statistic) v /= k;
    for (double& v : out.count) v /= k;
  }
  out.statistic_map.reserve(all.size());
  out.count_map.reserve(all.size());
  for (size_t g = 0; g < all.size(); ++g) {
    const double c = static_cast<double>(all.counts[g]);
    // The per-key tables use every row of the group, with no block held out.
    out.statistic_map.emplace(all.keys[g], (a + all.sums[g]) / (smooth + c));
    out.count_map.emplace(all.keys[g], std::log1p(c));
  }
  return out;
}

}  // namespace vellox
