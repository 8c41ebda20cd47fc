// The binned feature matrix every tree trains on.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "tree/walk/virtual_feature_def.h"

namespace vellox {

// Bin value of a missing entry (NaN, or a value binning cannot place).
inline constexpr uint16_t MISSING_BIN = 0xFFFF;
// virtual_first_id while no synthesised column is registered.
inline constexpr uint64_t NO_VIRTUAL_FEATURES = std::numeric_limits<uint64_t>::max();

// Field order is the saved order; the row-major cache at the end is never saved.
struct BinnedData {
  std::vector<uint16_t> bin_indices;             // feature-major: f * n_rows + r
  std::vector<std::vector<double>> bin_edges;    // numeric: ascending edges; categorical: kept codes
  uint64_t n_features = 0;
  uint64_t n_rows = 0;
  std::vector<bool> is_categorical;
  std::vector<bool> feature_has_missing;
  std::vector<uint32_t> feature_non_missing_count;
  std::vector<uint64_t> non_missing_offsets;     // n_features + 1 prefix offsets
  std::vector<uint32_t> non_missing_row_indices; // only features with missing values
  std::vector<uint16_t> non_missing_bin_values;
  std::vector<uint16_t> cll_hash_bins;           // lookup keys, feature-major
  std::vector<bool> cll_is_categorical;
  std::vector<uint64_t> cll_n_bins;
  uint64_t n_raw_features = 0;
  uint64_t virtual_first_id = NO_VIRTUAL_FEATURES;
  std::vector<VirtualFeatureDef> virtual_defs;
  double split_pessimism = 0.0;
  uint64_t cat_prototype_bins = 0;
  double cat_audit_strength = 0.0;
  double split_contrast_penalty = 0.0;
  double signal_gate = 0.0;

  // Row-major copy of bin_indices (r * n_features + f), in one of two widths:
  // row_major_cache_u8 when no feature has missing values and every feature
  // has at most 256 bins, row_major_cache (the bins as they are, MISSING_BIN
  // included) otherwise. A copy is valid exactly when its length is
  // n_features * n_rows; anything that changes the bins empties both
  // (clear_row_major_cache).
  std::vector<uint16_t> row_major_cache;
  std::vector<uint8_t> row_major_cache_u8;
};

inline void clear_row_major_cache(BinnedData& data) {
  data.row_major_cache.clear();
  data.row_major_cache_u8.clear();
}

}  // namespace vellox
