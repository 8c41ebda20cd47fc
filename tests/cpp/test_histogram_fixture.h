// Small synthetic binned matrices for the histogram and split-search tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "tree/bins/binned_data.h"

namespace vellox::testing_fixture {

// Settings for one synthetic column; for a categorical column the bin values run to bins - 1, one
// past the last code, so that value lands in the bin after every code.
struct FeatureSpec {
  uint64_t bins = 8;
  bool categorical = false;
  double missing_rate = 0.0;  // share of rows with MISSING_BIN
};

// Bins drawn uniformly; numeric edges 0..bins-1, categorical codes 0..bins-2
// (bin count = codes + 1). Builds the non-missing lists and, on request, the
// row-major cache.
inline BinnedData make_binned(uint64_t n_rows, const std::vector<FeatureSpec>& specs, uint64_t seed,
                              bool row_major = false) {
  // One generator serves every feature in turn, so the same seed and specs always give the same
  // matrix, and a feature's draws depend on the specs before it.
  std::mt19937_64 rng(seed);
  BinnedData d;
  d.n_rows = n_rows;
  d.n_features = specs.size();
  d.n_raw_features = specs.size();
  // bin_indices is feature-major: feature f, row r sits at f * n_rows + r.
  d.bin_indices.resize(n_rows * specs.size());
  // Starts at 0 and gains one entry per feature, so feature f's non-missing entries are the range
  // [offsets[f], offsets[f + 1]).
  d.non_missing_offsets.push_back(0);
  for (size_t f = 0; f < specs.size(); ++f) {
    const FeatureSpec& s = specs[f];
    std::vector<double> edges;
    const uint64_t n_edges = s.categorical ? s.bins - 1 : s.bins;
    for (uint64_t e = 0; e < n_edges; ++e) edges.push_back(static_cast<double>(e));
    d.bin_edges.push_back(edges);
    d.is_categorical.push_back(s.categorical);
    std::uniform_int_distribution<uint64_t> bin(0, s.bins - 1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    uint32_t non_missing = 0;
    for (uint64_t r = 0; r < n_rows; ++r) {
      // The missing draw is taken on every row, even at rate 0; the bin draw only on rows that are
      // present.
      const bool miss = u(rng) < s.missing_rate;
      const uint16_t b = miss ? MISSING_BIN : static_cast<uint16_t>(bin(rng));
      d.bin_indices[f * n_rows + r] = b;
      if (!miss) ++non_missing;
    }
    const bool has_missing = non_missing < n_rows;
    d.feature_has_missing.push_back(has_missing);
    d.feature_non_missing_count.push_back(non_missing);
    // A feature with no missing row adds no entries, which leaves it an empty range.
    if (has_missing) {
      for (uint64_t r = 0; r < n_rows; ++r) {
        const uint16_t b = d.bin_indices[f * n_rows + r];
        if (b == MISSING_BIN) continue;
        d.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
        d.non_missing_bin_values.push_back(b);
      }
    }
    d.non_missing_offsets.push_back(d.non_missing_row_indices.size());
  }
  // The cache holds the same bins transposed, at r * n_features + f.
  if (row_major) {
    d.row_major_cache.resize(n_rows * specs.size());
    for (uint64_t r = 0; r < n_rows; ++r)
      for (size_t f = 0; f < specs.size(); ++f)
        d.row_major_cache[r * specs.size() + f] = d.bin_indices[f * n_rows + r];
  }
  return d;
}

// Gradients with a signal in feature 0's low bins, and positive hessians.
inline void make_grad_hess(const BinnedData& d, uint64_t seed, std::vector<double>& g, std::vector<double>& h) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.2, 1.5);
  g.resize(d.n_rows);
  h.resize(d.n_rows);
  for (uint64_t r = 0; r < d.n_rows; ++r) {
    // With feature-major bins, index r is feature 0's bin for row r: bins 0 to 2 shift the
    // gradient's mean to +1.5, other bins and missing rows to -0.5; hessians lie in [0.2, 1.5).
    const uint16_t b = d.bin_indices[r];
    g[r] = noise(rng) + (b != MISSING_BIN && b < 3 ? 1.5 : -0.5);
    h[r] = u(rng);
  }
}

inline std::vector<uint32_t> all_rows(uint64_t n) {
  std::vector<uint32_t> rows(n);
  for (uint64_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(i);
  return rows;
}

}  // namespace vellox::testing_fixture
