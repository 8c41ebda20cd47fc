// Candidate orders of the categories present at a node. A categorical split
// sends a prefix of one of these orders to the left child; trying a few
// orders instead of every subset keeps the search linear in the categories.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vellox {

// One category (one bin of a categorical feature) at one node.
struct CategoryStat {
  uint64_t bin = 0;
  double grad_sum = 0.0;
  double hess_sum = 0.0;
};

using CategoryOrder = std::vector<CategoryStat>;

// Stable ascending sort of `stats` by one f64 key per record, compared with a
// plain less-than: a NaN key is neither less nor greater than anything, so it
// behaves like a tie. Short lists use straight insertion, longer ones a
// bottom-up merge; both are deterministic for any keys.
void stable_sort_by_key(std::span<CategoryStat> stats, std::span<const double> keys);

// Builds, in this sequence and each only when it applies and differs (by its
// bin sequence) from every order already kept: by bin (n <= 32), smoothed mean,
// shrunk Newton value (n >= 3 with a usable variance estimate), ratio and
// z-score (prototype_cap != 0 and n > max(prototype_cap, 32)). Never empty for
// n >= 1. `stats` is left untouched.
std::vector<CategoryOrder> category_candidate_orders(std::span<const CategoryStat> stats,
                                                     uint64_t prototype_cap, double prior_mean,
                                                     double prior_weight);

// The categorical mask that sends the first `count` categories of `order`
// left: bit b % 64 of word b / 64 set for each of their bins, sized to the
// largest of them.
std::vector<uint64_t> category_prefix_mask(std::span<const CategoryStat> order, size_t count);

}  // namespace vellox
