// The synthesised-feature search: proposes formula columns over the numeric
// (and categorical) input columns, scores them against a permutation null
// and keeps the few that hold on held-out rows. Runs sequentially on the
// caller's thread; its result depends only on its inputs and the
// VELLOX_LTSO_* environment, read anew at every call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/walk/virtual_feature_def.h"

namespace vellox {

// Limits of one search, filled by the fit pipeline.
struct LtsoSettings {
  uint64_t max_candidates = 16;       // numeric base features kept by variance rank
  uint64_t max_accept = 3;            // most definitions accepted; 0 accepts none
  double alpha = 0.05;                // level of the null quantile without held-out rows
  double ratio_eps_scale = 0.001;     // Ratio denominator floor, per unit of spread
  double cat_prior_weight = 10.0;     // weight of the overall mean and spread per category
  double min_eval_corr_ratio = 0.15;  // held-out correlation needed, per unit of training's
  double min_eval_gain = 0.001;       // held-out gain needed, and the threshold's floor
  bool enabled = true;
};

// One accepted feature: its column over the search's training rows (as the
// search scored it) and its definition.
struct LtsoCandidate {
  std::vector<double> column;
  VirtualFeatureDef def;
};

// Held-out rows of a search: columns in the training columns' layout and
// one target per row.
struct LtsoHoldout {
  std::span<const std::vector<double>> columns;
  std::span<const double> target;
};

// `columns[c]` is input column c over the training rows; every feature index
// must be below columns.size() (an internal fault otherwise). Without a
// hold-out the search runs only under VELLOX_LTSO_ALLOW_NO_EVAL=1.
std::vector<LtsoCandidate> ltso_search(std::span<const std::vector<double>> columns,
                                       std::span<const uint64_t> numeric_features,
                                       std::span<const uint64_t> categorical_features,
                                       std::span<const double> target,
                                       const LtsoSettings& settings,
                                       const LtsoHoldout* holdout);

}  // namespace vellox
