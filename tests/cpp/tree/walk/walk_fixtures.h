// Fixtures of the walk tests on raw rows: awkward edge lists, adversarial
// rows over them and random trees of numeric splits.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/tree_builder.h"
#include "tree/walk/heap_walk.h"
#include "tree_fixtures.h"

namespace vellox::testing {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Edge lists with the awkward cases: signed zeros, repeated edges, infinite
// edges, a single edge, and a long even list.
inline std::vector<std::vector<double>> awkward_edges() {
  return {
      {-1.0, -0.0, 0.5, 2.0},
      {0.0, 1.0, 1.0, 3.0, 3.0, 7.0},
      {-kInf, -2.0, 5.0, kInf},
      {4.0},
      even_edges(1, 40)[0],
      {-3.0, 0.0, 10.0, 1e300},
  };
}

// Values on, beside, between, below and above every edge, plus NaN, +-inf
// and both zeros, in a random order.
inline std::vector<double> adversarial_rows(std::mt19937_64& rng,
                                     const std::vector<std::vector<double>>& edges,
                                     size_t n_rows) {
  std::vector<std::vector<double>> pools(edges.size());
  for (size_t c = 0; c < edges.size(); ++c) {
    auto& p = pools[c];
    p = {std::nan(""), -std::nan(""), kInf, -kInf, 0.0, -0.0, 1e308, -1e308};
    for (const double e : edges[c]) {
      p.push_back(e);
      p.push_back(std::nextafter(e, kInf));
      p.push_back(std::nextafter(e, -kInf));
    }
    p.push_back(edges[c].back() + 1.0);
    p.push_back(edges[c].front() - 1.0);
  }
  std::vector<double> x(n_rows * edges.size());
  for (size_t r = 0; r < n_rows; ++r) {
    for (size_t c = 0; c < edges.size(); ++c) {
      x[r * edges.size() + c] = pools[c][rng() % pools[c].size()];
    }
  }
  return x;
}

// A split on a random column whose threshold bin ranges over every edge, the
// last edge and beyond it (including the 0xFFFF threshold).
inline SplitCandidate random_numeric_split(std::mt19937_64& rng,
                                    const std::vector<std::vector<double>>& edges) {
  const size_t f = rng() % edges.size();
  const uint64_t pick = rng() % (edges[f].size() + 3);
  const uint64_t bin = pick == edges[f].size() + 2 ? MISSING_BIN : pick;
  return numeric_split(f, bin, rng() & 1u);
}

// A tree of at most `depth` levels with random leaf values; leaf_at(d) says
// whether a node at depth d below `depth` is a leaf, split_at(d) gives the
// split of one that is not.
template <class LeafAt, class SplitAt>
inline DecisionTree grow_test_tree(std::mt19937_64& rng, size_t depth, LeafAt&& leaf_at,
                            SplitAt&& split_at) {
  TreeBuilder b = tree_builder_with_capacity(size_t{2} << depth);
  add_node(b);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::vector<std::pair<uint32_t, size_t>> frontier{{0u, 0u}};
  while (!frontier.empty()) {
    const auto [node, d] = frontier.back();
    frontier.pop_back();
    if (d == depth || leaf_at(d)) {
      b.values[node] = val(rng);
      continue;
    }
    const auto [l, r] = apply_split_to_node(b, node, split_at(d), val(rng));
    frontier.push_back({r, d + 1});
    frontier.push_back({l, d + 1});
  }
  return tree_from_builder(std::move(b));
}

// Random splits, leaves at mixed depths.
inline DecisionTree random_threshold_tree(std::mt19937_64& rng,
                                   const std::vector<std::vector<double>>& edges, size_t depth) {
  return grow_test_tree(
      rng, depth, [&](size_t d) { return d > 1 && rng() % 5 == 0; },
      [&](size_t) { return random_numeric_split(rng, edges); });
}

inline BinnedData bins_with(const std::vector<std::vector<double>>& edges) {
  BinnedData d;
  d.bin_edges = edges;
  d.n_features = d.n_raw_features = edges.size();
  d.is_categorical.assign(edges.size(), false);
  d.cll_is_categorical.assign(edges.size(), false);
  d.cll_n_bins.assign(edges.size(), 0);
  return d;
}

// A complete tree of the given depth whose every node of a level takes that
// level's random split.
inline DecisionTree symmetric_tree(std::mt19937_64& rng, const std::vector<std::vector<double>>& edges,
                            size_t depth) {
  std::vector<SplitCandidate> level;
  for (size_t l = 0; l < depth; ++l) level.push_back(random_numeric_split(rng, edges));
  return grow_test_tree(
      rng, depth, [](size_t) { return false; },
      [&](size_t d) { return SplitCandidate(level[d]); });
}

inline std::vector<uint64_t> as_bits(const std::vector<double>& v) {
  std::vector<uint64_t> out;
  for (const double x : v) out.push_back(std::bit_cast<uint64_t>(x));
  return out;
}

// Turns the heap walk off for a scope (as on a processor without it).
struct HeapWalkOff {
  explicit HeapWalkOff(bool off) { set_heap_walk_enabled(!off); }
  ~HeapWalkOff() { set_heap_walk_enabled(true); }
};

}  // namespace vellox::testing
