/*
 * Bins raw double columns into a BinnedData and keeps the structures derived from its bins in
 * step. Each column becomes quantile edges plus one uint16 bin per row, stored column-major in
 * bin_indices (feature f fills f*n_rows up to (f+1)*n_rows), either appended or copied over an
 * existing feature. Every change first clears the row-major cache, which ensure_row_major_bins
 * rebuilds later by transposing. The sparse index gives each feature flagged with missing values
 * its non-missing rows and bins, located by offsets; other features get an empty range.
 */
#include "tree/bins/binning_columns.h"

#include <algorithm>
#include <type_traits>

#include "tree/bins/binning_rules.h"
#include "tree/split/histogram.h"
#include "util/errors.h"
#include "util/huge_pages.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// One column's binning result, passed from bin_numeric_column to the append or replace step.
struct NumericColumn {
  std::vector<double> edges;
  std::vector<uint16_t> bins;
  bool has_missing = false;
  uint32_t non_missing_count = 0;
};

NumericColumn bin_numeric_column(std::span<const double> values, uint64_t n_rows,
                                 uint64_t num_bins) {
  if (values.size() != n_rows) {
    throw InternalError("assertion `left == right` failed: column length differs from n_rows");
  }
  NumericColumn c;
  OrderKeys keys;
  // Only non-NaN keys are kept, so keys.keys.size() is the non-missing count read below.
  gather_order_keys(values, keys);
  c.edges = quantile_edges(keys, num_bins);
  c.bins.resize(n_rows);
  bin_numeric_values(values, c.edges, c.bins);
  // E.g. n_rows 10 with 3 NaN leaves 7 keys: missing 3, non_missing_count 7.
  const uint64_t missing = n_rows - keys.keys.size();  // NaN is the only missing value
  c.has_missing = missing > 0;
  c.non_missing_count = static_cast<uint32_t>(n_rows - missing);
  return c;
}

void append_numeric(BinnedData& data, NumericColumn&& c) {
  // Appending keeps the column-major layout, with the new feature at index n_features.
  data.bin_indices.insert(data.bin_indices.end(), c.bins.begin(), c.bins.end());
  data.bin_edges.push_back(std::move(c.edges));
  data.is_categorical.push_back(false);
  data.feature_has_missing.push_back(c.has_missing);
  data.feature_non_missing_count.push_back(c.non_missing_count);
  data.n_features += 1;
  data.n_raw_features += 1;
  // Runs after the bins, flags and n_features are updated, because an empty index triggers a full
  // rebuild that reads all of them.
  push_sparse_column(data, c.bins, c.has_missing);
}

}  // namespace

void append_binned_columns(BinnedData& data, std::span<const std::vector<double>> columns,
                           uint64_t num_bins) {
  // The cached transpose has the old feature count, so it must not outlive this change.
  clear_row_major_cache(data);
  for (const std::vector<double>& col : columns) {
    append_numeric(data, bin_numeric_column(col, data.n_rows, num_bins));
  }
}

uint64_t replace_binned_column(BinnedData& data, std::optional<uint64_t> col,
                               std::span<const double> values, uint64_t num_bins) {
  clear_row_major_cache(data);
  NumericColumn c = bin_numeric_column(values, data.n_rows, num_bins);
  // With no column given, the new feature's index is n_features before the append.
  if (!col) {
    const uint64_t index = data.n_features;
    append_numeric(data, std::move(c));
    return index;
  }
  const uint64_t f = *col;
  if (f >= data.n_features) throw InternalError("assertion failed: col < self.n_features");
  // Read before the flag is overwritten: the sparse index needs rebuilding if either the old or
  // the new column has missing values.
  const bool had_missing = f < data.feature_has_missing.size() && data.feature_has_missing[f];
  const uint64_t n = data.n_rows;
  // Ensures the slice [f*n, (f+1)*n) exists before the copy writes into it.
  if (data.bin_indices.size() < (f + 1) * n) throw InternalError("binning: bin matrix too short");
  std::copy(c.bins.begin(), c.bins.end(), data.bin_indices.begin() + static_cast<std::ptrdiff_t>(f * n));
  if (f < data.bin_edges.size()) data.bin_edges[f] = std::move(c.edges);
  if (f < data.is_categorical.size()) data.is_categorical[f] = false;
  if (f < data.feature_has_missing.size()) data.feature_has_missing[f] = c.has_missing;
  if (f < data.feature_non_missing_count.size()) data.feature_non_missing_count[f] = c.non_missing_count;
  // If neither version has missing values, the feature's sparse range is empty both times and the
  // index stays valid.
  if (had_missing || c.has_missing) rebuild_sparse_index(data);
  return f;
}

void push_sparse_column(BinnedData& data, std::span<const uint16_t> bins, bool has_missing) {
  // No offsets means the index was never built, so a full rebuild also covers this column.
  if (data.non_missing_offsets.empty()) {
    rebuild_sparse_index(data);
    return;
  }
  if (has_missing) {
    for (size_t r = 0; r < bins.size(); ++r) {
      if (bins[r] != MISSING_BIN) {
        data.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
        data.non_missing_bin_values.push_back(bins[r]);
      }
    }
  }
  // Adds the end boundary of this column's range; a column without missing values gets an empty
  // range.
  data.non_missing_offsets.push_back(data.non_missing_row_indices.size());
}

void rebuild_sparse_index(BinnedData& data) {
  const uint64_t nf = data.n_features;
  const uint64_t n = data.n_rows;
  if (data.bin_indices.size() < nf * n) throw InternalError("binning: bin matrix too short");
  // Features past the end of feature_has_missing count as unlisted and get empty ranges.
  const auto listed = [&](uint64_t f) {
    return f < data.feature_has_missing.size() && data.feature_has_missing[f];
  };
  // Offsets first (a count per listed feature), then every feature's entries
  // are written into its own range in parallel; the layout is the sequential one.
  std::vector<uint64_t> offsets(nf + 1, 0);
  std::vector<uint64_t> counts(nf, 0);
  // First pass: each task writes only counts[f], so the features are counted independently.
  parallel_for_each(nf, [&](size_t f) {
    if (!listed(f)) return;
    const uint16_t* b = data.bin_indices.data() + f * n;
    uint64_t k = 0;
    for (uint64_t r = 0; r < n; ++r) k += b[r] != MISSING_BIN ? 1 : 0;
    counts[f] = k;
  });
  // Prefix sum, e.g. counts {2,0,3} gives offsets {0,2,2,5}.
  for (uint64_t f = 0; f < nf; ++f) offsets[f + 1] = offsets[f] + counts[f];
  std::vector<uint32_t> rows(offsets[nf]);
  std::vector<uint16_t> vals(offsets[nf]);
  // Each feature writes only its own range [offsets[f], offsets[f+1]), with rows ascending, so the
  // parallel writes never overlap.
  parallel_for_each(nf, [&](size_t f) {
    if (!listed(f)) return;
    const uint16_t* b = data.bin_indices.data() + f * n;
    uint64_t k = offsets[f];
    for (uint64_t r = 0; r < n; ++r) {
      if (b[r] != MISSING_BIN) {
        rows[k] = static_cast<uint32_t>(r);
        vals[k] = b[r];
        ++k;
      }
    }
  });
  data.non_missing_offsets = std::move(offsets);
  data.non_missing_row_indices = std::move(rows);
  data.non_missing_bin_values = std::move(vals);
}

void ensure_row_major_bins(BinnedData& data) {
  const uint64_t nf = data.n_features;
  const uint64_t n = data.n_rows;
  // Either cache at full size counts as valid; with zero rows or features both are empty and the
  // function returns at once.
  if (data.row_major_cache.size() == nf * n || data.row_major_cache_u8.size() == nf * n) return;
  if (data.bin_indices.size() < nf * n) throw InternalError("binning: bin matrix too short");
  clear_row_major_cache(data);
  // One byte per bin halves what a histogram pass reads; it serves data
  // without missing values whose bins all fit. With missing values the bins
  // are kept as they are (MISSING_BIN included) for the per-feature passes.
  bool narrow = true;
  for (uint64_t f = 0; f < nf && narrow; ++f) {
    // All features must qualify; up to 256 bins keeps every index in 0..255, which fits one byte.
    narrow = !feature_may_have_missing(data, f) && f < data.bin_edges.size() && feature_bin_count(data, f) <= 256;
  }
  // Blocks of rows; inside a block feature by feature, so reads stay
  // sequential and the block's output stays in cache.
  constexpr size_t kRowsPerTask = 2048;
  // Generic over the uint8_t and uint16_t caches; element (r, f) lands at r * nf + f.
  const auto transpose = [&](auto* cache) {
    using Bin = std::remove_pointer_t<decltype(cache)>;
    // Each chunk writes only rows [begin, end), so chunks never share output.
    parallel_chunks(n, kRowsPerTask, [&](size_t begin, size_t end) {
      for (uint64_t f = 0; f < nf; ++f) {
        const uint16_t* src = data.bin_indices.data() + f * n;
        for (size_t r = begin; r < end; ++r) cache[r * nf + f] = static_cast<Bin>(src[r]);
      }
    });
  };
  if (narrow) {
    std::vector<uint8_t> cache;
    reserve_huge(cache, nf * n);  // deep nodes read it at scattered rows
    cache.resize(nf * n);
    transpose(cache.data());
    data.row_major_cache_u8 = std::move(cache);
  } else {
    std::vector<uint16_t> cache;
    reserve_huge(cache, nf * n);
    cache.resize(nf * n);
    transpose(cache.data());
    data.row_major_cache = std::move(cache);
  }
}

}  // namespace vellox
