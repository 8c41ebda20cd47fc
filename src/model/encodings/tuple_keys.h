// Keys of categorical tuples and the per-key statistics the categorical
// encodings share: one signed 64-bit key per row for an ordered tuple of raw
// columns, count and sum per key, and the score that rates how well a tuple's
// keys explain a target.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "pcf/key_index.h"

namespace vellox {

// A row with a NaN or infinite value in the tuple: it has no key, and no
// table ever stores it.
inline constexpr int64_t MISSING_TUPLE_KEY = std::numeric_limits<int64_t>::min();
// The key of every row of a tuple without columns.
inline constexpr int64_t EMPTY_TUPLE_KEY = 683565275;

// One key per row, row i read at values[i * stride + c] for each c of the
// tuple in order. Values round to the nearest integer (halves away from
// zero) and saturate at the i64 range; each column's integer is spread by the
// golden-gamma product, XORed into the running hash and finalised by
// SplitMix64, so (a, b) and (b, a) differ. Finite rows get keys in
// [0, 2^63 - 1]. One pass; the output is the only allocation.
std::vector<int64_t> hash_tuple_keys(std::span<const double> values, uint64_t n_rows,
                                     uint64_t stride, std::span<const uint64_t> tuple);

// Row count and target sum per key, keys numbered in order of first
// appearance (so every walk over the groups is in a fixed order whatever the
// hash). Every key is ordinary here, MISSING_TUPLE_KEY included.
struct GroupStats {
  KeyIndex index;               // key -> group number
  std::vector<int64_t> keys;    // per group
  std::vector<uint64_t> counts; // per group
  std::vector<double> sums;     // per group, added in row order from 0

  size_t size() const { return keys.size(); }
  size_t find(int64_t key) const { return index.find(static_cast<uint64_t>(key)); }
  // Adds one row; returns its group.
  size_t add(int64_t key, double target);
};

// Walks keys and targets up to the shorter length.
GroupStats group_count_sum(std::span<const int64_t> keys, std::span<const double> targets);

// Between-group sum of squares of the target around the prior, damped by the
// number of groups G (rows with MISSING_TUPLE_KEY skipped):
//   U = sum_g sum_d (S_g[d] - n_g * prior[d])^2 / (n_g + smooth)
//   score = U / (ln(G) + 1)^0.539, and 0 when G < 2.
// targets is row-major n_rows x n_dims, prior holds at least n_dims values.
// U is added one term at a time, groups in order of first appearance and
// dimensions ascending, each product and sum rounded on its own.
double score_tuple_candidate(std::span<const int64_t> keys, std::span<const double> targets,
                             uint64_t n_dims, std::span<const double> prior, double smooth);

}  // namespace vellox
