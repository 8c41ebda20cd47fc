// Backfitting refinement of a trained single-output ensemble: every tree's
// leaves (values and, where the model carries them, linear and quadratic leaf
// terms) are refitted against the current fit of all other trees, scaled by a
// line-searched step and folded back before the next tree; splits never change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "model/model_record.h"
#include "model/post/refine_leaf_fit.h"
#include "tree/bins/binned_data.h"
#include "util/rng.h"

namespace vellox {

// Whether each pass refits on a row sample: 2+ passes over more than 100 rows.
bool refine_samples_rows(uint64_t passes, uint64_t n_rows);

// One pass's sample: per row in order, one 64-bit draw u; the row takes part
// when (u >> 11) * 2^-53 < 0.8.
void draw_refine_sample(Rng& rng, std::span<uint8_t> in_sample);

// Leaf-index caches of one call take at most this many bytes; beyond it
// every visit walks the tree again, with the same results.
inline constexpr uint64_t kRefineLeafCacheBudgetBytes = uint64_t{512} << 20;

// Runs `passes` backfitting sweeps (at least 1) over the trees in order.
// Margins start where prediction starts (`start_margins`, else base_score)
// and add tree t with factor learning_rate x its dart_tree_weights entry (1
// beyond the list); leaves with lookup tables and stored terms the call does
// not refit stay in the margins as they are. With passes >= 2 and more than
// 100 rows each pass refits on a fresh 80% row sample drawn from seed + 999;
// rows a tree was grown on (tree_in_sample) never enter its leaf fits or step.
// The refit follows the task's loss: "binary" the log-loss, "poisson" the
// Poisson loss with the loop's derivatives, every other task squared error;
// the two curved losses line-search each tree's step on that loss (the
// log-loss by five Newton steps, the Poisson loss to its minimum on [0, 2]).
// Preconditions (internal faults): labels and start margins hold n_rows
// values, the bins n_rows rows, no tree splits on the running score.
void refine_ensemble(VelloxModel& m, const BinnedData& bins, std::span<const double> labels,
                     uint64_t n_rows, uint64_t passes,
                     std::optional<std::span<const double>> start_margins = std::nullopt,
                     uint64_t leaf_cache_budget_bytes = kRefineLeafCacheBudgetBytes);

}  // namespace vellox
