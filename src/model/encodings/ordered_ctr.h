// Ordered target statistics: categorical features, feature pairs and (for
// "binary") triples encoded by smoothed target means of their categories.
// The fit ranks and keeps the features and combinations, stores full-data
// tables and returns training columns computed out of block; the application
// rebuilds the columns of new rows from the tables.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "model/fit/encoding_tables.h"
#include "model/model_record.h"
#include "util/numeric.h"
#include "util/rng.h"

namespace vellox {

// Category key of a raw value: NaN gives the smallest i64, anything else
// truncates toward zero and saturates.
inline int64_t category_key(double v) {
  if (std::isnan(v)) return std::numeric_limits<int64_t>::min();
  return saturating_cast<int64_t>(v);
}

// Combined key of a pair (mix(key_a, key_b)) or triple (mix(mix(a, b), c)),
// in wrapping unsigned arithmetic: mix(h, k) = finish(k * C1 XOR h * C2) with
// the MurmurHash3 finaliser finish(u) = v ^ (v >> 33), v = (u ^ (u >> 33)) * C3.
int64_t ctr_mix(int64_t h, int64_t k);

// Columns of the stored entries for rows x (row-major, n_cols the stride):
// 2 per single-feature entry (statistic, log count), then 3 per pair and per
// triple (statistic, log count, contrast against the members' statistics).
// An entry naming a column at or beyond n_cols, or without a statistics
// table, gives no columns. Only reads the model.
ColumnList apply_ordered_ctr(const VelloxModel& m, std::span<const double> x, uint64_t n_rows,
                             uint64_t n_cols);
// The number of columns apply_ordered_ctr gives for rows of n_cols columns.
uint64_t ordered_ctr_column_count(const VelloxModel& m, uint64_t n_cols);

// Out-of-block statistics of one key vector: B = min(max(n_rows, 2), 5)
// blocks of a shuffled row order per permutation; a row's statistic
// (prior * smooth + s_out) / (smooth + n_out) and log count log1p(n_out)
// come from the rows outside its block, averaged over the permutations. The
// maps hold the full-data statistic and log count per key.
struct OrderedCtrStats {
  std::vector<double> statistic;
  std::vector<double> count;
  OrderedCtrMap statistic_map;
  OrderedCtrMap count_map;
};

// Block bounds of one permutation: B + 1 values, block b holding the shuffled
// positions [bounds[b], bounds[b + 1]), bounds[b] = b * n_rows / B.
std::vector<uint64_t> ordered_ctr_block_bounds(uint64_t n_rows);

// Advances rng by one slice shuffle of n_rows positions per permutation
// when n_rows >= 2, not at all otherwise.
OrderedCtrStats ordered_ctr_permutation_stats(double prior, double smooth,
                                              std::span<const int64_t> keys,
                                              std::span<const double> targets, uint64_t n_rows,
                                              uint64_t permutations, Rng& rng);

// Empties the fitted ordered_ctr_* tables and sets ordered_ctr_prior to 0.
void clear_ordered_ctr(VelloxModel& m);

// Rewrites the fitted ordered_ctr_* fields (emptied, prior 0, first) and
// returns the training columns in apply_ordered_ctr's layout. Runs on the
// calling thread.
ColumnList fit_ordered_ctr(VelloxModel& m, std::span<const double> x, std::span<const double> y,
                           uint64_t n_rows, uint64_t n_cols);

}  // namespace vellox
