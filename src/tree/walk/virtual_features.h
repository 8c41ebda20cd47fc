// Evaluation of synthesised columns: on one engineered row (the raw-row tree
// walks) and over a column store (building training and evaluation columns).
#pragma once

#include <span>
#include <vector>

#include "tree/walk/virtual_feature_def.h"

namespace vellox {

// Value of one synthesised feature for one row (raw columns followed by the
// engineered ones). A NaN operand gives NaN; infinities take part in the
// arithmetic. A column index at or beyond the row's end is an internal fault.
double eval_virtual_feature(const VirtualFeatureDef& def, std::span<const double> row);

// The synthesised column over a column store (entry c is feature c), one value
// per entry of the first column. Here any non-finite operand gives NaN, except
// that Identity copies its column unchanged. An operand column that is missing
// or shorter than the first column is an internal fault.
std::vector<double> compute_virtual_column(const VirtualFeatureDef& def,
                                           std::span<const std::vector<double>> columns);

// Deep copy of a definition.
VirtualFeatureDef virtual_feature_def_clone(const VirtualFeatureDef& def);

}  // namespace vellox
