// A grower's leaf lookup table (see node_lookup_table.h).
#include "tree/leaf/node_lookup_table.h"

#include "tree/leaf/leaf_lookup_fit.h"

namespace vellox {

std::optional<CatLookup> node_lookup_table(const BinnedData& data, const NodeRows& rows, GradHessSum sums,
                                           const SplitRules& rules, double value, double to_beat) {
  // The negated test turns tables off for a zero, negative or NaN smoothing.
  if (!(rules.cat_lookup_smooth > 0.0)) return std::nullopt;
  const LeafRowSums leaf{rows.g, rows.h, rows.rows, sums.grad, sums.hess};
  const std::optional<LookupCandidate> c =
      best_lookup_feature(data, leaf, rules.lambda_reg, rules.gamma, rules.min_child_weight);
  // A negative or NaN to_beat becomes 0. The gain must be strictly above this floor, so a NaN gain
  // is also rejected.
  const double floor = to_beat > 0.0 ? to_beat : 0.0;
  if (!c || !(c->gain > floor)) return std::nullopt;
  return init_lookup_values(*c, value, rules.cat_lookup_smooth, rules.lambda_reg, rules.min_child_weight);
}

}  // namespace vellox
