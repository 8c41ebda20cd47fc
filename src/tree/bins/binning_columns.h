// Changes to a built BinnedData: numeric columns appended or rebinned during
// a fit, the sparse non-missing index, and the row-major bin cache.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"

namespace vellox {

// Appends each column (n_rows values) as a numeric feature with quantile
// edges for num_bins; raises n_features and n_raw_features. The lookup-key
// fields are not extended. Empties the row-major cache.
void append_binned_columns(BinnedData& data, std::span<const std::vector<double>> columns,
                           uint64_t num_bins);

// Without col: appends values as a numeric feature and returns its index.
// With col: rebins feature col in place as numeric (keeping its lookup keys)
// and returns col. Empties the row-major cache first.
uint64_t replace_binned_column(BinnedData& data, std::optional<uint64_t> col,
                               std::span<const double> values, uint64_t num_bins);

// Adds the sparse entries of the column just appended at the end (its bins
// given). Rebuilds the whole index when it is empty.
void push_sparse_column(BinnedData& data, std::span<const uint16_t> bins, bool has_missing);

// Recomputes non_missing_offsets / _row_indices / _bin_values for every feature.
void rebuild_sparse_index(BinnedData& data);

// Makes row_major_cache valid (r * n_features + f) when its length is not
// n_features * n_rows.
void ensure_row_major_bins(BinnedData& data);

}  // namespace vellox
