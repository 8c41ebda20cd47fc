#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/split/multiout/test_multiout_fixture.h"
#include "tree/grow/grow_multiout_depthwise.h"
#include "tree/grow/grow_multiout_oblivious.h"
#include "tree/grow/multiout_level.h"
#include "tree/walk/walk_binned.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using testing::MultiOutSet;
using testing::random_set;

MultiOutGrowParams params_for(const MultiOutSet& s, const std::vector<uint8_t>& mask, uint64_t depth) {
  MultiOutGrowParams p;
  p.K = s.K;
  p.max_depth = depth;
  p.rules.feature_mask = mask;
  p.rules.seed = 17;
  p.rules.lambda_reg = 1.0;
  p.rules.min_child_weight = 1e-3;
  return p;
}

using Grower = DecisionTree (*)(const BinnedData&, std::span<const double>, std::span<const double>,
                                std::span<const double>, std::span<const uint32_t>, const MultiOutGrowParams&);
const Grower kGrowers[] = {grow_multiout_tree_depthwise, grow_multiout_tree_oblivious};

// Every node carries the class-0 placeholder of the rows reaching it, their
// count and their hessian sum over the classes; children hold their parent's
// rows between them.
void expect_node_statistics(const MultiOutSet& s, const DecisionTree& t, const std::vector<uint32_t>& rows,
                            double lambda) {
  const size_t nn = t.n_nodes();
  std::vector<double> G0(nn, 0.0), H0(nn, 0.0), Hs(nn, 0.0);
  std::vector<uint32_t> count(nn, 0);
  std::vector<uint32_t> parent(nn, 0);
  for (uint32_t q = 0; q < nn; ++q) {
    if (t.split_features[q] == NO_FEATURE) continue;
    parent[t.left_children[q]] = q;
    parent[t.right_children[q]] = q;
  }
  for (uint32_t r : rows) {
    // A row passes its leaf and every ancestor of it.
    for (uint32_t v = leaf_index_binned(t, s.bins, r);; v = parent[v]) {
      count[v] += 1;
      G0[v] += s.g[r];
      H0[v] += s.h[r];
      for (size_t k = 0; k < s.K; ++k) Hs[v] += s.h[k * s.n + r];
      if (v == 0) break;
    }
  }
  for (size_t v = 0; v < nn; ++v) {
    EXPECT_EQ(t.node_count[v], count[v]) << v;
    EXPECT_NEAR(t.node_h_sum[v], Hs[v], 1e-9) << v;
    if (count[v] > 0) {
      EXPECT_NEAR(t.values[v], multiout_placeholder(G0[v], H0[v], lambda, count[v]), 1e-9) << v;
    }
  }
}

TEST(MultiOutGrowers, StructuresCarryPlaceholdersAndCountsUnderBothPolicies) {
  const MultiOutSet s = random_set(400, 3, {8, 5, 6}, {false, true, false}, 0.1, 5);
  const std::vector<uint8_t> mask(3, 1);
  for (const Grower grow : kGrowers) {
    for (const bool coupled : {false, true}) {
      MultiOutGrowParams p = params_for(s, mask, 3);
      p.coupled = coupled;
      const DecisionTree t = grow(s.bins, s.g, s.h, s.p, s.rows, p);
      ASSERT_GT(t.n_nodes(), 1u);
      EXPECT_TRUE(t.ramp_slopes.empty() && t.quad_slopes.empty());
      for (size_t v = 0; v < t.n_nodes(); ++v) {
        if (t.split_features[v] == NO_FEATURE) continue;
        EXPECT_GT(t.left_children[v], v);
        EXPECT_EQ(t.right_children[v], t.left_children[v] + 1);
      }
      expect_node_statistics(s, t, s.rows, p.rules.lambda_reg);
    }
  }
}

TEST(MultiOutGrowers, DepthZeroGivesTheRootWithItsStatistics) {
  const MultiOutSet s = random_set(50, 3, {4}, {false}, 0.0, 2);
  const std::vector<uint8_t> mask(1, 1);
  for (const Grower grow : kGrowers) {
    const DecisionTree t = grow(s.bins, s.g, s.h, s.p, s.rows, params_for(s, mask, 0));
    ASSERT_EQ(t.n_nodes(), 1u);
    EXPECT_EQ(t.split_features[0], NO_FEATURE);
    EXPECT_EQ(t.node_count[0], 50u);
    double G0 = 0.0, H0 = 0.0, Hs = 0.0;
    for (uint32_t r : s.rows) {
      G0 += s.g[r];
      H0 += s.h[r];
    }
    for (size_t k = 0; k < s.K; ++k)
      for (uint32_t r : s.rows) Hs += s.h[k * s.n + r];
    EXPECT_DOUBLE_EQ(t.values[0], multiout_placeholder(G0, H0, 1.0, 50));
    EXPECT_NEAR(t.node_h_sum[0], Hs, 1e-12);
  }
}

TEST(MultiOutGrowers, NodeCapacitySaturates) {
  EXPECT_EQ(multiout_node_capacity(0), 2u);
  EXPECT_EQ(multiout_node_capacity(6), 128u);
  EXPECT_EQ(multiout_node_capacity(15), 65536u);
  EXPECT_EQ(multiout_node_capacity(64), 65536u);
  EXPECT_EQ(multiout_node_capacity(UINT64_MAX), 65536u);
}

// Labels by feature 0 at every level: the oblivious tree of depth 3 is
// complete, node ids in creation order, one split per level.
TEST(MultiOutGrowers, ObliviousDepthThreeHasFifteenNodesInCreationOrder) {
  const MultiOutSet s = random_set(800, 3, {8, 8}, {false, false}, 0.0, 9, 1.0);
  const std::vector<uint8_t> mask(2, 1);
  MultiOutGrowParams p = params_for(s, mask, 3);
  p.rules.lambda_reg = 0.0;
  const DecisionTree t = grow_multiout_tree_oblivious(s.bins, s.g, s.h, s.p, s.rows, p);
  ASSERT_EQ(t.n_nodes(), 15u);
  for (uint32_t v = 0; v < 7; ++v) {
    EXPECT_EQ(t.left_children[v], 2 * v + 1);
    EXPECT_EQ(t.right_children[v], 2 * v + 2);
  }
  for (uint32_t level_start : {1u, 3u}) {
    for (uint32_t v = level_start; v < 2 * level_start + 1; ++v) {
      EXPECT_EQ(t.split_features[v], t.split_features[level_start]);
      EXPECT_EQ(t.split_bins[v], t.split_bins[level_start]);
    }
  }
}

// A level's split is applied to a leaf that holds no rows: its children are
// empty leaves with value 0.
TEST(MultiOutGrowers, ObliviousSplitsEmptyLeaves) {
  MultiOutSet s = random_set(200, 3, {2, 8}, {false, false}, 0.0, 4, 1.0);
  const std::vector<uint8_t> mask(2, 1);
  const DecisionTree t = grow_multiout_tree_oblivious(s.bins, s.g, s.h, s.p, s.rows, params_for(s, mask, 4));
  bool saw_empty_split = false;
  for (size_t v = 0; v < t.n_nodes(); ++v) {
    if (t.node_count[v] == 0 && t.split_features[v] != NO_FEATURE) {
      saw_empty_split = true;
      EXPECT_EQ(t.values[t.left_children[v]], 0.0);
      EXPECT_EQ(t.node_count[t.right_children[v]], 0u);
    }
  }
  // Feature 0 has two bins: once it is used, the next level cuts rows off.
  EXPECT_TRUE(saw_empty_split || t.n_nodes() < 31u);
}

// The permutation gate runs from 16 rows on: with a huge signal_gate the
// 16-row root stays a leaf while the 15-row one splits.
TEST(MultiOutGrowers, PermutationGateStartsAtSixteenRows) {
  for (const Grower grow : kGrowers) {
    for (const size_t n : {15, 16}) {
      MultiOutSet s = random_set(n, 3, {4}, {false}, 0.0, 3, 1.0);
      s.bins.signal_gate = 1e12;
      const std::vector<uint8_t> mask(1, 1);
      MultiOutGrowParams p = params_for(s, mask, 1);
      p.rules.lambda_reg = 0.1;
      const DecisionTree t = grow(s.bins, s.g, s.h, s.p, s.rows, p);
      EXPECT_EQ(t.n_nodes(), n == 15 ? 3u : 1u) << n;
    }
  }
}

// The gate lays permuted gradients over the node's rows only; that gives the
// same trees as the search on fully permuted copies would, at any pool size.
TEST(MultiOutGrowers, GateAndColumnSampleGiveTheSameTreeOnAnyPool) {
  MultiOutSet s = random_set(3000, 4, {16, 9, 12, 7, 20}, {false, true, false, false, false}, 0.05, 12, 0.6);
  s.bins.signal_gate = 0.5;
  const std::vector<uint8_t> mask(5, 1);
  MultiOutGrowParams p = params_for(s, mask, 5);
  p.rules.colsample_bylevel = 0.6;
  p.coupled = true;
  const DecisionTree one = [&] {
    WorkerPool pool(1);
    return pool.run([&] { return grow_multiout_tree_depthwise(s.bins, s.g, s.h, s.p, s.rows, p); });
  }();
  const DecisionTree many = grow_multiout_tree_depthwise(s.bins, s.g, s.h, s.p, s.rows, p);
  EXPECT_EQ(one.split_features, many.split_features);
  EXPECT_EQ(one.split_bins, many.split_bins);
  EXPECT_EQ(one.values, many.values);
}

// Node histograms built on the pool and siblings taken by subtraction, level
// searches in feature groups: the same tree on one worker and on several, and
// with grower memory that an earlier tree of other rows left behind.
TEST(MultiOutGrowers, EveryPoolAndKeptMemoryGiveTheSameTree) {
  std::vector<size_t> bins(30, 64);
  std::vector<bool> cat(30, false);
  cat[3] = cat[11] = true;
  for (const bool coupled : {false, true}) {
    const MultiOutSet s = random_set(4000, coupled ? 4 : 10, bins, cat, 0.05, 19, 0.5);
    const std::vector<uint8_t> mask(30, 1);
    std::vector<uint32_t> other;
    for (uint32_t r = 0; r < 4000; r += 3) other.push_back(r);
    for (const Grower grow : kGrowers) {
      MultiOutGrowParams p = params_for(s, mask, 4);
      p.coupled = coupled;
      const DecisionTree one = [&] {
        WorkerPool pool(1);
        return pool.run([&] { return grow(s.bins, s.g, s.h, s.p, s.rows, p); });
      }();
      ASSERT_GT(one.n_nodes(), 7u);
      MultiOutGrowBuffers kept;
      p.buffers = &kept;
      WorkerPool pool(4);
      pool.run([&] { grow(s.bins, s.g, s.h, s.p, other, p); });
      const DecisionTree many = pool.run([&] { return grow(s.bins, s.g, s.h, s.p, s.rows, p); });
      grow_fixture::expect_same_tree(one, many);
    }
  }
}

// The per-node sample size saturates: any fraction below one feature's
// share, negative ones included, samples one feature per node; NaN samples
// none, as 1 does.
TEST(MultiOutGrowers, ColumnSampleSizeSaturates) {
  const MultiOutSet s = random_set(1500, 3, {16, 9, 12, 7, 20}, {false, false, false, false, false}, 0.0, 8);
  const std::vector<uint8_t> mask(5, 1);
  MultiOutGrowParams p = params_for(s, mask, 4);
  const auto grow_with = [&](double fraction) {
    p.rules.colsample_bylevel = fraction;
    return grow_multiout_tree_depthwise(s.bins, s.g, s.h, s.p, s.rows, p);
  };
  const DecisionTree one = grow_with(0.1);  // trunc(0.5) features, at least 1
  const DecisionTree all = grow_with(1.0);
  ASSERT_NE(one.split_features, all.split_features);
  for (const double fraction : {-1.0, -1e300, 1e-9}) {
    const DecisionTree t = grow_with(fraction);
    EXPECT_EQ(t.split_features, one.split_features) << fraction;
    EXPECT_EQ(t.split_bins, one.split_bins) << fraction;
  }
  EXPECT_EQ(grow_with(std::nan("")).split_features, all.split_features);
}

TEST(MultiOutGrowers, SingleRowAndLightNodesAreLeaves) {
  MultiOutSet s = random_set(30, 3, {4}, {false}, 0.0, 3, 1.0);
  const std::vector<uint8_t> mask(1, 1);
  const std::vector<uint32_t> one_row{5};
  EXPECT_EQ(grow_multiout_tree_depthwise(s.bins, s.g, s.h, s.p, one_row, params_for(s, mask, 4)).n_nodes(), 1u);
  MultiOutGrowParams p = params_for(s, mask, 4);
  p.rules.min_child_weight = 1e9;
  EXPECT_EQ(grow_multiout_tree_depthwise(s.bins, s.g, s.h, s.p, s.rows, p).n_nodes(), 1u);
}

TEST(MultiOutGrowers, AdaptiveThreshold) {
  // Fewer than 3 rows: no threshold, whatever the sides.
  EXPECT_EQ(multiout_adaptive_threshold(2, 1.0, 1.0, 0, 4, 3, 0.02, 0.5, 0.5), 0.0);
  // One side without hessian and thr > 0: always a leaf (infinite limit).
  EXPECT_TRUE(std::isinf(multiout_adaptive_threshold(50, 10.0, 10.0, 0, 4, 3, 0.02, 10.0, 0.0)));
  // thr 0 with an empty side: NaN, which never makes a leaf.
  EXPECT_TRUE(std::isnan(multiout_adaptive_threshold(2, 1.0, 1.0, 0, 4, 3, 0.02, 1.0, 0.0)));
  // A balanced split at the root, depth limit 4: f = 1.
  const double thr = (1.0 + 1.5 * 0.0625) * (0.5 * std::log(50.0) + 0.35 * std::log(3.0)) * 0.02;
  EXPECT_DOUBLE_EQ(multiout_adaptive_threshold(50, 10.0, 10.0, 0, 4, 3, 0.02, 5.0, 5.0), thr);
}

TEST(MultiOutGrowers, PairCompetitionNeedsTheMarginStrictly) {
  EXPECT_FALSE(multiout_pair_beats_level(10.4, 10.0, 1.05));
  EXPECT_TRUE(multiout_pair_beats_level(10.6, 10.0, 1.05));
  EXPECT_FALSE(multiout_pair_beats_level(10.5, 10.0, 1.05 + 1e-12));
  EXPECT_TRUE(multiout_pair_beats_level(0.1, std::nan(""), 1.05));
  EXPECT_FALSE(multiout_pair_beats_level(std::nan(""), 1.0, 1.05));
}

TEST(MultiOutLevel, ExtraThresholdOfTwoBinsIsZero) {
  for (uint64_t f = 0; f < 5; ++f) EXPECT_EQ(multiout_level_extra_threshold(f, 99, 3, 2), 0u);
  EXPECT_LT(multiout_level_extra_threshold(7, 5, 1, 40), 39u);
}

// One leaf without missing rows: candidates A and B score alike and A wins.
TEST(MultiOutLevel, MissingLeftWinsEqualGains) {
  const MultiOutSet s = random_set(300, 3, {6}, {false}, 0.0, 8, 1.0);
  const std::vector<uint8_t> mask(1, 1);
  const DecisionTree t = grow_multiout_tree_oblivious(s.bins, s.g, s.h, s.p, s.rows, params_for(s, mask, 1));
  ASSERT_EQ(t.n_nodes(), 3u);
  EXPECT_TRUE(t.missing_goes_left[0]);
}

}  // namespace
}  // namespace vellox
