// Training-time binning: turns a row-major f64 matrix into BinnedData
// (quantile edges for numeric features, kept codes for categorical ones, the
// sparse non-missing lists and the lookup-key columns).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"

namespace vellox {

// One training column after binning.
struct FeatureBins {
  std::vector<double> edges;
  std::vector<uint16_t> bins;  // one per row
  bool is_categorical = false;
  bool has_missing = false;
  uint32_t non_missing_count = 0;
};

// x: row-major, n_rows x n_cols (x[r * n_cols + c]). Feature c is categorical
// when c < cat_features.size() and cat_features[c]. num_bins is the quantile
// bin count numeric features aim at (capped at 65,534); max_cat_bins caps the
// kept category codes, 0 meaning no cap besides 65,533.
FeatureBins compute_feature_bins(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                 uint64_t feature, uint64_t num_bins,
                                 const std::vector<bool>& cat_features, uint64_t max_cat_bins);

// Bins every feature (one task per feature on the current worker pool) and
// fills the sparse index and lookup keys. The split tuning values are 0 and
// the row-major cache is empty. Results do not depend on the thread count.
BinnedData binned_data_from_columns(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                    uint64_t num_bins, const std::vector<bool>& cat_features,
                                    uint64_t max_cat_bins);

}  // namespace vellox
