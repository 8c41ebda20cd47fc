/*
 * Chooses the focus feature of each tree and the feature masks from per-feature pressures. Without
 * adaptive order, cyclic_feature rotates through the features by the tree's global index.
 * CyclicRound carries state across choose calls. It first visits every feature once, highest
 * pressure first. With reuse it then keeps revisiting features, scored by pressure discounted by
 * visit count and a repeat penalty, and gives none once pressure drops below a share of the
 * pressure at construction. NclRound discounts pressures by how often each feature was already
 * picked, and ncl_tree_count sizes the tree count from how spread the pressures are.
 */
#include "model/rounds/cyclic_features.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "util/stable_sort.h"

namespace vellox {

namespace {

// Revisit preference: the feature chosen last is penalised by this factor,
// each earlier visit by this share.
constexpr double kLastChosenPenalty = 1.35;
constexpr double kVisitPenalty = 0.65;

// Returns 0 when there are no entries or none is positive. A NaN never wins, because std::max
// keeps best when the comparison with NaN is false.
double largest_pressure(PressureCache& plain) {
  double best = 0.0;
  for (double p : plain.all()) best = std::max(best, p);
  return best;
}

// Features ordered by score, highest first, equal scores in index order.
std::vector<uint64_t> order_by_score(std::span<const double> scores) {
  std::vector<uint64_t> order(scores.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  stable_sort_fixed(std::span<uint64_t>(order),
                    [&](uint64_t a, uint64_t b) { return scores[a] > scores[b]; });
  return order;
}

}  // namespace

// For example, round 2, tree 1, 3 trees and 4 features give (6 + 1) % 4 = 3.
uint64_t cyclic_feature(uint64_t round, uint64_t tree, uint64_t trees, uint64_t n_features) {
  return n_features == 0 ? 0 : (round * trees + tree) % n_features;
}

CyclicRound::CyclicRound(const VelloxModel& m, uint64_t n_features, PressureCache& plain)
    : adaptive_(m.adaptive_cyclic_order),
      reuse_(m.adaptive_cyclic_order && m.cyclic_feature_reuse),
      stop_ratio_(m.cyclic_revisit_min_pressure_ratio),
      n_features_(n_features) {
  // Without adaptive order there is no state, and choose always rotates.
  if (!adaptive_) return;
  remaining_.resize(n_features);
  std::iota(remaining_.begin(), remaining_.end(), uint64_t{0});
  if (reuse_) {
    visits_.assign(n_features, 0);
    // The stop test's reference pressure is taken once, here. Without a positive ratio, choose
    // skips the test.
    if (stop_ratio_ > 0.0) start_pressure_ = largest_pressure(plain);
  }
}

std::optional<uint64_t> CyclicRound::choose(uint64_t round, uint64_t tree, uint64_t trees,
                                            PressureCache& plain) {
  // The rotation takes over when order is not adaptive, or when the first pass is done and reuse
  // is off.
  if (!adaptive_ || (remaining_.empty() && !reuse_)) {
    return cyclic_feature(round, tree, trees, n_features_);
  }
  if (!remaining_.empty()) {
    // Stale pressures are refreshed together (in parallel) before the scan.
    const std::span<const double> pressures = plain.all();
    // Only a strictly larger pressure replaces the best, and erase keeps the rest in order, so
    // ties always go to the lowest feature index.
    size_t best = 0;
    double best_pressure = pressures[remaining_[0]];
    for (size_t i = 1; i < remaining_.size(); ++i) {
      const double p = pressures[remaining_[i]];
      if (p > best_pressure) {
        best = i;
        best_pressure = p;
      }
    }
    const uint64_t f = remaining_[best];
    remaining_.erase(remaining_.begin() + static_cast<std::ptrdiff_t>(best));
    if (reuse_) {
      ++visits_[f];
      last_ = f;
    }
    return f;
  }
  // A revisit tree.
  if (start_pressure_ > 0.0 && stop_ratio_ > 0.0 &&
      largest_pressure(plain) < start_pressure_ * stop_ratio_) {
    return std::nullopt;
  }
  const std::span<const double> pressures = plain.all();
  std::optional<uint64_t> best;
  double best_score = 0.0;
  for (uint64_t f = 0; f < n_features_; ++f) {
    const double penalty = last_ && *last_ == f ? kLastChosenPenalty : 1.0;
    // For example, pressure 3, two visits and chosen last give 3 / (1.35 * (0.65 * 2 + 1)) = 3 /
    // 3.105, about 0.966.
    const double score =
        pressures[f] / (penalty * (kVisitPenalty * static_cast<double>(visits_[f]) + 1.0));
    // Feature 0 is taken whatever its score, and later features need a strictly larger score.
    if (!best || score > best_score) {
      best = f;
      best_score = score;
    }
  }
  // This happens only with n_features_ equal to 0.
  if (!best) return std::nullopt;  // no features at all
  ++visits_[*best];
  last_ = best;
  return best;
}

std::vector<uint64_t> pressure_order(std::span<const double> pressures) {
  return order_by_score(pressures);
}

std::vector<uint8_t> NclRound::adaptive_mask(const VelloxModel& m,
                                             std::span<const double> pressures) {
  const uint64_t n = pressures.size();
  std::vector<uint8_t> mask(n, 0);
  if (n == 0) return mask;
  const double rate = m.colsample_bytree >= 0.0 ? std::min(m.colsample_bytree, 1.0) : 0.0;  // NaN -> 0
  const double wanted = std::ceil(rate * static_cast<double>(n));
  // k = ceil(rate * n) clamped to [1, n], so rate 0.25 with n = 10 gives ceil(2.5) = 3.
  const uint64_t k = std::clamp<uint64_t>(static_cast<uint64_t>(std::max(wanted, 1.0)), 1, n);
  std::vector<double> scores(n);
  for (uint64_t f = 0; f < n; ++f) {
    scores[f] = pressures[f] /
                (m.adaptive_feature_mask_penalty * static_cast<double>(mask_counts[f]) + 1.0);
  }
  const std::vector<uint64_t> order = order_by_score(scores);
  for (uint64_t i = 0; i < k; ++i) {
    mask[order[i]] = 1;
    // Counts grow with each mask, so the same features score lower in later masks.
    ++mask_counts[order[i]];
  }
  return mask;
}

std::optional<uint64_t> NclRound::root_anchor(const VelloxModel& m,
                                              std::span<const double> pressures) {
  std::optional<uint64_t> best;
  double best_score = 0.0;
  for (uint64_t f = 0; f < pressures.size(); ++f) {
    // Non-finite or non-positive pressures are skipped, so the result is empty when none is
    // usable.
    if (!(std::isfinite(pressures[f]) && pressures[f] > 0.0)) continue;
    const double score =
        pressures[f] / (m.adaptive_root_anchor_penalty * static_cast<double>(anchor_counts[f]) + 1.0);
    if (!best || score > best_score) {
      best = f;
      best_score = score;
    }
  }
  if (best) ++anchor_counts[*best];
  return best;
}

// e = (sum q)^2 / sum q^2 over the positive finite pressures, clamped to [1, n], and the result is
// floor(sqrt(e / 2)) capped at `configured`. Eight equal pressures give e = 8 and 2 trees, and
// four give sqrt(2), so 1 tree.
uint64_t ncl_tree_count(std::span<const double> split_pressures, uint64_t configured) {
  const uint64_t n = split_pressures.size();
  // n counts every entry, including the ones skipped below.
  if (n < 2) return configured;
  double sum = 0.0, squares = 0.0;
  for (double q : split_pressures) {
    if (!(q > 0.0) || q == std::numeric_limits<double>::infinity()) continue;
    sum += q;
    squares += q * q;
  }
  if (!(sum > 0.0 && squares > 0.0)) return 1;
  const double e = std::clamp(sum * sum / squares, 1.0, static_cast<double>(n));
  if (!(e > 1.0)) return 1;
  const double k = std::floor(std::sqrt(0.5 * e));
  // An e between 1 and 2 floors to 0 and lands here.
  if (!(k >= 1.0)) return 1;
  return std::min(static_cast<uint64_t>(k), configured);
}

}  // namespace vellox
