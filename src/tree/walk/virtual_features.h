// Evaluation of synthesised columns: on one engineered row (the raw-row tree
// walks) and over a column store (building training and evaluation columns).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/walk/virtual_feature_def.h"

namespace vellox {

// Value of one synthesised feature for one row (raw columns followed by the
// engineered ones). A NaN operand gives NaN; infinities take part in the
// arithmetic. A column index at or beyond the row's end is an internal fault.
double eval_virtual_feature(const VirtualFeatureDef& def, std::span<const double> row);

// The value a split on a synthesised feature routes by: the row evaluator's
// value, with infinities treated as missing like NaN, because training and
// evaluation bins put every non-finite value in the missing bin.
inline double virtual_split_value(const VirtualFeatureDef& def, std::span<const double> row) {
  const double v = eval_virtual_feature(def, row);
  return std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
}

// The synthesised column over a column store (entry c is feature c), one value
// per entry of the first column. Here any non-finite operand gives NaN, except
// that Identity copies its column unchanged. An operand column that is missing
// or shorter than the first column is an internal fault.
std::vector<double> compute_virtual_column(const VirtualFeatureDef& def,
                                           std::span<const std::vector<double>> columns);

// Appends to the feature-major evaluation bins one column per definition of
// `train`: the row evaluator's value on each row of the row-major x
// (n_rows x n_cols), binned with the definition's training edges; a
// non-finite value takes MISSING_BIN. `lookup_keys`, when given, receives a
// column of zeros per definition. Nothing happens without definitions.
void bin_virtual_features(const BinnedData& train, std::vector<uint16_t>& eval_bins,
                          std::vector<uint16_t>* lookup_keys, std::span<const double> x,
                          uint64_t n_rows, uint64_t n_cols);

// Bin of a synthesised value against its edges: MISSING_BIN when not finite,
// 0 without edges, else the first edge not below it, clamped to the last.
uint16_t virtual_value_bin(std::span<const double> edges, double v);

// Deep copy of a definition.
VirtualFeatureDef virtual_feature_def_clone(const VirtualFeatureDef& def);

}  // namespace vellox
