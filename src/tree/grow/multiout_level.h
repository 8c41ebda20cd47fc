// The level search of the multi-output oblivious grower: the one numeric
// threshold or category set that is best summed over every current leaf of
// the tree, each leaf scored with the multi-output Newton statistics of its
// K classes. Categories are smoothed with lambda (not cat_smooth); there is
// no missing-value penalty and no noise term.
//
// The search runs leaf by leaf: a leaf's bin sums of one feature are built,
// its contribution to every candidate is added to that candidate's level
// gain, and the sums are dropped, so the work space is that of one leaf and
// one feature per task, whatever the number of leaves. Each level gain is
// still the sum of the leaves' contributions in leaf order. A leaf without
// rows contributes exactly 0 to every candidate and nothing to any total,
// so the grower lists only the leaves that hold rows.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tree/bins/binned_data.h"

namespace vellox {

// What the grower hands over for one level. Listed leaf i covers rows
// [leaves[i].first, leaves[i].second) of `rows`, whose gradient pairs are
// `pairs` (aligned with rows, the layout of multiout_hist.h); Gi, Hi hold K
// sums per listed leaf (leaf i at i*K), Pi (K) and Qi (K*K, both triangles)
// per listed leaf only when `full`. p is row-major (row r, class k at
// r*K + k), read only when `full`.
struct ObliviousLevelContext {
  std::span<const uint64_t> allowed;
  const BinnedData* binned = nullptr;
  std::span<const double> p;
  const double* pairs = nullptr;
  uint64_t K = 0;
  bool full = false;
  std::span<const uint32_t> rows;
  std::span<const std::pair<size_t, size_t>> leaves;
  std::span<const double> Gi, Hi, Pi, Qi;
  std::span<const double> parent;  // per listed leaf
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

// Features go to the worker pool in fixed groups; the result is the one of
// a search over the features in allowed order (the first strictly best).
ObliviousLevelSplit multiout_oblivious_level(const ObliviousLevelContext& ctx);

// The threshold of a numeric feature with nb bins in extra-trees mode.
uint64_t multiout_level_extra_threshold(uint64_t feature, uint64_t seed, uint64_t level, uint64_t nb);

}  // namespace vellox
