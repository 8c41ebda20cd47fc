// Trees and bins for the leaf post-processing tests: complete trees over one
// numeric feature (bin b reaches the b-th leaf from the left) and leaf-term
// layouts to check which slots a step scales.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "model/model_record.h"
#include "model/params.h"
#include "test_grow_fixture.h"
#include "tree/decision_tree.h"
#include "tree/tree_builder.h"

namespace vellox::leaf_post {

inline VelloxModel default_model() {
  VelloxModel m;
  normalise_parameters(m);
  return m;
}

// A complete tree of the given depth splitting feature `feature` (bins
// 0 .. 2^depth - 1) at the middle of each node's bin range; nodes are stored
// level by level, so the leaves are the last 2^depth nodes, left to right.
inline DecisionTree complete_tree(uint32_t depth, uint32_t feature = 0) {
  TreeBuilder b = tree_builder_with_capacity(2u << depth);
  add_node(b);
  std::vector<std::pair<uint32_t, uint32_t>> range{{0, (1u << depth) - 1}};
  for (uint32_t v = 0; v < (1u << depth) - 1; ++v) {
    const auto [lo, hi] = range[v];
    const uint32_t mid = (lo + hi) / 2;
    SplitCandidate c;
    c.gain = 1.0;
    c.feature = feature;
    c.threshold_bin = mid;
    apply_split_to_node(b, v, std::move(c), 0.0);
    range.push_back({lo, mid});
    range.push_back({mid + 1, hi});
  }
  return tree_from_builder(std::move(b));
}

inline uint32_t first_leaf(uint32_t depth) { return (1u << depth) - 1; }

// Gives every node `k` ramp slots, a pair slope and `q` product slots, all
// holding `slope`, and a lookup table of two cells on node `table_node`.
inline void add_terms(DecisionTree& t, uint64_t k, uint64_t q, double slope, size_t table_node) {
  const size_t n = t.n_nodes();
  t.ramp_k = k;
  t.ramp_slopes.assign(n * k, slope);
  t.ramp_features.assign(n * k, 0);
  t.leaf_pair_slopes.assign(n, slope);
  t.leaf_pair_features.assign(2 * n, 0);
  t.quad_n_interactions = q;
  t.quad_pairs.assign(q, {0, 0});
  t.quad_slopes.assign(n * q, slope);
  CatLookup tab;
  tab.bin_values = {slope, 2 * slope};
  tab.default_value = slope;
  t.cat_lookups[table_node] = tab;
}

// Every additive-term slot of a node (ramp, pair, product), in that order.
inline std::vector<double> node_terms(const DecisionTree& t, size_t v) {
  std::vector<double> out;
  for (uint64_t i = 0; i < t.ramp_k; ++i) out.push_back(t.ramp_slopes[v * t.ramp_k + i]);
  out.push_back(t.leaf_pair_slopes[v]);
  for (uint64_t i = 0; i < t.quad_n_interactions; ++i) {
    out.push_back(t.quad_slopes[v * t.quad_n_interactions + i]);
  }
  return out;
}

inline std::vector<uint32_t> all_rows(size_t n) {
  std::vector<uint32_t> r(n);
  for (size_t i = 0; i < n; ++i) r[i] = static_cast<uint32_t>(i);
  return r;
}

}  // namespace vellox::leaf_post
