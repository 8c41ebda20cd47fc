// Backfitting refinement of a trained single-output ensemble: every tree's
// leaves (values and, where the model carries them, linear and quadratic leaf
// terms) are refitted against the current fit of all other trees, scaled by a
// line-searched step and folded back before the next tree; splits never change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/model_record.h"
#include "tree/bins/binned_data.h"
#include "util/rng.h"

namespace vellox {

// The term layout fixed for one call.
//   linear mode (leaf_linear, some numeric feature): every node's K slots hold
//     the numeric features in order;
//   ramp mode (otherwise, ramp set): a node's K = ramp_k slots hold its
//     ancestors' split features, nearest first;
//   no slots: neither. With leaf_linear, no numeric feature and ramp set, the
//   call runs in ramp mode whose rebuilt slots are all empty.
// Quadratic pairs (M = K_num (K_num - 1) / 2 of the numeric features) need
// leaf_quadratic and leaf_linear, and below 5,000 rows only when
// auto_interactions found numeric pairs.
struct RefineTerms {
  enum class Mode { None, Linear, Ramp };
  Mode mode = Mode::None;
  bool empty_ramp_slots = false;       // the exception above
  uint64_t k = 0;                      // slots per node (0 without slots)
  std::vector<uint32_t> numeric;       // numeric features, ascending
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // quadratic pairs
  std::vector<double> scale;           // s(f) = max(edge count, 1) per feature
};

RefineTerms refine_terms(const VelloxModel& m, const BinnedData& bins, uint64_t n_rows);

// Whether each pass refits on a row sample: 2+ passes over more than 100 rows.
bool refine_samples_rows(uint64_t passes, uint64_t n_rows);

// One pass's sample: per row in order, one 64-bit draw u; the row takes part
// when (u >> 11) * 2^-53 < 0.8.
void draw_refine_sample(Rng& rng, std::span<uint8_t> in_sample);

// One leaf's refit from its rows. Sums run over the eligible rows in
// ascending order; the row count that gates the joint form counts all rows.
struct LeafFitRows {
  std::span<const uint32_t> rows;       // every training row of the leaf, ascending
  std::span<const uint8_t> eligible;    // per training row
  std::span<const double> grad, hess;   // per training row
};

struct LeafFitSettings {
  double lambda = 0.0;
  double l1 = 0.0;
  double ramp_lambda = 0.0;
};

// Scratch kept across leaves so a call allocates only for its largest leaf.
struct LeafFitScratch {
  std::vector<double> z, sgz, shz, h, a, rhs, factor, work, solution;
  std::vector<uint32_t> kept_slots;
};

// The Newton value -Sg / (lambda + Sh) with the l1 soft threshold; 0 when
// Sh is not positive.
double refined_ridge_value(double sg, double sh, const LeafFitSettings& s);

// Fits the leaf's new value; writes slopes per raw bin into `slopes` (K
// entries, the leaf's slots `slot_features`) and per product of raw bins into
// `quad` (M entries). Both must come in zeroed. A failed or non-finite solve
// leaves the ridge value and zero slopes.
double fit_refined_leaf(const LeafFitRows& in, const LeafFitSettings& s, const RefineTerms& terms,
                        const BinnedData& bins, std::span<const uint32_t> slot_features,
                        bool has_lookup, std::span<double> slopes, std::span<double> quad,
                        LeafFitScratch& scratch);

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
// Preconditions (internal faults): labels and start margins hold n_rows
// values, the bins n_rows rows, no tree splits on the running score.
void refine_ensemble(VelloxModel& m, const BinnedData& bins, std::span<const double> labels,
                     uint64_t n_rows, uint64_t passes,
                     std::optional<std::span<const double>> start_margins = std::nullopt,
                     uint64_t leaf_cache_budget_bytes = kRefineLeafCacheBudgetBytes);

}  // namespace vellox
