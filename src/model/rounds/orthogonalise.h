// Orthogonalisation of a round's gradients against the previous round's
// trees (`ortho_alpha` = a > 0): for each of those k trees in order, every
// row's gradient loses (a / k) times the mean gradient of its leaf, so the
// new tree is not pushed to repeat what the last ones already fitted.
// Hessians are untouched.
#pragma once

#include <span>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

// `previous` are the previous round's trees (k = their count, single-node
// trees skipped but counted). Leaf means are sums in row order over the
// training rows (0 for a leaf no row reaches); each tree sees the
// gradients the one before it left.
void orthogonalise_gradients(double alpha, std::span<const DecisionTree> previous,
                             const BinnedData& bins, std::span<double> grad);

}  // namespace vellox
