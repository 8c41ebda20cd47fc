// Feature pressure: how much one split on a single feature could gain on a
// round's gradient and hessian lists, and the choosers built on it (the
// main-effect feature, the adaptive cyclic order, the tree count of a
// negative-correlation round). Also the partner search of cyclic trees.
//
// Summation order: every per-bin and per-cell sum runs over the training rows
// in increasing row index on the calling thread, so a pressure is the same on
// any pool; `all_feature_pressures` computes features independently.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

// How pressures are scored: `split_pessimism`, the round lambda (or
// `lambda_reg`) and the minimum gain a chosen feature must beat (`gamma`).
struct PressureSettings {
  double pessimism = 0.0;
  double lambda = 1.0;
  double min_gain = 0.0;
};

// Rows whose bin is missing or above 4,096 are ignored. With totals G, H and
// per-bin sums G[b], H[b] (h floored at 1e-12, NaN h -> 1e-12), lambda' =
// max(lambda, 1e-12):
//   score = sum_{H[b] > 1e-12} G[b]^2 / (lambda' + H[b]) - G^2 / (lambda' + H)
// (0 unless finite and > 0; 0 when H <= 1e-12 or fewer than two bins seen).
// With pessimism > 0 and at least 64 rows the two row halves of a fixed hash
// are scored alike (s0, s1); m = 2 min(s0, s1), p = min(pessimism, 0.5):
// m <= 0 gives (1 - p) score, else min(score, m) * clamp(1 - p max(ln B, 1)
// (1 - a), 0.35, 1) with agreement a = min(m / (score + 1e-12), 1).
// 0 for a feature beyond the bins or bins without rows.
double feature_pressure(const BinnedData& bins, uint64_t f, std::span<const double> g,
                        std::span<const double> h, const PressureSettings& s);

// The pressure of every feature of the bins, in index order.
std::vector<double> all_feature_pressures(const BinnedData& bins, std::span<const double> g,
                                          std::span<const double> h, const PressureSettings& s);

// The pressures of one round's lists, each feature computed when first asked
// for and kept until the lists or that feature's bins change (the caller
// says which by `invalidate`).
class PressureCache {
 public:
  // Binds the lists (which must outlive the binding) and drops every value.
  void bind(const BinnedData& bins, std::span<const double> g, std::span<const double> h,
            const PressureSettings& s);
  void invalidate_all() { std::fill(fresh_.begin(), fresh_.end(), uint8_t{0}); }
  void invalidate(uint64_t f) {
    if (f < fresh_.size()) fresh_[f] = 0;
  }
  double get(uint64_t f);
  // Every feature's pressure in index order (stale ones recomputed in parallel).
  std::span<const double> all();

 private:
  const BinnedData* bins_ = nullptr;
  std::span<const double> g_, h_;
  PressureSettings settings_;
  std::vector<double> values_;
  std::vector<uint8_t> fresh_;
};

// The clear leader of (feature, score) pairs given in feature order: among
// finite positive scores of features other than `exclude`, sorted highest
// first (stable), the first when it beats max(min_gain, 0) + 1e-12 and leads
// the second by 1.03 (its share of the total >= clamp(2 / k, 0.045, 0.22))
// or by 1.75 (smaller share); none otherwise.
std::optional<uint64_t> pick_best_score(std::vector<std::pair<uint64_t, double>> scores,
                                        std::optional<uint64_t> exclude, double min_gain);

// `pick_best_score` over the pressures of every feature, s.min_gain as floor.
std::optional<uint64_t> pick_pressure_feature(const BinnedData& bins, std::span<const double> g,
                                              std::span<const double> h,
                                              std::optional<uint64_t> exclude,
                                              const PressureSettings& s);

// The feature whose joint cell table with f (`cyclic_partner_bins` cells per
// side) gains most beyond both features alone, when that interaction beats
// `cyclic_partner_min_pressure_ratio` times f's pressure. Categorical
// features and features of fewer than two bins never partner.
// `table`, when given, holds the cells of these bins (shared by the trees of
// a round); otherwise the call builds its own.
struct PartnerCells;
std::optional<uint64_t> pick_cyclic_partner(const VelloxModel& m, const BinnedData& bins,
                                            uint64_t f, std::span<const double> g,
                                            std::span<const double> h, double lambda,
                                            const PartnerCells* table = nullptr);

// Each row's cell along every feature that may partner (B =
// clamp(`cyclic_partner_bins`, 2, 32) cells per feature: min(B b / n_bins,
// B - 1)), kNoCell where the bin is missing or beyond the feature's bin
// count; empty for the other features.
struct PartnerCells {
  static constexpr uint8_t kNoCell = 255;
  uint64_t cells = 2;
  std::vector<std::vector<uint8_t>> of_feature;
  PartnerCells(const VelloxModel& m, const BinnedData& bins);
};

}  // namespace vellox
