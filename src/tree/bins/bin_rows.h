// Binning of rows that were not part of the training bins (evaluation rows,
// rows to predict) with the edges stored in a BinnedData. New rows never get
// the "other" bin of a categorical feature: a code that is not kept, or was
// never seen, is MISSING_BIN.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vellox {

// x is row-major, n_rows x n_cols (x[r * n_cols + c]); every column c < n_cols
// needs an edge list (else InternalError). is_categorical entries beyond its
// length count as numeric.

// The n_rows bins of column c.
std::vector<uint16_t> apply_feature_bins(std::span<const double> x, uint64_t n_rows,
                                         uint64_t n_cols,
                                         const std::vector<std::vector<double>>& bin_edges,
                                         const std::vector<bool>& is_categorical, uint64_t c);

// Feature-major bins (c * n_rows + r), one task per column.
std::vector<uint16_t> bin_columns_parallel(std::span<const double> x, uint64_t n_rows,
                                           uint64_t n_cols,
                                           const std::vector<std::vector<double>>& bin_edges,
                                           const std::vector<bool>& is_categorical);

// Row-major bins (r * n_cols + c), parallel over rows. n_cols must not be 0.
std::vector<uint16_t> bin_rows_parallel(std::span<const double> x, uint64_t n_rows,
                                        uint64_t n_cols,
                                        const std::vector<std::vector<double>>& bin_edges,
                                        const std::vector<bool>& is_categorical);

// Feature-major lookup keys of new rows: the index of the kept code for a
// categorical feature (MISSING_BIN when none matches), the hashed key for a
// feature declared in cat_features but binned as numeric, else 0.
std::vector<uint16_t> cat_lookup_keys(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                      const std::vector<bool>& cat_features,
                                      const std::vector<bool>& is_categorical,
                                      const std::vector<std::vector<double>>& bin_edges);

// Appends to out (feature-major) the n_rows bins of columns[j] for every j
// below min(columns.size(), edge_lists.size()), with the numeric rule; an
// empty edge list bins every non-NaN value to 0.
void bin_columns_with_edges(std::vector<uint16_t>& out, uint64_t n_rows,
                            std::span<const std::vector<double>> columns,
                            std::span<const std::vector<double>> edge_lists);

// As bin_columns_with_edges with exact matching against ascending codes; a
// value equal to no code gets the code count (the column's "other" bin).
void bin_columns_exact(std::vector<uint16_t>& out, uint64_t n_rows,
                       std::span<const std::vector<double>> columns,
                       std::span<const std::vector<double>> code_lists);

}  // namespace vellox
