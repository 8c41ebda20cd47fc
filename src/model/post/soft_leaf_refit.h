// Leaf values refitted under soft routing (a row's output mixes the leaves
// it reaches with sigmoid weights of its distance to each split edge), and
// the evaluation loss of the ensemble under a given routing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "model/fit/eval_set.h"
#include "model/loop/ensemble_margins.h"
#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

// Validation loss of the whole ensemble on the raw evaluation rows: margins
// from `start` when it holds exactly n_eval values (else base_score), trees
// soft-routed at `bandwidth` when it is > 0 (else the hard raw walk).
// +infinity without an evaluation set, without rows, or when its raw matrix
// does not hold n_eval x n_cols values.
double eval_loss_of_ensemble(const VelloxModel& m, const BinnedData& bins, const EvalSet* eval,
                             std::optional<std::span<const double>> start, uint64_t n_cols,
                             std::span<const double> widths, double bandwidth);

// max(soft_leaf_passes, 1) backfitting sweeps; each refits every leaf of a
// tree from the soft-routed gradient sums of all rows, in margin units:
//   value = -w G' / (w^2 H + lambda_reg * max(10 / C', 1)),
// w = learning_rate x the tree's dart_tree_weights entry (the factor the tree
// is added with), G' the l1 soft threshold of G, C' = max(soft count, 1e-9);
// leaves without hessian mass keep their values. Writes values, node_h_sum
// and node_count of refitted leaves. Trees that split on the running score
// keep their leaves and their hard output. A bandwidth that is not > 0 changes nothing.
// Sums over rows run in fixed chunks added in chunk order.
// The trees x rows table of soft outputs, and the routes of the rows through
// the tree being refitted, are each kept within `output_table_budget_bytes`;
// beyond it outputs are walked again when needed, with the same results.
inline constexpr uint64_t kSoftOutputTableBudgetBytes = uint64_t{512} << 20;

void soft_leaf_refit(VelloxModel& m, const BinnedData& bins, const TrainingRows& rows,
                     std::span<const double> widths, double bandwidth,
                     uint64_t output_table_budget_bytes = kSoftOutputTableBudgetBytes);

}  // namespace vellox
