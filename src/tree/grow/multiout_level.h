// The level search of the multi-output oblivious grower: the one numeric
// threshold or category set that is best summed over every current leaf of
// the tree, each leaf scored with the multi-output Newton statistics of its
// K classes. Categories are smoothed with lambda (not cat_smooth); there is
// no missing-value penalty and no noise term.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tree/bins/binned_data.h"

namespace vellox {

// What the grower hands over for one level. Leaf i covers rows
// [leaves[i].first, leaves[i].second) of `rows`; Gi, Hi hold K sums per
// leaf (leaf i at i*K), Pi (K) and Qi (K*K, both triangles) per leaf only
// when `full`.
struct ObliviousLevelContext {
  std::span<const uint64_t> allowed;
  const BinnedData* binned = nullptr;
  std::span<const double> g, h, p;
  uint64_t K = 0, n = 0;
  bool full = false;
  std::span<const uint32_t> rows;
  std::span<const std::pair<size_t, size_t>> leaves;
  std::span<const double> Gi, Hi, Pi, Qi;
  std::span<const double> parent;  // per leaf
  std::span<const double> G_tot, H_tot, w;
  double lambda = 0.0, gamma = 0.0, mcw = 0.0, gain_penalty = 0.0;
  bool extra = false;
  uint64_t seed = 0, level = 0;
};

struct ObliviousLevelSplit {
  double gain;  // -inf: nothing evaluated
  uint64_t feature = 0;
  uint64_t threshold = 0;
  bool missing_goes_left = true;
  bool is_cat = false;
  std::vector<uint64_t> mask;
};

ObliviousLevelSplit multiout_oblivious_level(const ObliviousLevelContext& ctx);

// The threshold of a numeric feature with nb bins in extra-trees mode.
uint64_t multiout_level_extra_threshold(uint64_t feature, uint64_t seed, uint64_t level, uint64_t nb);

}  // namespace vellox
