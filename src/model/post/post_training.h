// The phases that run on the finished single-output ensemble once the rounds
// are over and it has been cut back to its best round, in this order:
//   leaf splits (n_leaf_splits passes, each followed by one refinement pass),
//   refine (n_refine backfitting passes, then the merge of insignificant splits),
//   the leaf-term check (leaf_linear: terms stay only when they lower the
//     evaluation loss by a margin),
//   the soft-leaf calibration (soft_leaf_bandwidth != 0),
//   the category offsets (cat_offset_passes, task "binary"; the maps are
//     emptied in every run).
// Every pass starts where prediction starts: the fit's initial margins for
// training rows, the loop's evaluation start margins for evaluation rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "model/fit/eval_set.h"
#include "model/post/leaf_split_phase.h"
#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

struct PostTrainingInputs {
  std::span<const double> y;      // n_rows labels
  uint64_t n_rows = 0;
  std::span<const double> x;      // raw training rows, row-major n_rows x n_cols
  uint64_t n_cols = 0;
  std::optional<std::span<const double>> initial_margins;
  std::optional<std::span<const double>> sample_weight;
  const EvalSet* eval = nullptr;
  std::optional<std::span<const double>> eval_start;  // evaluation start margins
};

// `resplit` re-splits the leaves of one tree for the leaf-split phase; without
// it that phase does not run.
void run_post_training_phases(VelloxModel& m, const BinnedData& bins, const PostTrainingInputs& in,
                              const ResplitLeaves* resplit = nullptr);

// The phases one by one (each checks its own gate).
void refine_phase(VelloxModel& m, const BinnedData& bins, const PostTrainingInputs& in);
void leaf_term_check(VelloxModel& m, const BinnedData& bins, const PostTrainingInputs& in);
void soft_leaf_calibration(VelloxModel& m, const BinnedData& bins, const PostTrainingInputs& in);

// Bandwidths tried when soft_leaf_bandwidth < 0.
inline constexpr double kSoftLeafCandidates[] = {0.3, 0.5, 0.8, 1.2};

}  // namespace vellox
