// Feature choices that follow the round's pressures: the cyclic schedule
// (tree t of round r visits one feature, in turn or by pressure, with
// revisit trees and their stop rule), the feature order of a parallel cyclic
// round, and the adaptive mask and root anchor of negative-correlation
// rounds with their tree count.
//
// Every choice breaks ties by the lower position (list order or feature
// index), so a choice depends only on the pressures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/rounds/feature_pressure.h"
#include "model/model_record.h"

namespace vellox {

// (r * T + t) mod F: the feature of tree t in round r without adaptive order.
uint64_t cyclic_feature(uint64_t round, uint64_t tree, uint64_t trees, uint64_t n_features);

// The cyclic schedule of one sequential round over F features.
class CyclicRound {
 public:
  // The round-start pressure of the revisit stop rule is taken here, from
  // the round's plain lists, when the rule can apply.
  CyclicRound(const VelloxModel& m, uint64_t n_features, PressureCache& plain);

  // The feature of tree t; none when the stop rule ends the round's trees.
  std::optional<uint64_t> choose(uint64_t round, uint64_t tree, uint64_t trees,
                                 PressureCache& plain);

 private:
  bool adaptive_, reuse_;
  double stop_ratio_;
  uint64_t n_features_;
  std::vector<uint64_t> remaining_;
  std::vector<uint64_t> visits_;
  std::optional<uint64_t> last_;
  double start_pressure_ = 0.0;
};

// Features by pressure, highest first, equal pressures in index order.
std::vector<uint64_t> pressure_order(std::span<const double> pressures);

// Counts of one negative-correlation round: how often each feature was in
// a tree's adaptive mask and how often it anchored a root.
struct NclRound {
  std::vector<uint64_t> mask_counts, anchor_counts;
  explicit NclRound(uint64_t n_features) : mask_counts(n_features, 0), anchor_counts(n_features, 0) {}

  // m = min(max(ceil(clamp(`colsample_bytree`, 0, 1) F), 1), F) features
  // with the highest pressure / (`adaptive_feature_mask_penalty` count + 1).
  std::vector<uint8_t> adaptive_mask(const VelloxModel& m, std::span<const double> pressures);
  // Among finite positive pressures, the highest pressure /
  // (`adaptive_root_anchor_penalty` count + 1).
  std::optional<uint64_t> root_anchor(const VelloxModel& m, std::span<const double> pressures);
};

// Trees of a negative-correlation round from the effective number of
// features e = S^2 / Q of the split-list pressures (S, Q: sum and sum of
// squares over pressures neither 0 nor +inf; negative or NaN count as 0),
// clamped to [1, F]: min(floor(sqrt(e / 2)), configured) when that is >= 1
// and e > 1, else 1. Fewer than two features keep the configured count.
uint64_t ncl_tree_count(std::span<const double> split_pressures, uint64_t configured);

}  // namespace vellox
