#include "model/rounds/column_sampling.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>

#include "util/stable_sort.h"

namespace vellox {

namespace {

// Below this a uniform draw is raised before the double logarithm.
constexpr double kSmallestUniform = 1e-15;
// Decays at or below this take the direct power for every tree.
constexpr double kTinyDecay = 1e-9;
constexpr uint32_t kNoSplit = 4294967295u;

// The first k entries of `list` after the generator's shuffle (none when the
// list has fewer than two entries).
void shuffle_unless_single(std::vector<uint64_t>& list, Rng& rng) {
  if (list.size() >= 2) rng.shuffle(std::span<uint64_t>(list));
}

}  // namespace

uint64_t sampled_column_count(double rate, uint64_t n) {
  if (rate >= 1.0) return n;
  const double k = std::floor(rate * static_cast<double>(n));
  if (!(k >= 1.0)) return std::min<uint64_t>(1, n);
  return std::min<uint64_t>(static_cast<uint64_t>(k), n);
}

std::vector<uint8_t> sample_columns_diverse(const VelloxModel& m, Rng& rng, uint64_t n) {
  const double d = m.diversity_penalty;
  std::vector<uint8_t> mask(n, 0);
  if (m.colsample_bytree >= 1.0 && !(d > 0.0)) {
    std::fill(mask.begin(), mask.end(), uint8_t{1});
    return mask;
  }
  const uint64_t k = sampled_column_count(m.colsample_bytree, n);
  const std::vector<double>& usage = m.feature_usage_ema;
  if (d > 0.0 && usage.size() == n) {
    double largest = 1e-9;
    for (double u : usage) {
      if (u > largest) largest = u;  // NaN entries never win
    }
    std::vector<double> keys(n);
    for (uint64_t f = 0; f < n; ++f) {
      const double u = std::max(rng.uniform_f64(), kSmallestUniform);
      keys[f] = -std::log(-std::log(u)) - d * usage[f] / largest;
    }
    std::vector<uint64_t> order(n);
    std::iota(order.begin(), order.end(), uint64_t{0});
    stable_sort_fixed(std::span<uint64_t>(order),
                      [&](uint64_t a, uint64_t b) { return keys[a] > keys[b]; });
    for (uint64_t i = 0; i < k; ++i) mask[order[i]] = 1;
    return mask;
  }
  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), uint64_t{0});
  shuffle_unless_single(order, rng);
  for (uint64_t i = 0; i < k; ++i) mask[order[i]] = 1;
  return mask;
}

std::vector<uint8_t> sample_columns_by_view(const VelloxModel& m, Rng& rng, uint64_t n,
                                            uint64_t round, uint64_t tree) {
  const std::vector<uint32_t>& groups = m.feature_view_groups;
  if (groups.size() != n || n == 0) return sample_columns_diverse(m, rng, n);
  const uint64_t largest = *std::max_element(groups.begin(), groups.end());
  if (largest == 0) return sample_columns_diverse(m, rng, n);
  const uint64_t per_round = std::max<uint64_t>(m.n_trees_per_round, 1);
  const uint64_t chosen = (tree + round * per_round) % largest + 1;
  std::vector<uint64_t> shared, members;
  for (uint64_t f = 0; f < n; ++f) {
    if (groups[f] == 0) shared.push_back(f);
    if (groups[f] == chosen) members.push_back(f);
  }
  if (members.empty()) return sample_columns_diverse(m, rng, n);

  std::vector<uint64_t> pool = shared;
  pool.insert(pool.end(), members.begin(), members.end());
  std::vector<uint8_t> mask(n, 0);
  if (m.colsample_bytree >= 1.0) {
    for (uint64_t f : pool) mask[f] = 1;
    return mask;
  }
  const uint64_t k = sampled_column_count(m.colsample_bytree, pool.size());
  shuffle_unless_single(pool, rng);
  bool has_shared = false, has_member = false;
  for (uint64_t i = 0; i < k; ++i) {
    mask[pool[i]] = 1;
    (groups[pool[i]] == 0 ? has_shared : has_member) = true;
  }
  // A view without shared features has none to add (and draws nothing).
  if (!has_shared && !shared.empty()) mask[shared[rng.uniform_below(shared.size())]] = 1;
  if (!has_member) mask[members[rng.uniform_below(members.size())]] = 1;
  return mask;
}

void update_feature_usage_ema(VelloxModel& m, uint64_t n) {
  if (!(m.diversity_penalty > 0.0)) return;
  std::vector<double>& usage = m.feature_usage_ema;
  usage.assign(n, 0.0);
  const uint64_t trees = m.trees.size();
  if (n == 0 || trees == 0) return;
  const double d = m.diversity_decay;
  // Oldest tree first, the weight divided by d from tree to tree; a decay
  // at or below 1e-9 gives every tree the oldest tree's weight. Two cases
  // would lose every weight that way and take the direct power per tree
  // instead: d = 0 (the newest tree weighs 1) and a start that is 0 or
  // subnormal (d^(N-1) lost below the smallest normal after thousands of
  // trees).
  double weight = (1.0 - d) * std::pow(d, static_cast<double>(trees - 1));
  const bool direct = d == 0.0 || !std::isnormal(weight);
  const bool divide = !direct && d > kTinyDecay;
  std::vector<uint64_t> seen(n, UINT64_MAX);  // tree index of a feature's last count
  for (uint64_t j = 0; j < trees; ++j) {
    if (direct) weight = (1.0 - d) * std::pow(d, static_cast<double>(trees - 1 - j));
    for (uint32_t f : m.trees[j].split_features) {
      if (f == kNoSplit || f >= n || seen[f] == j) continue;
      seen[f] = j;
      usage[f] += weight;
    }
    if (divide) weight /= d;
  }
}

}  // namespace vellox
