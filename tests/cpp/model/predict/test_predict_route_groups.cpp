#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "model/predict/predict.h"
#include "model/predict/predict_route_groups.h"
#include "tree/walk/heap_walk.h"
#include "tree/walk/walk_fixtures.h"
#include "tree_fixtures.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using testing::as_bits;
using testing::HeapWalkOff;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A threshold copy of a stump on slot `slot` at `threshold`, leaves a, b.
ThresholdTree stump_copy(uint32_t slot, double threshold, double a, double b) {
  ThresholdTree t;
  t.nodes = {{threshold, slot, 1}, {kInf, 0, 1}, {kInf, 0, 2}};
  t.values = {0.0, a, b};
  t.depth = 1;
  return t;
}

TEST(RouteGroups, GroupOnlyTheCopiesOfOneSlotThatRouteAsClassZero) {
  // K = 3 classes, d = 2 slots: round r, slot t, class k is tree (3r + k) * 2 + t.
  // Round 0 slot 0: all three share; slot 1: class 1 differs (another
  // threshold), classes 0 and 2 share. Round 1 slot 0: class 0 differs from
  // the others, which then group with nobody; slot 1: all share, but -0.0
  // and +0.0 thresholds are one route. Round 2 is cut after two trees.
  std::vector<ThresholdTree> c(14);
  const auto set = [&](uint64_t r, uint64_t t, uint64_t k, uint32_t slot, double thr) {
    c[(3 * r + k) * 2 + t] = stump_copy(slot, thr, 0.1 * double(k), 1.0 + double(r));
  };
  for (uint64_t k = 0; k < 3; ++k) set(0, 0, k, 0, 1.5);
  set(0, 1, 0, 1, 2.0), set(0, 1, 1, 1, 2.5), set(0, 1, 2, 1, 2.0);
  set(1, 0, 0, 0, 1.0), set(1, 0, 1, 1, 1.0), set(1, 0, 2, 1, 1.0);
  set(1, 1, 0, 2, 0.0), set(1, 1, 1, 2, -0.0), set(1, 1, 2, 2, 0.0);
  c[12] = stump_copy(0, 3.0, 1, 2);
  c[13] = stump_copy(0, 3.0, 3, 4);  // slot 1 of class 0: no partner in the cut round
  const RouteGroups g = find_route_groups(c, 3, 2);
  ASSERT_EQ(g.groups.size(), 3u);
  EXPECT_EQ(g.groups[0].members, (std::vector<uint64_t>{0, 2, 4}));
  EXPECT_EQ(g.groups[0].classes, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(g.groups[1].members, (std::vector<uint64_t>{1, 5}));
  EXPECT_EQ(g.groups[1].classes, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(g.groups[1].lane_masks, (std::vector<uint8_t>{0b101}));
  EXPECT_EQ(g.groups[2].members, (std::vector<uint64_t>{7, 9, 11}));
  const std::vector<int32_t> want_of{0, 1, 0, -1, 0, 1, -1, 2, -1, 2, -1, 2, -1, -1};
  EXPECT_EQ(g.group_of, want_of);
  // Walk order: (round, slot) in order, classes within; followers left out.
  EXPECT_EQ(class_slot_order(14, 3, 2, g), (std::vector<uint64_t>{0, 1, 3, 6, 8, 10, 7, 12, 13}));
  // One class: nothing to share.
  EXPECT_TRUE(find_route_groups(c, 1, 2).empty());
}

// The literal sum a group's rows must give, one member at a time.
template <class Leaf>
std::vector<double> group_sum_reference(const RouteGroup& g, const std::vector<double>& mults,
                                        const std::vector<Leaf>& leaf, std::vector<double> acc) {
  for (size_t q = 0; q < leaf.size(); ++q) {
    for (const uint64_t k : g.classes) {
      double& a = acc[q * g.lanes + k];
      a = a + g.values[leaf[q] * g.lanes + k] * mults[k];
    }
  }
  return acc;
}

TEST(RouteGroups, AGroupAddsToItsMembersClassesOnlyAsTheScalarSum) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  constexpr uint32_t kLeaves = 300;  // wide leaf numbers reach past a byte
  // One, two and three vectors of classes; some classes without a member.
  for (const uint64_t k_all : {3u, 10u, 19u}) {
    RouteGroup g;
    g.lanes = (k_all + 7) / 8 * 8;
    g.lane_masks.assign(g.lanes / 8, 0);
    for (uint64_t k = 0; k < k_all; ++k) {
      if (k % 3 == 1) continue;
      g.members.push_back(10 * k);
      g.classes.push_back(k);
      g.lane_masks[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    }
    g.values.resize(kLeaves * g.lanes);
    for (double& v : g.values) v = u(rng);
    std::vector<double> mults(k_all);
    for (double& m : mults) m = u(rng);
    const size_t n = 77;
    // Sums start at -0.0 (a +0.0 added would flip them) and NaN payloads.
    std::vector<double> acc(n * g.lanes);
    for (size_t i = 0; i < acc.size(); ++i) {
      acc[i] = i % 5 == 0 ? -0.0 : i % 7 == 0 ? std::bit_cast<double>(0x7ff8dead00000000ull) : u(rng);
    }
    std::vector<uint8_t> small(n);
    std::vector<uint32_t> wide(n);
    for (size_t q = 0; q < n; ++q) small[q] = static_cast<uint8_t>(rng() % 256), wide[q] = rng() % kLeaves;
    std::vector<double> got = acc;
    add_group_rows(g, mults.data(), small.data(), n, got.data());
    EXPECT_EQ(as_bits(got), as_bits(group_sum_reference(g, mults, small, acc))) << k_all;
    got = acc;
    add_group_rows(g, mults.data(), wide.data(), n, got.data());
    EXPECT_EQ(as_bits(got), as_bits(group_sum_reference(g, mults, wide, acc))) << k_all;
  }
}

// A tree of `depth` levels over `edges`: with `symmetric` one split per level,
// else a split per node and some leaves from depth 2 on.
DecisionTree shaped_tree(std::mt19937_64& rng, const std::vector<std::vector<double>>& edges,
                         size_t depth, bool symmetric) {
  std::vector<SplitCandidate> level;
  const auto split = [&] {
    const size_t f = rng() % edges.size();
    return testing::numeric_split(f, rng() % (edges[f].size() + 1), rng() & 1u);
  };
  for (size_t l = 0; l < depth; ++l) level.push_back(split());
  TreeBuilder b = tree_builder_with_capacity(size_t{2} << depth);
  add_node(b);
  std::vector<std::pair<uint32_t, size_t>> todo{{0u, 0u}};
  while (!todo.empty()) {
    const auto [node, d] = todo.back();
    todo.pop_back();
    if (d == depth || (!symmetric && d >= 2 && rng() % 6 == 0)) continue;
    const auto [l, r] = apply_split_to_node(b, node, symmetric ? level[d] : split(), 0.0);
    todo.push_back({r, d + 1});
    todo.push_back({l, d + 1});
  }
  return tree_from_builder(std::move(b));
}

// Fresh values on every node of t.
DecisionTree with_values(std::mt19937_64& rng, DecisionTree t) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (double& v : t.values) v = u(rng);
  return t;
}

// A multiclass ensemble of K classes and d = 2 laid out as multi-output
// rounds: each (round, slot) one structure copied per class with its own
// values, general (heap walk), symmetric (byte walk) or deeper (threshold
// walk); in every third slot class 1 has a structure of its own. Tree weights
// differ, so each member keeps its own multiplier.
VelloxModel multi_output_model(const std::vector<std::vector<double>>& edges, size_t n_classes,
                               size_t rounds) {
  std::mt19937_64 rng(17);
  VelloxModel m;
  m.task = "multiclass";
  m.n_classes = n_classes;
  m.multiclass_trees_per_class = 2;
  m.learning_rate = 0.3;
  m.multiclass_tree_lr_scale = 0.7;
  for (size_t k = 0; k < n_classes; ++k) m.class_base_scores.push_back(0.1 * double(k) - 0.2);
  m.binned = testing::make_bins(edges, {}, {}, 0);
  m.n_features = edges.size();
  for (size_t r = 0; r < rounds; ++r) {
    std::vector<DecisionTree> shape;
    for (size_t t = 0; t < 2; ++t) {
      const size_t kind = (2 * r + t) % 3;
      shape.push_back(shaped_tree(rng, edges, kind == 2 ? 8 : 5, kind == 1));
    }
    for (size_t k = 0; k < n_classes; ++k) {
      for (size_t t = 0; t < 2; ++t) {
        const bool own = k == 1 && (2 * r + t) % 3 == 0;
        m.trees.push_back(with_values(rng, own ? shaped_tree(rng, edges, 4, false) : shape[t]));
      }
    }
  }
  std::uniform_real_distribution<double> w(0.5, 1.5);
  for (size_t i = 0; i < m.trees.size(); ++i) m.dart_tree_weights.push_back(w(rng));
  return m;
}

// Calls of many rows walk each shared structure once; calls of one row walk
// the bins of every tree. Both give the same bits, for whole and truncated
// ensembles (a cut inside a round), on one thread and on eight, with and
// without the heap walk; also with more classes than groups are kept for.
class SharedWalks : public ::testing::TestWithParam<size_t> {};

TEST_P(SharedWalks, MatchOneRowCallsOnAnyThreadCount) {
  const size_t n_classes = GetParam();
  const auto edges = testing::even_edges(7, 40);
  const VelloxModel m = multi_output_model(edges, n_classes, n_classes > 3 ? 1 : 6);
  std::mt19937_64 rng(3);
  const size_t n_rows = 613, w = edges.size();
  const RowMatrix x{testing::random_rows(rng, n_rows, w, 0.1), n_rows, w};
  // 28 of 3 classes: round 4's slot 0 cut after classes 0 and 1.
  const uint64_t cut = n_classes == 3 ? 28 : m.trees.size() - 3;
  for (const uint64_t n_trees : {uint64_t{m.trees.size()}, cut}) {
    std::vector<double> want;
    for (size_t r = 0; r < n_rows; ++r) {
      const RowMatrix one{std::vector<double>(x.values.begin() + r * w, x.values.begin() + (r + 1) * w), 1, w};
      const auto row = run_predict(begin_predict_truncated(m, one, n_trees, std::nullopt));
      want.insert(want.end(), row.begin(), row.end());
    }
    for (const size_t threads : {1u, 8u}) {
      for (const bool off : {false, true}) {
        const HeapWalkOff scope(off);
        WorkerPool pool(threads);
        pool.run([&] {
          EXPECT_EQ(as_bits(run_predict(begin_predict_truncated(m, x, n_trees, std::nullopt))),
                    as_bits(want)) << n_trees << " " << threads << " " << off;
          if (n_trees == m.trees.size()) {
            EXPECT_EQ(as_bits(run_predict(begin_predict(m, x, std::nullopt))), as_bits(want));
          }
        });
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RouteGroups, SharedWalks,
                         ::testing::Values(size_t{3}, kMaxRouteClasses + 1));

}  // namespace
}  // namespace vellox
