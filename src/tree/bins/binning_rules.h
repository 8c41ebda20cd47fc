// Per-column quantisation rules shared by training-time binning, appended
// columns and the binning of new rows: quantile edges of a numeric column,
// kept codes of a categorical column, and the bin or key of one value.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/bins/binning_select.h"
#include "util/numeric.h"

namespace vellox {

// Bins never collide with MISSING_BIN: a feature has at most 65,534 bins
// (indices 0 ... 65,533) besides the missing marker. A numeric feature's bin
// count is its edge count; a categorical feature's is its kept codes plus the
// "other" bin, so it keeps at most 65,533 codes.
inline constexpr uint64_t kMaxBinsPerFeature = 65534;
inline constexpr uint64_t kMaxNumericEdges = kMaxBinsPerFeature;
inline constexpr uint64_t kMaxCategoryCodes = kMaxBinsPerFeature - 1;
inline constexpr uint16_t kLastBin = static_cast<uint16_t>(kMaxBinsPerFeature - 1);

// Number of entries of the ascending list [first, first + n) strictly below v
// (n >= 1, v not NaN). Branch-free so that the per-value loop stays short.
inline size_t count_below(const double* first, size_t n, double v) {
  const double* base = first;
  while (n > 1) {
    const size_t half = n / 2;
    // Mask arithmetic rather than a conditional: the comparison outcome is
    // unpredictable, and a branch here costs more than the whole search.
    base += half & (size_t{0} - static_cast<size_t>(base[half - 1] < v));
    n -= half;
  }
  return static_cast<size_t>(base - first) + (*base < v ? 1 : 0);
}

// Numeric bin: the first edge not below v, clamped to the last edge; NaN is
// missing. edges must not be empty.
inline uint16_t numeric_bin(double v, const double* edges, size_t n_edges) {
  if (std::isnan(v)) return MISSING_BIN;
  size_t i = count_below(edges, n_edges, v);
  if (i >= n_edges) i = n_edges - 1;
  // Only edge lists longer than any binning produces can reach the cap.
  return static_cast<uint16_t>(i < kLastBin ? i : kLastBin);
}

// Index of the code exactly equal to v, or `none` (NaN, or no such code).
inline uint16_t exact_code_bin(double v, const double* codes, size_t n_codes, uint16_t none) {
  if (std::isnan(v) || n_codes == 0) return none;
  const size_t i = count_below(codes, n_codes, v);
  if (i >= n_codes || !(codes[i] == v) || i > kLastBin) return none;
  return static_cast<uint16_t>(i);
}

// Hashed lookup key of a value of a declared-categorical column binned as
// numeric: the top 8 bits of the wrapping product of its integer code and the
// golden-ratio constant, so a key lies in 0 ... 255.
inline uint16_t hashed_lookup_key(double v) {
  if (std::isnan(v)) return MISSING_BIN;
  const auto code = static_cast<uint64_t>(saturating_cast<int64_t>(v));
  return static_cast<uint16_t>((code * 0x9E3779B97F4A7C15ull) >> 56);
}

// An infinite value takes part in the quantiles as the largest finite value
// of its sign, so that every edge is finite (a saved model holds no
// infinity). Binning then gives +inf the bin of +f64::MAX and -inf the bin of
// -f64::MAX (bin 0), since no edge lies between them.
inline double edge_value(double v) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  return clamp_keep_nan(v, -kLargest, kLargest);
}

// Quantile edges of a numeric column from the order keys of its non-NaN
// values (permuted here). num_bins is capped at kMaxNumericEdges. The edges
// are those of sorting all m values and taking the value at position
// trunc((k / num_bins) * m) (f64 arithmetic, clamped to m - 1) for
// k = 1 ... num_bins - 1, keeping strict increases, then the largest value;
// only the needed positions are selected. Values are read through
// edge_value.
std::vector<double> quantile_edges(OrderKeys& keys, uint64_t num_bins);

// Numeric bins of in[r * in_stride] into out[r * out_stride], r < n; edges
// must not be empty.
void bin_numeric_strided(const double* in, size_t in_stride, size_t n,
                         const std::vector<double>& edges, uint16_t* out, size_t out_stride);

// Numeric bins of column into out (same length).
void bin_numeric_values(std::span<const double> column, const std::vector<double>& edges,
                        std::span<uint16_t> out);

// A coarse index over a column's numeric edges, built once per column: the
// values whose order keys share their top 16 bits (a slot) have their bins
// among a few known edges, so each value's search covers only those. `padded`
// holds the edges then `width` copies of +inf, so every search has the same
// length `width`; width 0 means no index (the plain search serves).
struct NumericEdgeIndex {
  std::vector<double> padded;
  std::vector<uint32_t> start;  // start[t]: first edge searched for slot first_slot + t
  uint64_t first_slot = 0;
  size_t width = 0;
};

// The index of edges for values whose order keys lie in [lo_key, hi_key].
NumericEdgeIndex numeric_edge_index(const std::vector<double>& edges, uint64_t lo_key, uint64_t hi_key);

// bin_numeric_values through the index (any value: those outside the
// index's key range are searched over every edge).
void bin_numeric_indexed(std::span<const double> column, const std::vector<double>& edges,
                         const NumericEdgeIndex& index, std::span<uint16_t> out);

// Removes the keys of +inf and -inf and returns how many there were: an
// infinite code never becomes a category, and its rows are missing. `lo`
// and `hi` are left as they were.
uint64_t drop_infinite_keys(OrderKeys& keys);

// Kept codes of a categorical column from the order keys of its finite
// values (permuted here; see drop_infinite_keys): all distinct values when
// there are at most the limit (max_cat_bins, 0 meaning none, capped at
// kMaxCategoryCodes), else the most frequent integer codes (truncated toward
// zero; ties to the smaller).
std::vector<double> categorical_codes(OrderKeys& keys, uint64_t max_cat_bins);

// Categorical bins: the index of the code equal to the value, the "other"
// bin (the code count) for any other finite value, MISSING_BIN for NaN and
// the infinities.
void bin_categorical_values(std::span<const double> column, const std::vector<double>& codes,
                            std::span<uint16_t> out);

}  // namespace vellox
