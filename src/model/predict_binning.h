// Binning of prediction rows with the training edges, as the predict bodies
// need it.
//
// MERGE NOTE: this is a local stand-in for the shared binning of new rows
// (bin_rows_parallel, bin_columns_parallel, cat_lookup_keys). Replace the body
// of bin_prediction_rows with calls to those functions when they land; the
// predict bodies call nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"

namespace vellox {

enum class BinLayout : uint8_t { RowMajor, FeatureMajor };

struct PredictionBins {
  std::vector<uint16_t> bins;  // n_rows x width in the asked layout
  std::vector<uint16_t> keys;  // feature-major lookup keys; empty unless asked
};

// Bins `width` columns of the row-major matrix x (n_rows x width) with the
// first `width` edge vectors of `d`; with_keys adds the lookup-key matrix
// (categorical codes, hashed keys of declared-categorical numeric columns).
PredictionBins bin_prediction_rows(const BinnedData& d, const std::vector<bool>& cat_features,
                                   std::span<const double> x, uint64_t n_rows, uint64_t width,
                                   BinLayout layout, bool with_keys);

}  // namespace vellox
