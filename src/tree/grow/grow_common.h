// Pieces every single-output grower shares: the damped node value, the
// candidate feature list, per-node feature sampling, the goes-left rule of a
// split (the partition itself is in row_partition.h) and the argument checks
// done once per tree.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/split/histogram.h"
#include "tree/walk/routing.h"
#include "tree/grow/row_partition.h"
#include "tree/split/split_candidate.h"

namespace vellox {

// The L1 soft threshold; the identity when l1 <= 0 (or NaN).
inline double soft_threshold(double x, double l1) {
  if (!(l1 > 0.0)) return x;
  if (x > l1) return x - l1;
  if (x < -l1) return x + l1;
  return 0.0;
}

// v = -soft(G, l1) / (H + lambda + lambda / sqrt(max(n, 1))).
inline double damped_node_value(double G, double H, uint64_t n, double lambda, double l1) {
  const double nn = n > 0 ? static_cast<double>(n) : 1.0;
  return -soft_threshold(G, l1) / (H + lambda + lambda / std::sqrt(nn));
}

// max(min_child_weight, 1e-10) with NaN -> 1e-10.
inline double floored_min_child_weight(double mcw) { return std::fmax(mcw, 1e-10); }

// A row count as stored in node_count (saturating).
inline uint32_t node_count_of(uint64_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(n);
}

// Every feature f < n_features with mask[f] == 1, ascending. A mask shorter
// than n_features is a caller's fault.
std::vector<uint64_t> candidate_feature_list(const BinnedData& data, std::span<const uint8_t> mask);

// Largest bin count over all features of the matrix, at least 1.
uint64_t max_bin_count(const BinnedData& data);

// Per-node sample size max(trunc(fraction * k), 1) when fraction < 1; nothing
// otherwise (NaN included).
std::optional<uint64_t> sampled_feature_count(double fraction, uint64_t k);

// The first min(m, k) entries of a copy of `candidates` shuffled by a
// generator seeded with `seed`.
std::vector<uint64_t> sample_features(std::span<const uint64_t> candidates, uint64_t m, uint64_t seed);

// x^n by repeated squaring (the integer power of the thermal depth factor).
double powi(double x, int64_t n);

// Reservation for a tree grown to max_depth on n rows: min(2^(max_depth+1),
// 2n + 1, 65,536) nodes. Never a limit and never a shift past 63 bits.
size_t builder_reservation(uint64_t max_depth, uint64_t n_rows);

// Faults unless every row is below the bins' row count and the lengths of g
// and h; afterwards growers read g, h and the columns without checks.
void check_grow_rows(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                     std::span<const uint32_t> rows, const char* who);

// Inline goes-left rules of the oblique and categorical-pair kinds (the
// answers of split_goes_left, an oblique sum in the same f64 arithmetic).
struct ObliqueRule {
  const uint16_t* column1;
  const uint16_t* column2;  // nullptr: one feature
  double weight1, weight2, threshold;
  bool missing_left;
  bool operator()(uint32_t row) const {
    const uint16_t b1 = column1[row];
    if (b1 == MISSING_BIN) return missing_left;
    double s = static_cast<double>(b1) * weight1;
    if (column2 != nullptr) {
      const uint16_t b2 = column2[row];
      if (b2 == MISSING_BIN) return missing_left;
      s += static_cast<double>(b2) * weight2;
    }
    return s <= threshold;
  }
};

struct CatPairRule {
  const uint16_t* column_a;
  const uint16_t* column_b;
  const uint8_t* map_a;
  const uint8_t* map_b;
  size_t size_a, size_b;
  uint64_t k_buckets;
  uint64_t cell_mask;
  bool missing_left;
  // An undecided row (a missing bin, one outside a map, k 0, a cell past 64)
  // takes the missing side.
  bool operator()(uint32_t row) const {
    const uint16_t b1 = column_a[row], b2 = column_b[row];
    if (b1 == MISSING_BIN || b2 == MISSING_BIN || b1 >= size_a || b2 >= size_b || k_buckets == 0)
      return missing_left;
    const uint64_t cell = k_buckets * map_a[b1] + map_b[b2];
    return cell < 64 ? (cell_mask >> cell) & 1u : missing_left;
  }
};

// The goes-left rule of one candidate on training rows, with direct column
// reads (the same answers as split_goes_left). A candidate naming a feature
// outside the bins takes split_goes_left, which reports the fault. Rows must
// have passed check_grow_rows.
class SplitRouter {
 public:
  SplitRouter(const SplitCandidate& c, const BinnedData& data);
  bool goes_left(uint32_t row) const {
    if (!plain_) return other_goes_left(row);
    const uint16_t b = column_[row];
    if (is_cat_) return b == MISSING_BIN ? missing_left_ : mask_has_bin(c_->cat_mask, b);
    const bool missing = b == MISSING_BIN;
    return (missing & missing_left_) | (!missing & (b <= threshold_));
  }

  // The pieces of a numeric threshold rule, for loops that inline it.
  struct Numeric {
    const uint16_t* column;
    uint64_t threshold;
    bool missing_left;
  };
  std::optional<Numeric> numeric() const {
    if (!plain_ || is_cat_) return std::nullopt;
    return Numeric{column_, threshold_, missing_left_};
  }

  // Calls f with an inline rule (a callable on a row) for oblique and pair
  // candidates, and with goes_left for the others; for loops over many rows.
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (other_ == Other::Oblique) return f(oblique_);
    if (other_ == Other::CatPair) return f(pair_);
    return f([this](uint32_t row) { return goes_left(row); });
  }

 private:
  enum class Other : uint8_t { Generic, Oblique, CatPair };
  // Out of line, so that goes_left stays small enough to inline.
  bool other_goes_left(uint32_t row) const;

  const SplitCandidate* c_;
  const BinnedData* data_;
  const uint16_t* column_ = nullptr;
  uint64_t threshold_ = 0;
  ObliqueRule oblique_{};
  CatPairRule pair_{};
  Other other_ = Other::Generic;
  bool plain_ = false;
  bool is_cat_ = false;
  bool missing_left_ = true;
};

// The left child's sums: those the split search carried, else summed over the
// left child's rows.
inline GradHessSum split_left_sums(const SplitCandidate& c, std::span<const double> g, std::span<const double> h,
                                   std::span<const uint32_t> left_rows) {
  if (std::isfinite(c.left_grad_sum) && std::isfinite(c.left_hess_sum)) return {c.left_grad_sum, c.left_hess_sum};
  return sum_grad_hess(g, h, left_rows);
}

// Of a split node's two children, the one whose histogram a grower builds
// from its rows (the other is the parent minus it): the one with fewer rows,
// unless it has fewer than two (it is a leaf at once and needs none).
inline bool left_child_is_built(size_t nl, size_t nr) { return (nl >= 2 && nr >= 2) ? nl <= nr : nl < 2; }

// Hands out the children's histograms once `built` holds the histogram of the
// child left_child_is_built names and the parent's buffer holds parent -
// built: the other child takes the parent's buffer, the built child takes
// `built` when both children have two rows or more (it goes back to the pool
// otherwise). Items are a grower's pending nodes with `hist` and `has_hist`.
template <class Item>
void hand_out_child_histograms(Item& parent, NodeHistogram&& built, Item& left, Item& right, size_t nl,
                               size_t nr, HistogramPool& pool) {
  const bool left_small = left_child_is_built(nl, nr);
  Item& small = left_small ? left : right;
  Item& large = left_small ? right : left;
  large.hist = std::move(parent.hist);
  large.has_hist = true;
  parent.has_hist = false;
  if (nl >= 2 && nr >= 2) {
    small.hist = std::move(built);
    small.has_hist = true;
  } else {
    release_histogram_buffer(pool, std::move(built));
  }
}

// Sum of g and h over the rows the router sends left, in row order.
std::pair<double, double> left_sums(std::span<const double> g, std::span<const double> h,
                                    std::span<const uint32_t> rows, const SplitRouter& router);

}  // namespace vellox
