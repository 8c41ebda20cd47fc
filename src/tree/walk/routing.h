// The goes-left rule of every split kind, for split candidates and for the
// stored nodes of a tree, plus the checked node reads every walker shares.
//
// Walkers never trust a tree's shape: every child index must be greater than
// its parent's and inside the tree (so a walk always ends), and every bin is
// read through a source that faults on a feature outside it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/split/split_candidate.h"
#include "util/errors.h"

namespace vellox {

// Answers of the categorical-pair routes.
inline constexpr uint8_t ROUTE_RIGHT = 0;
inline constexpr uint8_t ROUTE_LEFT = 1;
inline constexpr uint8_t ROUTE_UNDECIDED = 2;

[[noreturn]] void throw_tree_fault(const std::string& what);

// ---- Checked reads of a stored node -----------------------------------------

// Entry v of a per-node array every walked node must have.
template <class V>
inline auto node_field(const V& vec, size_t v, const char* name) -> decltype(vec[v]) {
  if (v >= vec.size()) {
    throw_tree_fault(std::string("tree node ") + std::to_string(v) + ": field `" + name +
                     "` has only " + std::to_string(vec.size()) + " entries");
  }
  return vec[v];
}

// A per-node flag whose absence reads as false.
inline bool node_flag(const std::vector<bool>& vec, size_t v) { return v < vec.size() && vec[v]; }

inline bool missing_side_left(const DecisionTree& t, size_t v) {
  return node_field(t.missing_goes_left, v, "missing_goes_left");
}

// The chosen child of internal node v; it must lie after v and inside the tree.
inline size_t child_of(const DecisionTree& t, size_t v, bool left) {
  const uint32_t c = left ? node_field(t.left_children, v, "left_children")
                          : node_field(t.right_children, v, "right_children");
  if (c <= v || c >= t.split_features.size()) {
    throw_tree_fault("tree node " + std::to_string(v) + ": child " + std::to_string(c) +
                     " is not after its parent inside " +
                     std::to_string(t.split_features.size()) + " nodes");
  }
  return c;
}

inline void require_root(const DecisionTree& t) {
  if (t.split_features.empty()) throw_tree_fault("tree has no nodes");
}

inline bool is_cat_pair_node(const DecisionTree& t, size_t v) {
  return v < t.cat_pair_feat2.size() && t.cat_pair_feat2[v] != NO_FEATURE;
}

// Threshold of an oblique or score node; a missing entry compares false.
inline double node_threshold(const DecisionTree& t, size_t v) {
  return v < t.oblique_thresholds.size() ? static_cast<double>(t.oblique_thresholds[v])
                                         : std::numeric_limits<double>::quiet_NaN();
}

// Whether both two-per-node oblique slots of node v exist.
inline bool has_oblique_slots(const DecisionTree& t, size_t v) {
  return 2 * v + 1 < t.oblique_features.size() && 2 * v + 1 < t.oblique_weights.size();
}

// ---- Bin sources --------------------------------------------------------------

// One row of a feature-major matrix: feature f at f * stride + row.
struct FeatureMajorRow {
  std::span<const uint16_t> bins;
  uint64_t stride = 0;
  uint64_t row = 0;

  bool has(uint64_t f) const { return row < stride && f < bins.size() / stride; }
  uint16_t bin(uint64_t f) const {
    if (!has(f)) fault(f);
    return bins[f * stride + row];
  }
  // The bin of a leaf-term feature; nothing for a feature outside the matrix.
  std::optional<uint16_t> try_bin(uint64_t f) const {
    if (!has(f)) return std::nullopt;
    return bins[f * stride + row];
  }
  [[noreturn]] void fault(uint64_t f) const;
};

// One row of a row-major matrix of the given width.
struct RowMajorRow {
  const uint16_t* row_bins = nullptr;  // the row's first entry
  uint64_t width = 0;

  bool has(uint64_t f) const { return f < width; }
  uint16_t bin(uint64_t f) const {
    if (!has(f)) fault(f);
    return row_bins[f];
  }
  std::optional<uint16_t> try_bin(uint64_t f) const {
    if (!has(f)) return std::nullopt;
    return row_bins[f];
  }
  [[noreturn]] void fault(uint64_t f) const;
};

// Row `row` of a row-major matrix; faults when the row lies outside it.
RowMajorRow row_major_row(std::span<const uint16_t> bins, uint64_t width, uint64_t row);
// Row `row` of a feature-major matrix; faults when row >= stride.
FeatureMajorRow feature_major_row(std::span<const uint16_t> bins, uint64_t stride, uint64_t row);

// ---- Raw values ---------------------------------------------------------------

// First index whose edge is not below v (the count of edges below v); nothing
// for an empty vector or a NaN.
inline std::optional<size_t> edge_lower_bound(std::span<const double> edges, double v) {
  if (edges.empty() || std::isnan(v)) return std::nullopt;
  return static_cast<size_t>(std::lower_bound(edges.begin(), edges.end(), v) - edges.begin());
}

// Numeric bin of a non-NaN value against non-empty edges: the first edge not
// below it, clamped to the last index (the training rule).
inline size_t numeric_bin_of(std::span<const double> edges, double v) {
  const size_t i = static_cast<size_t>(std::lower_bound(edges.begin(), edges.end(), v) -
                                       edges.begin());
  return i < edges.size() ? i : edges.size() - 1;
}

// Category match: the first code not below v, accepted within 0.5; nothing
// for NaN or an unknown category.
inline std::optional<size_t> category_match(std::span<const double> codes, double v) {
  const auto i = edge_lower_bound(codes, v);
  if (!i || *i >= codes.size() || !(std::fabs(codes[*i] - v) < 0.5)) return std::nullopt;
  return i;
}

// Edge vector of feature f; a feature beyond the stored edges is a fault.
const std::vector<double>& edges_of(const BinnedData& d, uint64_t f);

// ---- Goes-left rules ------------------------------------------------------------

// The categorical-pair route from two non-missing category bins.
inline uint8_t cat_pair_route_from_bins(const DecisionTree& t, size_t v, uint64_t b1,
                                        uint64_t b2) {
  static const std::vector<uint8_t> kEmpty;
  const auto& a = v < t.cat_pair_bucket_map_a.size() ? t.cat_pair_bucket_map_a[v] : kEmpty;
  const auto& b = v < t.cat_pair_bucket_map_b.size() ? t.cat_pair_bucket_map_b[v] : kEmpty;
  if (b1 >= a.size() || b2 >= b.size()) return ROUTE_UNDECIDED;
  const uint64_t k = v < t.cat_pair_k_buckets.size() ? t.cat_pair_k_buckets[v] : 0;
  if (k == 0) return ROUTE_UNDECIDED;
  const uint64_t cell = k * a[b1] + b[b2];
  if (cell >= 64) return ROUTE_UNDECIDED;
  const uint64_t mask = v < t.cat_pair_cell_mask.size() ? t.cat_pair_cell_mask[v] : 0;
  return ((mask >> cell) & 1u) ? ROUTE_LEFT : ROUTE_RIGHT;
}

template <class Src>
inline uint8_t cat_pair_route_src(const DecisionTree& t, size_t v, const Src& src) {
  const uint16_t b1 = src.bin(t.split_features[v]);
  const uint16_t b2 = src.bin(t.cat_pair_feat2[v]);
  if (b1 == MISSING_BIN || b2 == MISSING_BIN) return ROUTE_UNDECIDED;
  return cat_pair_route_from_bins(t, v, b1, b2);
}

// Left for a category bin whose bit is set in the mask; any other bin right.
inline bool mask_has_bin(const std::vector<uint64_t>& mask, uint64_t b) {
  return b / 64 < mask.size() && ((mask[b / 64] >> (b % 64)) & 1u);
}

// The missing, categorical and numeric tests of node v on bin b.
inline bool plain_goes_left(const DecisionTree& t, size_t v, uint16_t b) {
  if (b == MISSING_BIN) return missing_side_left(t, v);
  if (node_flag(t.is_cat_split, v)) {
    static const std::vector<uint64_t> kEmpty;
    return mask_has_bin(v < t.cat_left_masks.size() ? t.cat_left_masks[v] : kEmpty, b);
  }
  return b <= node_field(t.split_bins, v, "split_bins");
}

// Oblique sum test on bins: nothing when a bin is missing (missing side).
template <class Src>
inline std::optional<bool> oblique_goes_left_src(const DecisionTree& t, size_t v,
                                                 const Src& src) {
  if (!has_oblique_slots(t, v)) return std::nullopt;
  const uint32_t f1 = t.oblique_features[2 * v];
  const uint32_t f2 = t.oblique_features[2 * v + 1];
  if (f1 == NO_FEATURE) return std::nullopt;
  const uint16_t b1 = src.bin(f1);
  if (b1 == MISSING_BIN) return std::nullopt;
  double s = static_cast<double>(b1) * static_cast<double>(t.oblique_weights[2 * v]);
  if (f2 != NO_FEATURE) {
    const uint16_t b2 = src.bin(f2);
    if (b2 == MISSING_BIN) return std::nullopt;
    s += static_cast<double>(b2) * static_cast<double>(t.oblique_weights[2 * v + 1]);
  }
  return s <= node_threshold(t, v);
}

// The full goes-left rule of stored node v (not a score node) on a bin source:
// oblique, then categorical pair (undecided: missing side), then the plain tests.
template <class Src>
inline bool stored_goes_left(const DecisionTree& t, size_t v, const Src& src) {
  if (node_flag(t.is_oblique_split, v)) {
    const auto left = oblique_goes_left_src(t, v, src);
    return left ? *left : missing_side_left(t, v);
  }
  if (is_cat_pair_node(t, v)) {
    const uint8_t route = cat_pair_route_src(t, v, src);
    return route == ROUTE_UNDECIDED ? missing_side_left(t, v) : route == ROUTE_LEFT;
  }
  return plain_goes_left(t, v, src.bin(t.split_features[v]));
}

// The candidate's rule on a training row of `data`.
bool split_goes_left(const SplitCandidate& c, const BinnedData& data, uint64_t row);

// Categorical-pair routes of stored node `node`: ROUTE_RIGHT, ROUTE_LEFT or
// ROUTE_UNDECIDED.
uint8_t cat_pair_route_binned(const DecisionTree& t, size_t node, const BinnedData& data,
                              uint64_t row);
uint8_t cat_pair_route_bins(const DecisionTree& t, size_t node, std::span<const uint16_t> bins,
                            uint64_t stride, uint64_t row);
uint8_t cat_pair_route_raw(const DecisionTree& t, size_t node,
                           const std::vector<std::vector<double>>& bin_edges,
                           std::span<const double> x);

}  // namespace vellox
