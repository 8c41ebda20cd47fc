// Refinement of a trained multiclass ensemble: every per-class tree's leaf
// values are refitted, in ensemble order, against the softmax of all other
// trees, and blended into the stored values by `refine_alpha`. Splits never
// change.
#pragma once

#include <cstdint>
#include <span>

#include "model/model_record.h"
#include "model/post/refine_ensemble.h"
#include "tree/bins/binned_data.h"

namespace vellox {


// `passes` sweeps over the trees (tree t of class (t / trees_per_class) mod
// K). Margins start at `start_margins` (n_rows x K, the fit's starting
// margins) and add learning_rate * multiclass_tree_lr_scale times each
// tree's output. Per tree: its output leaves the margins; g = p_c - 1{y = c},
// h = max(p_c (1 - p_c), 1e-16) from the softmax of the rest (no class or
// sample weights); each leaf's new value is the soft-thresholded Newton value
// -soft(Sg, l1) / (lambda + Sh) over the leaf's rows outside the tree's
// in-sample bitset (0 without such rows or with Sh <= 0), blended as
// old + refine_alpha (new - old); the tree's output comes back.
// Linear mode (`leaf_linear` with a numeric feature): every tree first gets
// one slot per numeric feature at each node (slopes already laid out this
// way stay), and a leaf with q >= 2 present numeric slots and at least 2q
// rows also refits their slopes by the centred ridge fit of the scaled
// values (bin / s(f), `ramp_lambda`), each slope blended like the value.
// Leaf sums run in ascending row order; row loops in fixed chunks. Leaf
// indices are cached within kRefineLeafCacheBudgetBytes.
void refine_ensemble_multiclass(VelloxModel& m, const BinnedData& bins,
                                std::span<const double> labels, uint64_t n_rows,
                                uint64_t n_classes, uint64_t passes,
                                std::span<const double> start_margins,
                                uint64_t cache_budget_bytes = kRefineLeafCacheBudgetBytes);

}  // namespace vellox
