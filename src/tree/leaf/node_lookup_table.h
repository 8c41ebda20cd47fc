// The lookup table a grower gives a node it leaves as a leaf: the best
// single categorical key of the node's rows, its cells blended toward the
// node's value.
#pragma once

#include <optional>
#include <span>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/split/histogram.h"

namespace vellox {

struct NodeLookupSettings {
  double lambda = 1.0;            // lambda_reg
  double penalty = 0.0;           // gamma, per square root of used cells
  double min_child_weight = 1.0;  // unfloored: the minimum cell hessian
  double smooth = 0.0;            // cat_lookup_smooth; no table unless > 0
};

// best_lookup_feature completed by init_lookup_values with default `value`;
// nothing when smooth <= 0, no key qualifies or the table's gain does not
// exceed max(to_beat, 0) (a NaN to_beat counts as 0).
std::optional<CatLookup> node_lookup_table(const BinnedData& data, const NodeRows& rows, GradHessSum sums,
                                           const NodeLookupSettings& s, double value, double to_beat = 0.0);

}  // namespace vellox
