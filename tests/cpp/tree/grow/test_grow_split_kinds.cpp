// The extra-trees, oblique and categorical-pair branches of the depthwise and
// leafwise growers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/grow/grow_depthwise.h"
#include "tree/grow/grow_common.h"
#include "tree/grow/grow_leafwise.h"
#include "tree/grow/row_partition.h"
#include "tree/split/histogram.h"
#include "tree/split/split_search_extra.h"
#include "tree/walk/routing.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;
using grow_fixture::expect_same_tree;
using grow_fixture::random_problem;

// expect_same_tree plus the arrays of the oblique and pair nodes.
void expect_same_kinds(const DecisionTree& a, const DecisionTree& b) {
  expect_same_tree(a, b);
  EXPECT_EQ(a.is_oblique_split, b.is_oblique_split);
  EXPECT_EQ(a.oblique_features, b.oblique_features);
  EXPECT_EQ(a.oblique_weights, b.oblique_weights);
  EXPECT_EQ(a.oblique_thresholds, b.oblique_thresholds);
  EXPECT_EQ(a.cat_pair_feat2, b.cat_pair_feat2);
  EXPECT_EQ(a.cat_pair_bucket_map_a, b.cat_pair_bucket_map_a);
  EXPECT_EQ(a.cat_pair_bucket_map_b, b.cat_pair_bucket_map_b);
  EXPECT_EQ(a.cat_pair_cell_mask, b.cat_pair_cell_mask);
  EXPECT_EQ(a.cat_pair_k_buckets, b.cat_pair_k_buckets);
}

// Counts the nodes flagged as oblique splits.
size_t count_oblique(const DecisionTree& t) {
  return std::count(t.is_oblique_split.begin(), t.is_oblique_split.end(), true);
}
size_t count_pairs(const DecisionTree& t) {
  // Counts categorical-pair nodes, that is, nodes whose second pair feature is set.
  return std::count_if(t.cat_pair_feat2.begin(), t.cat_pair_feat2.end(), [](uint32_t f) { return f != NO_FEATURE; });
}

// Six numeric features (the gradient follows the diagonal of 0 and 1) and
// two categorical ones whose parity interacts; 3 % missing values.
struct Mixed {
  BinnedData data;
  std::vector<double> g, h;
  std::vector<uint32_t> rows;
  std::vector<uint8_t> mask = std::vector<uint8_t>(8, 1);
  // The same seed gives the same data, because every bin, noise and hessian draw comes from one
  // mt19937_64 in a fixed order.
  explicit Mixed(uint64_t n, uint64_t seed = 1) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::vector<uint16_t>> cols(8, std::vector<uint16_t>(n));
    // Each cell is missing with probability 0.03. Otherwise features 0 to 5 take one of 32 bins,
    // and features 6 and 7 one of 5 categories inside their 6 declared bins.
    for (size_t f = 0; f < 8; ++f)
      for (auto& b : cols[f]) b = u(rng) < 0.03 ? MISSING_BIN : static_cast<uint16_t>(rng() % (f < 6 ? 32 : 5));
    data = bins_from_columns(cols, {32, 32, 32, 32, 32, 32, 6, 6},
                             {false, false, false, false, false, false, true, true});
    for (uint64_t r = 0; r < n; ++r) {
      // A missing value counts as 15 in the signal.
      const auto b = [&](size_t f) { return cols[f][r] == MISSING_BIN ? 15.0 : static_cast<double>(cols[f][r]); };
      // The signal flips sign across the diagonal b0 + b1 = 31, adds ±0.8 by the parity of b6 + b7
      // and adds 0.3 when b2 < 8. The noise term adds at most ±0.2.
      double v = b(0) + b(1) > 31 ? -1.0 : 1.0;
      v += std::fmod(b(6) + b(7), 2.0) < 0.5 ? 0.8 : -0.8;
      v += b(2) < 8 ? 0.3 : 0.0;
      g.push_back(v + 0.4 * (u(rng) - 0.5));
      // Hessians fall in [0.5, 1.5), so every row carries weight.
      h.push_back(0.5 + u(rng));
      rows.push_back(static_cast<uint32_t>(r));
    }
  }
  GrowParams depthwise() const {
    GrowParams p;
    p.max_depth = 5;
    p.rules.feature_mask = mask;
    p.rules.seed = 77;
    return p;
  }
  // Same depth, mask and seed as depthwise(), plus a cap of 20 leaves.
  LeafwiseParams leafwise() const {
    LeafwiseParams p;
    p.max_depth = 5;
    p.max_leaves = 20;
    p.rules.feature_mask = mask;
    p.rules.seed = 77;
    return p;
  }
};

// The split of stored node v as a candidate.
SplitCandidate node_split(const DecisionTree& t, uint32_t v) {
  // Rebuilds the stored split so that partition_rows routes the rows exactly as the grower did.
  SplitCandidate c;
  c.feature = t.split_features[v];
  c.threshold_bin = t.split_bins[v];
  c.missing_goes_left = t.missing_goes_left[v];
  c.is_cat = t.is_cat_split[v];
  c.cat_mask = t.cat_left_masks[v];
  return c;
}

TEST(GrowSplitKinds, ExtraTreesNodesDrawWithSeedPlusDepthPlusIdAndResumChildren) {
  const Mixed s(3000);
  for (const bool leafwise : {false, true}) {
    SCOPED_TRACE(leafwise);
    DecisionTree t;
    if (leafwise) {
      LeafwiseParams p = s.leafwise();
      p.rules.extra_trees = true;
      t = grow_tree_leafwise(s.data, s.g, s.h, s.rows, p);
    } else {
      GrowParams p = s.depthwise();
      p.rules.extra_trees = true;
      t = grow_tree_depthwise(s.data, s.g, s.h, s.rows, p);
    }
    ASSERT_GT(t.n_nodes(), 7u);
    // Depths are filled from parents, which the id-ordered loop reaches first.
    std::vector<uint64_t> depth(t.n_nodes(), 0);
    // Each node's rows in the grower's order (the same in-place partition of
    // its parent's range) and its sums: the left child's over its rows, the
    // right child's the parent's minus the left's.
    std::vector<std::vector<uint32_t>> rows(t.n_nodes());
    std::vector<GradHessSum> sums(t.n_nodes());
    rows[0] = s.rows;
    sums[0] = sum_grad_hess(s.g, s.h, s.rows);
    const std::vector<uint64_t> features{0, 1, 2, 3, 4, 5, 6, 7};
    SplitScanParams sp;
    sp.lambda = 1.0;
    sp.min_child_weight = 1.0;
    ExtraTreesScratch scratch;
    // Visiting nodes by id works only because each child's id exceeds its parent's: both
    // children's rows and sums are filled before the loop reaches them.
    for (uint32_t v = 0; v < t.n_nodes(); ++v) {
      const std::vector<uint32_t>& reach = rows[v];
      // Exact equality holds because the sums are formed as the grower forms them: the left
      // child's by summing its rows, the right child's by subtraction.
      EXPECT_EQ(t.node_h_sum[v], sums[v].hess) << "node " << v;
      EXPECT_EQ(t.node_count[v], reach.size());
      if (t.split_features[v] == NO_FEATURE) continue;
      const uint32_t l = t.left_children[v], r = t.right_children[v];
      depth[l] = depth[r] = depth[v] + 1;
      // partition_rows reorders in place, so it works on a copy, and the search below still sees
      // the node's rows in their original order.
      std::vector<uint32_t> copy = reach;
      const SplitCandidate stored = node_split(t, v);
      // The first nl entries of copy are the rows routed left.
      const size_t nl = partition_rows(copy, SplitRouter(stored, s.data));
      rows[l].assign(copy.begin(), copy.begin() + nl);
      rows[r].assign(copy.begin() + nl, copy.end());
      sums[l] = sum_grad_hess(s.g, s.h, rows[l]);
      sums[r] = {sums[v].grad - sums[l].grad, sums[v].hess - sums[l].hess};
      // The draw seed is 77 + depth + node id; node 1 at depth 1, for example, draws with 79. The
      // result must match the stored feature, the missing-value side, and the threshold or
      // category mask.
      const SplitCandidate c = extra_trees_split_search(s.data, NodeRows{s.g, s.h, reach}, sums[v], sp, features,
                                                        77 + depth[v] + v, {}, scratch);
      EXPECT_EQ(t.split_features[v], c.feature) << "node " << v;
      EXPECT_EQ(t.is_cat_split[v], c.is_cat);
      EXPECT_EQ(t.missing_goes_left[v], c.missing_goes_left);
      if (!c.is_cat) EXPECT_EQ(t.split_bins[v], c.threshold_bin);
      else EXPECT_EQ(t.cat_left_masks[v], c.cat_mask);
      EXPECT_FALSE(t.is_oblique_split[v]);
    }
  }
}

// The depthwise and the leafwise tree with oblique and pair splits on (pairs
// from 64 rows), in extra-trees mode or not.
std::pair<DecisionTree, DecisionTree> grow_both(const Mixed& s, bool extra_trees) {
  JitCatPairConfig pairs;
  pairs.enabled = true;
  pairs.min_node_rows = 64;
  GrowParams dp = s.depthwise();
  LeafwiseParams lp = s.leafwise();
  // Both growers get identical switches, so only the growth policy differs.
  dp.rules.extra_trees = lp.rules.extra_trees = extra_trees;
  dp.sparse_oblique_splits = lp.sparse_oblique_splits = true;
  dp.jit_catpair = lp.jit_catpair = pairs;
  return {grow_tree_depthwise(s.data, s.g, s.h, s.rows, dp), grow_tree_leafwise(s.data, s.g, s.h, s.rows, lp)};
}

TEST(GrowSplitKinds, ExtraTreesModeRunsThePairSearchOnlyInTheLeafwiseGrower) {
  // In extra-trees mode only the leafwise grower makes pair nodes, and neither grower makes
  // oblique ones.
  const auto [dt, lt] = grow_both(Mixed(6000), true);
  EXPECT_EQ(count_pairs(dt), 0u);
  EXPECT_EQ(count_oblique(dt), 0u);
  EXPECT_GT(count_pairs(lt), 0u);
  EXPECT_EQ(count_oblique(lt), 0u);
}

TEST(GrowSplitKinds, ObliqueAndPairNodesInBothGrowers) {
  const auto [dt, lt] = grow_both(Mixed(6000), false);
  for (const DecisionTree* t : {&dt, &lt}) {
    EXPECT_GT(count_oblique(*t), 0u);
    EXPECT_GT(count_pairs(*t), 0u);
    // Pair nodes only where the guard allows: depth <= 2.
    std::vector<uint64_t> depth(t->n_nodes(), 0);
    for (uint32_t v = 0; v < t->n_nodes(); ++v) {
      if (t->split_features[v] == NO_FEATURE) continue;
      // Each child's depth is set from its parent's, which works because parents precede children
      // in id order.
      depth[t->left_children[v]] = depth[t->right_children[v]] = depth[v] + 1;
      if (t->cat_pair_feat2[v] != NO_FEATURE) {
        EXPECT_LE(depth[v], 2u);
      }
    }
  }
}

TEST(GrowSplitKinds, DepthAtATimeGrowsTheNodeByNodeTreeWithObliqueAndPairs) {
  const Mixed s(20000, 3);
  // Variant 0 enables oblique splits only, variant 1 pairs only, and variant 2 both.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    GrowParams p = s.depthwise();
    p.max_depth = 6;
    p.sparse_oblique_splits = variant != 1;
    p.jit_catpair.enabled = variant != 0;
    p.jit_catpair.min_node_rows = 100;
    std::vector<uint32_t> level_leaf, walk_leaf;
    // Level-at-a-time and node-by-node growth must agree on every split kind and on each row's
    // leaf output.
    const DecisionTree level = grow_tree_depthwise(s.data, s.g, s.h, s.rows, p, &level_leaf);
    const DecisionTree walk = grow_tree_depthwise_node_by_node(s.data, s.g, s.h, s.rows, p, &walk_leaf);
    // The comparison only means something if some oblique or pair node was made.
    EXPECT_GT(count_oblique(level) + count_pairs(level), 0u);
    expect_same_kinds(level, walk);
    EXPECT_EQ(level_leaf, walk_leaf);
  }
}

TEST(GrowSplitKinds, SameTreesOnOneAndEightThreads) {
  const Mixed s(40000, 4);
  // Variant 0 turns on extra trees, variant 1 oblique splits and variant 2 pairs, one at a time.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    GrowParams dp = s.depthwise();
    LeafwiseParams lp = s.leafwise();
    dp.rules.extra_trees = lp.rules.extra_trees = variant == 0;
    dp.sparse_oblique_splits = lp.sparse_oblique_splits = variant == 1;
    dp.jit_catpair.enabled = lp.jit_catpair.enabled = variant == 2;
    DecisionTree d1, d8, l1, l8;
    // Both growers run inside each pool, so only the worker count differs.
    WorkerPool(1).run([&] {
      d1 = grow_tree_depthwise(s.data, s.g, s.h, s.rows, dp);
      l1 = grow_tree_leafwise(s.data, s.g, s.h, s.rows, lp);
    });
    WorkerPool(8).run([&] {
      d8 = grow_tree_depthwise(s.data, s.g, s.h, s.rows, dp);
      l8 = grow_tree_leafwise(s.data, s.g, s.h, s.rows, lp);
    });
    expect_same_kinds(d1, d8);
    expect_same_kinds(l1, l8);
  }
}

}  // namespace
}  // namespace vellox
