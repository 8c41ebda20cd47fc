// The split lists of a tree: copies of the plain gradient and hessian lists
// transformed for the split search only (residual focus in split-only mode,
// the `split_criterion` transforms "rank", "sign" and "auc"). Leaf values
// always come from the plain lists, so a tree grown on split lists has its
// leaves refitted from them.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "model/model_record.h"

namespace vellox {

// "sign": g' = 1 above 1e-12, -1 below -1e-12, else 0. "rank": g' = the
// row's rank among g (stable ascending order, NaN equal to everything;
// rows within 1e-12 of the first of a tie group share the group's mean
// rank) minus (n + 1) / 2. h' = 1 for both. Any other text (compared
// exactly) or an empty g: nothing.
std::optional<std::pair<std::vector<double>, std::vector<double>>> transform_rank_or_sign(
    std::span<const double> grad, std::string_view criterion);

// Whether the `split_criterion` transform runs: policy exactly "depthwise"
// and a criterion other than exactly "newton".
bool split_criterion_applies(const VelloxModel& m);

// Split lists of one tree, rebuilt from the current plain lists.
struct SplitLists {
  std::vector<double> grad, hess;
  bool active = false;  // false: the growers split on the plain lists

  // Split-only residual focus on fresh copies, then the criterion transform
  // ("auc" with task "binary": g' = y - mean(y), h' = 1). Leaves `active`
  // false when neither applies.
  void build(const VelloxModel& m, std::span<const double> y, std::span<const double> grad,
             std::span<const double> hess);
};

}  // namespace vellox
