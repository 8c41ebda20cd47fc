// Small binned matrices with lookup keys for the leaf-model tests: key
// columns (categorical, CatLookup-eligible) and numeric columns given
// explicitly, with their gradients and hessians.
#pragma once

#include <cstdint>
#include <numeric>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/leaf/leaf_ramp_fit.h"

namespace vellox::leaf_fixture {

struct LeafProblem {
  BinnedData data;
  std::vector<double> g, h;
  std::vector<uint32_t> rows;

  LeafRowSums leaf() const {
    LeafRowSums l{g, h, rows, 0.0, 0.0};
    for (const uint32_t r : rows) {
      l.G += g[r];
      l.H += h[r];
    }
    return l;
  }
};

// Columns of key features first (their key counts in `keys`), then numeric
// columns with `numeric_bins` bins each. Hessians are 1.
inline LeafProblem leaf_problem(const std::vector<std::vector<uint16_t>>& key_cols,
                                const std::vector<uint64_t>& keys,
                                const std::vector<std::vector<uint16_t>>& num_cols, uint64_t numeric_bins,
                                const std::vector<double>& g) {
  std::vector<std::vector<uint16_t>> cols = key_cols;
  cols.insert(cols.end(), num_cols.begin(), num_cols.end());
  std::vector<uint64_t> bins = keys;
  std::vector<bool> cat(key_cols.size(), true);
  for (size_t i = 0; i < num_cols.size(); ++i) bins.push_back(numeric_bins);
  cat.resize(cols.size(), false);
  LeafProblem p;
  p.data = grow_fixture::bins_from_columns(cols, bins, cat);
  const uint64_t n = g.size();
  p.data.cll_hash_bins.assign(cols.size() * n, MISSING_BIN);
  p.data.cll_is_categorical = cat;
  p.data.cll_n_bins.assign(cols.size(), 0);
  for (size_t f = 0; f < key_cols.size(); ++f) {
    for (uint64_t r = 0; r < n; ++r) p.data.cll_hash_bins[f * n + r] = key_cols[f][r];
    p.data.cll_n_bins[f] = keys[f];
  }
  p.g = g;
  p.h.assign(n, 1.0);
  p.rows.resize(n);
  std::iota(p.rows.begin(), p.rows.end(), 0u);
  return p;
}

}  // namespace vellox::leaf_fixture
