#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <span>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/bins/binning_columns.h"
#include "tree/grow/grow_leafwise.h"
#include "tree/walk/walk_binned.h"
#include "util/heap.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;
using grow_fixture::damped;
using grow_fixture::expect_same_tree;
using grow_fixture::random_problem;

constexpr uint32_t NONE = NO_FEATURE;

// Twelve listed rows (and two unlisted ones). The root splits on feature 0.
// Its left child (rows 0-3) has an even split on feature 1 scoring about 21;
// its right child (rows 4-11) an uneven one (one row against seven) scoring
// about 36, which trunk1_balanced discounts below the even one.
struct BestFirst {
  BinnedData data;
  std::vector<double> g{3.5, 3.5, -3.5, -3.5, -10, 0, 0, 0, 0, 0, 0, 0, 9, 9};
  std::vector<double> h = std::vector<double>(14, 1.0);
  std::vector<uint32_t> rows{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::vector<uint8_t> mask{1, 1};
  BestFirst() {
    data = bins_from_columns({{0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1}, {0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0}},
                             {2, 2});
  }
  LeafwiseParams params(uint64_t leaves, bool trunk = false) const {
    LeafwiseParams p;
    p.rules.lambda_reg = 0.1;
    p.rules.min_child_weight = 0.0;
    p.max_depth = 4;
    p.max_leaves = leaves;
    p.rules.feature_mask = mask;
    p.trunk1_balanced = trunk;
    return p;
  }
};

TEST(GrowLeafwise, BestSplitFirstAndIdsInSplitOrder) {
  const BestFirst s;
  std::vector<uint32_t> leaf_index{1, 2, 3};  // cleared on entry
  const DecisionTree t = grow_tree_leafwise(s.data, s.g, s.h, s.rows, s.params(8), &leaf_index);
  EXPECT_EQ(t.split_features, (std::vector<uint32_t>{0, 1, 1, NONE, NONE, NONE, NONE}));
  EXPECT_EQ(t.left_children[0], 1u);
  EXPECT_EQ(t.left_children[2], 3u);  // the right child split first
  EXPECT_EQ(t.right_children[2], 4u);
  EXPECT_EQ(t.left_children[1], 5u);
  EXPECT_EQ(t.right_children[1], 6u);
  EXPECT_EQ(leaf_index, (std::vector<uint32_t>{5, 5, 6, 6, 3, 4, 4, 4, 4, 4, 4, 4, NONE, NONE}));
  EXPECT_EQ(t.node_count, (std::vector<uint32_t>{12, 4, 8, 1, 7, 2, 2}));
  const std::vector<double> G{-10, 0, -10, -10, 0, 7, -7};
  for (size_t i = 0; i < t.n_nodes(); ++i)
    EXPECT_DOUBLE_EQ(t.values[i], damped(G[i], t.node_count[i], t.node_count[i], 0.1)) << i;
}

TEST(GrowLeafwise, LeafBudget) {
  const BestFirst s;
  EXPECT_EQ(grow_tree_leafwise(s.data, s.g, s.h, s.rows, s.params(0)).n_nodes(), 1u);
  EXPECT_EQ(grow_tree_leafwise(s.data, s.g, s.h, s.rows, s.params(1)).n_nodes(), 1u);
  EXPECT_EQ(grow_tree_leafwise(s.data, s.g, s.h, s.rows, s.params(2)).n_nodes(), 3u);
  const DecisionTree three = grow_tree_leafwise(s.data, s.g, s.h, s.rows, s.params(3));
  EXPECT_EQ(three.split_features, (std::vector<uint32_t>{0, NONE, 1, NONE, NONE}));
  // The default budget of depth 64 or more saturates instead of shifting out.
  EXPECT_EQ(leaves_for_depth(3), 8u);
  EXPECT_EQ(leaves_for_depth(64), std::numeric_limits<uint64_t>::max());
  LeafwiseParams deep = s.params(leaves_for_depth(200));
  deep.max_depth = 200;
  expect_same_tree(grow_tree_leafwise(s.data, s.g, s.h, s.rows, deep),
                   grow_tree_leafwise(s.data, s.g, s.h, s.rows, s.params(8)));
}

TEST(GrowLeafwise, Trunk1BalancedPrefersTheEvenSplit) {
  const BestFirst s;
  const DecisionTree t = grow_tree_leafwise(s.data, s.g, s.h, s.rows, s.params(3, true));
  EXPECT_EQ(t.split_features, (std::vector<uint32_t>{0, 1, NONE, NONE, NONE}));
}

TEST(GrowLeafwise, LeafIndexMatchesTheWalkAndThreadsDoNotMatter) {
  // 100,000 rows x 8 features of 64 bins: histogram mode, and the first
  // splits write their leaf-index entries in parallel chunks.
  const auto p = random_problem(100000, 8, 64, 9, 0.05);
  const std::vector<uint8_t> mask(8, 1);
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < 100000; r += 1 + (r % 3 == 0)) rows.push_back(r);
  LeafwiseParams lp;
  lp.max_depth = 8;
  lp.max_leaves = 40;
  lp.rules.feature_mask = mask;
  lp.rules.colsample_bylevel = 0.6;
  lp.rules.random_strength = 0.1;
  lp.trunk1_balanced = true;
  lp.rules.seed = 17;
  std::vector<uint32_t> idx1, idx8;
  DecisionTree one, eight;
  WorkerPool(1).run([&] { one = grow_tree_leafwise(p.data, p.g, p.h, rows, lp, &idx1); });
  WorkerPool(8).run([&] { eight = grow_tree_leafwise(p.data, p.g, p.h, rows, lp, &idx8); });
  expect_same_tree(one, eight);
  EXPECT_EQ(idx1, idx8);
  size_t leaves = 0;
  for (size_t v = 0; v < one.n_nodes(); ++v) leaves += one.is_leaf(v);
  EXPECT_EQ(leaves, 40u);
  ASSERT_EQ(idx1.size(), p.data.n_rows);
  std::vector<uint8_t> listed(p.data.n_rows, 0);
  for (const uint32_t r : rows) listed[r] = 1;
  for (uint32_t r = 0; r < p.data.n_rows; ++r) {
    if (listed[r])
      ASSERT_EQ(idx1[r], leaf_index_binned(one, p.data, r)) << r;
    else
      ASSERT_EQ(idx1[r], NONE) << r;
  }
  // Small row lists search from rows; the same holds there.
  const std::vector<uint32_t> few(rows.begin(), rows.begin() + 3000);
  WorkerPool(1).run([&] { one = grow_tree_leafwise(p.data, p.g, p.h, few, lp); });
  WorkerPool(8).run([&] { eight = grow_tree_leafwise(p.data, p.g, p.h, few, lp); });
  expect_same_tree(one, eight);
}

// Leaves split ahead of their turn (several at once, children searched side
// by side) must give exactly the tree grown a leaf at a time, ids and per-row
// leaves included: unbalanced trees under a leaf budget that binds and one
// that does not, missing values, the row-major cache, row lists out of order
// and with repeats, the options that split ahead and the ones that keep to a
// leaf at a time (seeds and hashes by node id, lookup tables).
TEST(GrowLeafwise, SplitsAheadGrowTheLeafAtATimeTree) {
  const auto sparse = random_problem(30000, 9, 48, 41, 0.2);
  auto dense = random_problem(30000, 9, 200, 42);
  ensure_row_major_bins(dense.data);
  std::mt19937_64 rng(6);
  std::vector<uint32_t> bootstrap(30000), shuffled;
  for (auto& r : bootstrap) r = static_cast<uint32_t>(rng() % 30000);
  for (uint32_t r = 0; r < 30000; ++r)
    if (rng() % 4 != 0) shuffled.push_back(r);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  const std::vector<uint8_t> all(9, 1);
  const std::vector<int8_t> monotone{1, -1, 0, 0, 1, 0, 0, 0, 0};
  for (int variant = 0; variant < 10; ++variant) {
    SCOPED_TRACE(variant);
    LeafwiseParams lp;
    lp.max_depth = 63;
    lp.max_leaves = 64;
    lp.rules.feature_mask = all;
    lp.rules.seed = 11;
    grow_fixture::RandomProblem p = variant % 2 ? dense : sparse;
    std::span<const uint32_t> rows = p.rows;
    if (variant == 1) {
      lp.rules.colsample_bylevel = 0.5;
      lp.rules.random_strength = 0.3;
      rows = bootstrap;
    } else if (variant == 2) {
      lp.trunk1_balanced = true;
      lp.rules.l1_reg = 0.4;
      lp.rules.gamma = 0.5;
      rows = shuffled;
    } else if (variant == 3) {
      lp.rules.monotone = monotone;
      lp.rules.gain_penalty = 0.1;
      lp.max_depth = 7;
    } else if (variant == 4) {
      lp.rules.leaf_var_shrink = 0.5;
      lp.interval_splits = true;
      lp.sparse_oblique_splits = true;
    } else if (variant == 5) {
      lp.max_leaves = 100000;  // never binds: every leaf with a split is split
      lp.rules.min_child_weight = 40.0;
      rows = bootstrap;
    } else if (variant == 6) {
      lp.max_leaves = 3;
    } else if (variant == 7) {
      p.data.split_pessimism = 0.3;
    } else if (variant == 8) {
      lp.rules.cat_lookup_smooth = 4.0;
    } else if (variant == 9) {
      lp.rules.extra_trees = true;
    }
    for (const size_t threads : {size_t{1}, size_t{8}}) {
      DecisionTree ahead, one;
      std::vector<uint32_t> ahead_leaf, one_leaf;
      WorkerPool(threads).run([&] {
        ahead = grow_tree_leafwise(p.data, p.g, p.h, rows, lp, &ahead_leaf);
        one = grow_tree_leafwise_one_at_a_time(p.data, p.g, p.h, rows, lp, &one_leaf);
      });
      EXPECT_GE(ahead.n_nodes(), 5u);
      expect_same_tree(ahead, one);
      EXPECT_EQ(ahead.is_oblique_split, one.is_oblique_split);
      EXPECT_EQ(ahead.oblique_features, one.oblique_features);
      EXPECT_EQ(ahead.oblique_weights, one.oblique_weights);
      EXPECT_EQ(ahead.oblique_thresholds, one.oblique_thresholds);
      ASSERT_EQ(ahead.cat_lookups.size(), one.cat_lookups.size());
      for (size_t v = 0; v < ahead.n_nodes(); ++v) {
        ASSERT_EQ(ahead.cat_lookups[v].has_value(), one.cat_lookups[v].has_value()) << v;
        if (ahead.cat_lookups[v]) {
          EXPECT_EQ(ahead.cat_lookups[v]->bin_values, one.cat_lookups[v]->bin_values) << v;
        }
      }
      EXPECT_EQ(ahead_leaf, one_leaf);
      ASSERT_EQ(ahead_leaf.size(), p.data.n_rows);
      std::vector<uint8_t> listed(p.data.n_rows, 0);
      for (const uint32_t r : rows) listed[r] = 1;
      for (uint32_t r = 0; r < p.data.n_rows; ++r)
        ASSERT_EQ(ahead_leaf[r], listed[r] ? leaf_index_binned(ahead, p.data, r) : NONE) << r;
    }
  }
}

struct Keyed {
  double key;
  int id;
};
struct KeyOf {
  double operator()(const Keyed& k) const { return k.key; }
};

TEST(GrowLeafwise, HeapPopOrderIsFixed) {
  MaxHeap<Keyed, KeyOf> heap;
  for (const auto& k : std::vector<Keyed>{{1, 0}, {5, 1}, {3, 2}, {5, 3}, {2, 4}, {5, 5}, {4, 6}}) heap.push(k);
  std::vector<int> order;
  while (!heap.empty()) order.push_back(heap.pop().id);
  // Slots after the pushes: [5:1, 5:3, 5:5, 1:0, 2:4, 3:2, 4:6]. Each pop sinks
  // the hole towards the larger child, the right one on equal keys.
  EXPECT_EQ(order, (std::vector<int>{1, 5, 3, 6, 2, 4, 0}));
}

}  // namespace
}  // namespace vellox
