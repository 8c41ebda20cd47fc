// Descent and leaf-output templates shared by the binned walkers and the
// score updates. A Src reads one row's bins (FeatureMajorRow, RowMajorRow).
#pragma once

#include <cmath>
#include <optional>

#include "tree/walk/routing.h"

namespace vellox::walk_detail {

enum class Descent { Plain, Full, Scored };

// Leaf reached from the root. Plain: missing, categorical and numeric tests
// only. Full: every stored kind but score nodes. Scored: also score nodes.
template <Descent kMode, class Src>
inline size_t descend(const DecisionTree& t, const Src& src, double score = 0.0) {
  require_root(t);
  size_t v = 0;
  for (;;) {
    const uint32_t f = t.split_features[v];
    if (f == NO_FEATURE) return v;
    bool left;
    if (kMode == Descent::Scored && f == SCORE_FEATURE) {
      left = std::isfinite(score) ? score <= node_threshold(t, v) : missing_side_left(t, v);
    } else if constexpr (kMode == Descent::Plain) {
      left = plain_goes_left(t, v, src.bin(f));
    } else {
      left = stored_goes_left(t, v, src);
    }
    v = child_of(t, v, left);
  }
}

// Sum of a leaf's ramp, pair and product terms. A term whose feature is
// NO_FEATURE, lies outside the source or has a missing bin adds nothing.
template <class Src>
inline double leaf_terms(const DecisionTree& t, size_t leaf, const Src& src) {
  double sum = 0.0;
  const uint64_t r = t.ramp_k;
  if (!t.ramp_slopes.empty() && r > 0 && leaf < t.ramp_features.size() / r) {
    for (uint64_t i = 0; i < r; ++i) {
      const size_t j = leaf * r + i;
      const uint32_t f = t.ramp_features[j];
      if (f == NO_FEATURE || j >= t.ramp_slopes.size()) continue;
      const auto b = src.try_bin(f);
      if (!b || *b == MISSING_BIN) continue;
      sum += t.ramp_slopes[j] * static_cast<double>(*b);
    }
  }
  if (leaf < t.leaf_pair_slopes.size() && 2 * leaf + 1 < t.leaf_pair_features.size()) {
    const uint32_t f1 = t.leaf_pair_features[2 * leaf];
    const uint32_t f2 = t.leaf_pair_features[2 * leaf + 1];
    if (f1 != NO_FEATURE && f2 != NO_FEATURE) {
      const auto b1 = src.try_bin(f1);
      const auto b2 = src.try_bin(f2);
      if (b1 && b2 && *b1 != MISSING_BIN && *b2 != MISSING_BIN) {
        sum += t.leaf_pair_slopes[leaf] * static_cast<double>(*b1) * static_cast<double>(*b2);
      }
    }
  }
  const uint64_t m = t.quad_n_interactions;
  if (m > 0 && leaf < t.quad_slopes.size() / m) {
    for (uint64_t i = 0; i < m && i < t.quad_pairs.size(); ++i) {
      const auto [a, b] = t.quad_pairs[i];
      if (a == NO_FEATURE || b == NO_FEATURE) continue;
      const auto ba = src.try_bin(a);
      const auto bb = src.try_bin(b);
      if (!ba || !bb || *ba == MISSING_BIN || *bb == MISSING_BIN) continue;
      sum += t.quad_slopes[leaf * m + i] * static_cast<double>(*ba) * static_cast<double>(*bb);
    }
  }
  return sum;
}

// Coarse bin of a numeric lookup key: min(K - 1, b * K / 256) in u64.
inline uint64_t coarse_bin(uint64_t b, uint64_t k) { return std::min<uint64_t>(k - 1, (b * k) / 256); }

// Table cell of a categorical table from its one to three keys.
inline uint64_t categorical_cell(const CatLookup& tab, uint64_t k1, std::optional<uint64_t> k2,
                                 std::optional<uint64_t> k3) {
  const uint64_t len = tab.bin_values.size();
  const uint64_t m = len < 2 ? 1 : len;
  if (!k2) return k1;
  if (!k3) return tab.pair_stride != 0 ? k1 * tab.pair_stride + *k2 : (k1 * 257 + *k2) % m;
  if (tab.pair_stride != 0 && tab.triple_stride != 0) {
    return tab.triple_stride * (k1 * tab.pair_stride + *k2) + *k3;
  }
  return (k1 * 257 + *k2 * 17 + *k3) % m;
}

inline double table_cell(const CatLookup& tab, uint64_t key) {
  return key < tab.bin_values.size() ? tab.bin_values[key] : tab.default_value;
}

// Lookup answer: numeric keys from the row's bins (a feature outside them is
// a fault), categorical keys from the key source (outside or missing: default).
template <class Src, class Keys>
inline double lookup_answer(const CatLookup& tab, const Src& src, const Keys& keys) {
  const double dflt = tab.default_value;
  if (tab.is_numeric) {
    const uint64_t k = tab.n_coarse_bins;
    const uint16_t b1 = src.bin(tab.feature);
    if (b1 == MISSING_BIN) return dflt;
    if (tab.feature2 == NO_FEATURE) return table_cell(tab, coarse_bin(b1, k));
    const uint16_t b2 = src.bin(tab.feature2);
    if (b2 == MISSING_BIN) return dflt;
    const uint64_t stride = tab.pair_stride != 0 ? tab.pair_stride : k;
    return table_cell(tab, coarse_bin(b2, k) + coarse_bin(b1, k) * stride);
  }
  const auto key = [&](uint32_t f) -> std::optional<uint64_t> {
    const auto b = keys.try_bin(f);
    if (!b || *b == MISSING_BIN) return std::nullopt;
    return *b;
  };
  const auto k1 = key(tab.feature);
  if (!k1) return dflt;
  if (tab.feature2 == NO_FEATURE) return table_cell(tab, *k1);
  const auto k2 = key(tab.feature2);
  if (!k2) return dflt;
  if (tab.feature3 == NO_FEATURE) return table_cell(tab, categorical_cell(tab, *k1, k2, std::nullopt));
  const auto k3 = key(tab.feature3);
  if (!k3) return dflt;
  return table_cell(tab, categorical_cell(tab, *k1, k2, k3));
}

inline bool has_term_arrays(const DecisionTree& t) {
  return !t.ramp_slopes.empty() || !t.leaf_pair_slopes.empty() || !t.quad_slopes.empty();
}

// values[leaf] plus the leaf's terms; a tree without term arrays returns the
// value itself, so every walk of a plain tree gives the same bits (a -0.0
// leaf stays -0.0).
template <class Src>
inline double value_plus_terms(const DecisionTree& t, size_t leaf, const Src& src) {
  const double value = node_field(t.values, leaf, "values");
  return has_term_arrays(t) ? value + leaf_terms(t, leaf, src) : value;
}

// Leaf output: the lookup table's answer, else value plus leaf terms.
template <class Src, class Keys>
inline double leaf_output(const DecisionTree& t, size_t leaf, const Src& src, const Keys& keys) {
  if (leaf < t.cat_lookups.size() && t.cat_lookups[leaf]) {
    return lookup_answer(*t.cat_lookups[leaf], src, keys);
  }
  return value_plus_terms(t, leaf, src);
}

inline bool has_leaf_extras(const DecisionTree& t) {
  if (has_term_arrays(t)) return true;
  for (const auto& l : t.cat_lookups) {
    if (l) return true;
  }
  return false;
}

}  // namespace vellox::walk_detail
