// The lookup table a grower gives a node it leaves as a leaf: the best
// single categorical key of the node's rows, its cells blended toward the
// node's value.
#pragma once

#include <optional>
#include <span>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/split/histogram.h"
#include "tree/split/split_rules.h"

namespace vellox {

// best_lookup_feature completed by init_lookup_values with default `value`;
// nothing when cat_lookup_smooth <= 0, no key qualifies or the table's gain
// does not exceed max(to_beat, 0) (a NaN to_beat counts as 0). Reads four
// rules: lambda_reg; gamma, the penalty per square root of used cells;
// min_child_weight unfloored, the minimum cell hessian; cat_lookup_smooth.
std::optional<CatLookup> node_lookup_table(const BinnedData& data, const NodeRows& rows, GradHessSum sums,
                                           const SplitRules& rules, double value, double to_beat = 0.0);

}  // namespace vellox
