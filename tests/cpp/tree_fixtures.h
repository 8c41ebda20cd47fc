// Small builders shared by the tree and prediction tests: bins from edges,
// split candidates of every kind, and random ensembles grown with the tree
// builder.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/split/split_candidate.h"
#include "tree/tree_builder.h"

namespace vellox::testing {

// Bin of a value by the prediction rule (numeric clamps, categorical exact).
inline uint16_t bin_of(const std::vector<double>& e, bool cat, double v) {
  if (e.empty() || std::isnan(v)) return MISSING_BIN;
  const size_t i = static_cast<size_t>(std::lower_bound(e.begin(), e.end(), v) - e.begin());
  if (!cat) return static_cast<uint16_t>(std::min(i, e.size() - 1));
  return i < e.size() && e[i] == v ? static_cast<uint16_t>(i) : MISSING_BIN;
}

// Training bins of a row-major matrix with given edges (one vector per column).
inline BinnedData make_bins(const std::vector<std::vector<double>>& edges,
                            const std::vector<bool>& cat, const std::vector<double>& x,
                            size_t n_rows) {
  BinnedData d;
  const size_t nf = edges.size();
  d.bin_edges = edges;
  d.n_features = nf;
  d.n_raw_features = nf;
  d.n_rows = n_rows;
  d.is_categorical = cat;
  d.is_categorical.resize(nf, false);
  d.bin_indices.resize(nf * n_rows);
  d.cll_hash_bins.assign(nf * n_rows, 0);
  d.cll_is_categorical = d.is_categorical;
  d.cll_n_bins.assign(nf, 0);
  for (size_t f = 0; f < nf; ++f) {
    for (size_t r = 0; r < n_rows; ++r) {
      const uint16_t b = bin_of(edges[f], d.is_categorical[f], x[r * nf + f]);
      d.bin_indices[f * n_rows + r] = b;
      if (d.is_categorical[f]) d.cll_hash_bins[f * n_rows + r] = b;
    }
    if (d.is_categorical[f]) d.cll_n_bins[f] = edges[f].size() + 1;
  }
  return d;
}

inline SplitCandidate numeric_split(uint64_t f, uint64_t bin, bool missing_left = true) {
  SplitCandidate c;
  c.gain = 1.0;
  c.feature = f;
  c.threshold_bin = bin;
  c.missing_goes_left = missing_left;
  return c;
}

inline SplitCandidate cat_split(uint64_t f, std::vector<uint64_t> mask, bool missing_left = true) {
  SplitCandidate c = numeric_split(f, 0, missing_left);
  c.is_cat = true;
  c.cat_mask = std::move(mask);
  return c;
}

inline SplitCandidate oblique_split(uint32_t f1, uint32_t f2, float w0, float w1, float thr,
                                    bool missing_left = true) {
  SplitCandidate c = numeric_split(f1, 0, missing_left);
  c.is_oblique = true;
  c.oblique_features = {f1, f2};
  c.oblique_weights = {w0, w1};
  c.oblique_threshold = thr;
  return c;
}

inline SplitCandidate cat_pair_split(uint64_t f, uint32_t g, std::vector<uint8_t> a,
                                     std::vector<uint8_t> b, uint64_t cells, uint8_t k,
                                     bool missing_left = true) {
  SplitCandidate c = numeric_split(f, 0, missing_left);
  c.is_cat_pair = true;
  c.feat2 = g;
  c.bucket_map_a = std::move(a);
  c.bucket_map_b = std::move(b);
  c.cell_mask = cells;
  c.k_buckets = k;
  return c;
}

// A stump: node 0 split by `c`, leaves 1 (left) and 2 (right) with the given
// values and row counts.
inline DecisionTree stump(SplitCandidate c, double left = -1.0, double right = 1.0,
                          uint32_t n_left = 0, uint32_t n_right = 0) {
  TreeBuilder b = tree_builder_with_capacity(3);
  add_node(b);
  const auto [l, r] = apply_split_to_node(b, 0, std::move(c), 0.5);
  b.values[l] = left;
  b.values[r] = right;
  b.node_count[l] = n_left;
  b.node_count[r] = n_right;
  return tree_from_builder(std::move(b));
}

// A complete random tree of the given depth over numeric features with
// `n_bins` bins each; leaf values in [-1, 1]. Node statistics are filled so
// blended and pruned walks have weights.
inline DecisionTree random_tree(std::mt19937_64& rng, size_t n_features, size_t n_bins,
                                size_t depth) {
  TreeBuilder b = tree_builder_with_capacity(size_t{2} << depth);
  add_node(b);
  std::uniform_int_distribution<size_t> feat(0, n_features - 1);
  std::uniform_int_distribution<size_t> bin(0, n_bins - 1);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::vector<std::pair<uint32_t, size_t>> frontier{{0u, 0u}};
  while (!frontier.empty()) {
    const auto [node, d] = frontier.back();
    frontier.pop_back();
    b.node_count[node] = 1000u >> d;
    b.node_h_sum[node] = static_cast<double>(1000u >> d);
    if (d == depth) {
      b.values[node] = val(rng);
      continue;
    }
    const auto [l, r] =
        apply_split_to_node(b, node, numeric_split(feat(rng), bin(rng), rng() & 1u), val(rng));
    frontier.push_back({r, d + 1});
    frontier.push_back({l, d + 1});
  }
  return tree_from_builder(std::move(b));
}

// Random row-major matrix with about `missing` NaNs per value.
inline std::vector<double> random_rows(std::mt19937_64& rng, size_t n_rows, size_t n_cols,
                                       double missing = 0.02) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x(n_rows * n_cols);
  for (double& v : x) v = u(rng) < missing ? std::nan("") : u(rng) * 100.0;
  return x;
}

// Evenly spaced numeric edges over [0, 100].
inline std::vector<std::vector<double>> even_edges(size_t n_cols, size_t n_bins) {
  std::vector<std::vector<double>> edges(n_cols);
  for (auto& e : edges) {
    for (size_t i = 0; i < n_bins; ++i) e.push_back(100.0 * static_cast<double>(i + 1) / n_bins);
  }
  return edges;
}

}  // namespace vellox::testing
