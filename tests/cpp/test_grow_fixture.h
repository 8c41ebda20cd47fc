// Small binned matrices with explicit bins and tree comparisons for the
// grower tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <random>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox::grow_fixture {

// Feature-major bins from explicit columns (one vector of bins per feature).
// Feature f has bins[f] bins (numeric edges 0..bins-1, or bins-1 category
// codes for a categorical feature).
inline BinnedData bins_from_columns(const std::vector<std::vector<uint16_t>>& cols,
                                    const std::vector<uint64_t>& bins, const std::vector<bool>& cat = {}) {
  BinnedData d;
  d.n_features = cols.size();
  d.n_raw_features = cols.size();
  d.n_rows = cols.empty() ? 0 : cols[0].size();
  d.non_missing_offsets.push_back(0);
  for (size_t f = 0; f < cols.size(); ++f) {
    const bool c = f < cat.size() && cat[f];
    std::vector<double> edges;
    for (uint64_t e = 0; e < (c ? bins[f] - 1 : bins[f]); ++e) edges.push_back(static_cast<double>(e));
    d.bin_edges.push_back(edges);
    d.is_categorical.push_back(c);
    uint32_t kept = 0;
    for (const uint16_t b : cols[f]) {
      d.bin_indices.push_back(b);
      kept += b != MISSING_BIN;
    }
    d.feature_has_missing.push_back(kept < d.n_rows);
    d.feature_non_missing_count.push_back(kept);
    if (kept < d.n_rows) {
      for (uint64_t r = 0; r < d.n_rows; ++r) {
        if (cols[f][r] == MISSING_BIN) continue;
        d.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
        d.non_missing_bin_values.push_back(cols[f][r]);
      }
    }
    d.non_missing_offsets.push_back(d.non_missing_row_indices.size());
  }
  return d;
}

// n rows of nf numeric features with `bins` bins drawn uniformly, gradients
// that depend on features 0 and 1 plus noise, hessians in [0.5, 1.5].
struct RandomProblem {
  BinnedData data;
  std::vector<double> g, h;
  std::vector<uint32_t> rows;
};

inline RandomProblem random_problem(uint64_t n, uint64_t nf, uint64_t bins, uint64_t seed,
                                    double missing_rate = 0.0) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<uint16_t>> cols(nf, std::vector<uint16_t>(n));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (uint64_t f = 0; f < nf; ++f)
    for (uint64_t r = 0; r < n; ++r)
      cols[f][r] = (f % 3 == 2 && u(rng) < missing_rate) ? MISSING_BIN : static_cast<uint16_t>(rng() % bins);
  RandomProblem p;
  p.data = bins_from_columns(cols, std::vector<uint64_t>(nf, bins));
  std::normal_distribution<double> noise(0.0, 1.0);
  p.g.resize(n);
  p.h.resize(n);
  for (uint64_t r = 0; r < n; ++r) {
    const double a = cols[0][r] < bins / 2 ? 1.0 : -1.0;
    const double b = (nf > 1 && cols[1][r] != MISSING_BIN && cols[1][r] < bins / 3) ? 0.7 : -0.2;
    p.g[r] = a + b + 0.5 * noise(rng);
    p.h[r] = 0.5 + u(rng);
  }
  p.rows.resize(n);
  for (uint64_t r = 0; r < n; ++r) p.rows[r] = static_cast<uint32_t>(r);
  return p;
}

// Gradients in steps of 1/8 and hessians in {0.5, 1, 1.5}: every sum of a
// few thousand of them is exact, so any summation order (a difference
// included) gives the same bits, and a mismatch is a wrong row, not rounding.
inline void make_dyadic(std::vector<double>& g, std::vector<double>& h) {
  for (size_t r = 0; r < g.size(); ++r) {
    g[r] = std::round(8.0 * g[r]) / 8.0;
    h[r] = 0.5 * static_cast<double>(1 + r % 3);
  }
}

// Every array of two trees equal, values bit for bit.
inline void expect_same_tree(const DecisionTree& a, const DecisionTree& b) {
  ASSERT_EQ(a.n_nodes(), b.n_nodes());
  EXPECT_EQ(a.split_features, b.split_features);
  EXPECT_EQ(a.split_bins, b.split_bins);
  EXPECT_EQ(a.left_children, b.left_children);
  EXPECT_EQ(a.right_children, b.right_children);
  EXPECT_EQ(a.missing_goes_left, b.missing_goes_left);
  EXPECT_EQ(a.is_cat_split, b.is_cat_split);
  EXPECT_EQ(a.cat_left_masks, b.cat_left_masks);
  EXPECT_EQ(a.node_count, b.node_count);
  for (size_t i = 0; i < a.n_nodes(); ++i) {
    EXPECT_EQ(std::memcmp(&a.values[i], &b.values[i], sizeof(double)), 0) << "value of node " << i;
    EXPECT_EQ(std::memcmp(&a.node_h_sum[i], &b.node_h_sum[i], sizeof(double)), 0) << "h_sum of node " << i;
  }
}

inline double damped(double G, double H, double n, double lambda) {
  return -G / (H + lambda + lambda / std::sqrt(std::max(n, 1.0)));
}

}  // namespace vellox::grow_fixture
