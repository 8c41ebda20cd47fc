// Area under the ROC curve by average ranks, with margins closer than 1e-12
// to the first member of their tie group sharing that group's mean rank.
#pragma once

#include <cstddef>
#include <span>

namespace vellox {

// AUC of rows 0 .. n - 1 (a row is positive when its label exceeds 0.5),
// clamped to [0, 1]. Requires at least one positive and one negative row.
double roc_auc(std::span<const double> labels, std::span<const double> margins, size_t n);

}  // namespace vellox
