// Small multi-output data sets for the multi-output split tests: bins given
// per feature, class-major gradients and hessians, row-major probabilities.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/split/multiout/multiout_scan.h"

namespace vellox::testing {

struct MultiOutSet {
  BinnedData bins;
  std::vector<double> g, h, p;
  size_t K = 0;
  size_t n = 0;
  std::vector<uint32_t> rows;

  MultiOutData data() const { return MultiOutData{bins, g, h, p, K, n}; }
  std::vector<double> G() const { return sums(g); }
  std::vector<double> H() const { return sums(h); }
  std::vector<double> sums(const std::vector<double>& v) const {
    std::vector<double> s(K, 0.0);
    for (uint32_t r : rows)
      for (size_t k = 0; k < K; ++k) s[k] += v[k * n + r];
    return s;
  }
};

// One column of bins per feature (MISSING_BIN for missing); n_bins[f] is the
// number of bins (edges for numeric features, edges + 1 for categorical ones).
inline BinnedData bins_from_columns(const std::vector<std::vector<uint16_t>>& columns,
                                    const std::vector<size_t>& n_bins, const std::vector<bool>& cat) {
  BinnedData d;
  const size_t nf = columns.size();
  d.n_features = nf;
  d.n_raw_features = nf;
  d.n_rows = nf == 0 ? 0 : columns[0].size();
  d.is_categorical = cat;
  d.is_categorical.resize(nf, false);
  d.bin_edges.resize(nf);
  for (size_t f = 0; f < nf; ++f) {
    const size_t edges = d.is_categorical[f] ? n_bins[f] - 1 : n_bins[f];
    for (size_t e = 0; e < edges; ++e) d.bin_edges[f].push_back(static_cast<double>(e));
    d.bin_indices.insert(d.bin_indices.end(), columns[f].begin(), columns[f].end());
  }
  return d;
}

// Softmax probabilities of random logits, g = p - onehot(y), h = p (1 - p);
// labels follow feature 0's bin (mod K) with probability `signal`.
inline MultiOutSet random_set(size_t n, size_t K, const std::vector<size_t>& n_bins, const std::vector<bool>& cat,
                              double missing_rate, uint64_t seed, double signal = 0.7) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::vector<uint16_t>> cols(n_bins.size(), std::vector<uint16_t>(n));
  for (size_t f = 0; f < n_bins.size(); ++f)
    for (size_t r = 0; r < n; ++r)
      cols[f][r] = u(rng) < missing_rate ? MISSING_BIN : static_cast<uint16_t>(rng() % n_bins[f]);
  MultiOutSet s;
  s.bins = bins_from_columns(cols, n_bins, cat);
  s.K = K;
  s.n = n;
  s.g.assign(K * n, 0.0);
  s.h.assign(K * n, 0.0);
  s.p.assign(n * K, 0.0);
  for (size_t r = 0; r < n; ++r) {
    const uint16_t b0 = cols[0][r];
    const size_t y = (b0 != MISSING_BIN && u(rng) < signal) ? b0 % K : rng() % K;
    double z = 0.0;
    std::vector<double> e(K);
    for (size_t k = 0; k < K; ++k) z += (e[k] = std::exp(u(rng) - 0.5));
    for (size_t k = 0; k < K; ++k) {
      const double p = e[k] / z;
      s.p[r * K + k] = p;
      s.g[k * n + r] = p - (k == y ? 1.0 : 0.0);
      s.h[k * n + r] = p * (1.0 - p);
    }
  }
  for (size_t r = 0; r < n; ++r) s.rows.push_back(static_cast<uint32_t>(r));
  return s;
}

// Two categorical features with la and lb levels whose classes (K = 3) follow
// an XOR of (level a == 0) and (level b < 2): no single-feature split helps, a
// pair split does. Feature 2 is numeric noise.
inline MultiOutSet xor_set(size_t n, size_t la, size_t lb) {
  MultiOutSet s = random_set(n, 3, {la, lb, 6}, {true, true, false}, 0.02, 41, 0.0);
  for (size_t r = 0; r < n; ++r) {
    const uint16_t a = s.bins.bin_indices[r], b = s.bins.bin_indices[n + r];
    if (a == MISSING_BIN || b == MISSING_BIN) continue;
    const size_t y = ((a == 0) != (b < 2)) ? 0 : 1;
    for (size_t k = 0; k < 3; ++k) s.g[k * n + r] = s.p[r * 3 + k] - (k == y ? 1.0 : 0.0);
  }
  return s;
}

inline MultiOutScanScratch scratch_for(const MultiOutSet& s, bool full) {
  MultiOutScanScratch sc;
  sc.size_for(s.K, multiout_max_bins(s.bins), full);
  return sc;
}

}  // namespace vellox::testing
