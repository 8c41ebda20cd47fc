/*
 * Exercises grow_tree_depthwise, which grows a regression tree from binned features, per-row
 * gradients and hessians, and a row list, under GrowParams. Small hand-built data pin node ids,
 * counts, hessian sums and leaf values. Random problems check that leaves match the rows a binned
 * walk routes to them and that one and eight workers give the same tree. They also check that the
 * depth-at-a-time build equals grow_tree_depthwise_node_by_node, per-row leaves included. Further
 * tests cover GrowBuffers reused across trees, feature sampling helpers, the lookahead score and
 * partition_rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/bins/binning_columns.h"
#include "tree/grow/grow_common.h"
#include "tree/grow/grow_depthwise.h"
#include "tree/grow/grow_lookahead.h"
#include "tree/split/histogram.h"
#include "tree/walk/walk_binned.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;
using grow_fixture::damped;
using grow_fixture::expect_same_tree;
using grow_fixture::random_problem;

// Eight rows, two binary features: g = +-3 by feature 0 plus +-1 by feature 1,
// so the root splits on feature 0 and both children on feature 1. Rows 8..15
// repeat the bins with zero gradients (estimation rows of the honest tests).
struct TwoLevel {
  BinnedData data;
  std::vector<double> g, h;
  std::vector<uint32_t> rows{0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<uint8_t> mask{1, 1};
  TwoLevel() {
    const std::vector<uint16_t> f0{0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};
    const std::vector<uint16_t> f1{0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1};
    data = bins_from_columns({f0, f1}, {2, 2});
    // Rows 0..3 sum 12 and rows 4..7 sum -12 on feature 0; feature 1 then splits them into 8 | 4
    // and -4 | -8, which are the G values checked below.
    g = {4, 4, 2, 2, -2, -2, -4, -4, 0, 0, 0, 0, 0, 0, 0, 0};
    h.assign(16, 1.0);
  }
  // There is no child-weight floor, so any split with gain is taken until the depth limit.
  GrowParams params(uint64_t depth) const {
    GrowParams p;
    p.rules.lambda_reg = 0.1;
    p.rules.min_child_weight = 0.0;
    p.max_depth = depth;
    p.rules.feature_mask = mask;
    return p;
  }
};

TEST(GrowDepthwise, DepthFirstIdsAndDampedValues) {
  const TwoLevel s;
  // Node ids go level by level here: the root is 0, its children are 1 and 2, and the
  // grandchildren are 3 .. 6.
  const DecisionTree t = grow_tree_depthwise(s.data, s.g, s.h, s.rows, s.params(2));
  ASSERT_EQ(t.n_nodes(), 7u);
  EXPECT_EQ(t.split_features, (std::vector<uint32_t>{0, 1, 1, NO_FEATURE, NO_FEATURE, NO_FEATURE, NO_FEATURE}));
  EXPECT_EQ(t.left_children[0], 1u);
  EXPECT_EQ(t.right_children[0], 2u);
  EXPECT_EQ(t.left_children[1], 3u);
  EXPECT_EQ(t.right_children[1], 4u);
  EXPECT_EQ(t.left_children[2], 5u);
  EXPECT_EQ(t.right_children[2], 6u);
  EXPECT_EQ(t.split_bins[0], 0u);
  EXPECT_EQ(t.node_count, (std::vector<uint32_t>{8, 4, 4, 2, 2, 2, 2}));
  EXPECT_EQ(t.node_h_sum, (std::vector<double>{8, 4, 4, 2, 2, 2, 2}));
  // Expected leaf values follow damped(G, H, n, lambda), and the root has G = 0.
  const double lam = 0.1;
  const std::vector<double> G{0, 12, -12, 8, 4, -4, -8};
  for (size_t i = 0; i < 7; ++i)
    EXPECT_DOUBLE_EQ(t.values[i], damped(G[i], t.node_h_sum[i], t.node_count[i], lam)) << i;
  // Plain leaves carry no ramp slopes and no quadratic interactions.
  EXPECT_EQ(t.ramp_k, 1u);
  EXPECT_TRUE(t.ramp_slopes.empty());
  EXPECT_EQ(t.quad_n_interactions, 0u);
}

TEST(GrowDepthwise, HugeDepthGrowsAsDeepAsTheRowsAllow) {
  const TwoLevel s;
  const DecisionTree two = grow_tree_depthwise(s.data, s.g, s.h, s.rows, s.params(2));
  // After depth 2 every leaf holds two rows with the same bins in both features, so no deeper
  // split exists and each larger depth, up to the uint64 maximum, gives the same tree.
  for (const uint64_t depth : {uint64_t{3}, uint64_t{63}, uint64_t{64}, uint64_t{1000},
                               std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(depth);
    expect_same_tree(grow_tree_depthwise(s.data, s.g, s.h, s.rows, s.params(depth)), two);
  }
  // A deep tree on noisy data: at most 2n - 1 nodes, every leaf consistent.
  const auto p = random_problem(300, 4, 16, 5);
  const std::vector<uint8_t> mask(4, 1);
  GrowParams gp;
  gp.rules.lambda_reg = 0.5;
  gp.rules.min_child_weight = 0.0;
  gp.max_depth = std::numeric_limits<uint64_t>::max();
  gp.rules.feature_mask = mask;
  const DecisionTree t = grow_tree_depthwise(p.data, p.g, p.h, p.rows, gp);
  // A binary tree with at most n leaves has at most 2n - 1 nodes, and a tree of depth 4 has at
  // most 31, so more than 31 nodes means it grew past depth 4.
  EXPECT_LE(t.n_nodes(), 2 * p.rows.size() - 1);
  EXPECT_GT(t.n_nodes(), 31u);
}

TEST(GrowDepthwise, DegenerateInputsGiveOneLeaf) {
  const TwoLevel s;
  const double lam = 0.1;
  {  // max_depth 0
    // Rows 0, 1 and 2 give G = 10, H = 3 and n = 3, so the leaf value is -10 / (3 + lambda +
    // lambda / sqrt 3).
    const DecisionTree t = grow_tree_depthwise(s.data, s.g, s.h, std::vector<uint32_t>{0, 1, 2}, s.params(0));
    ASSERT_EQ(t.n_nodes(), 1u);
    EXPECT_DOUBLE_EQ(t.values[0], -10.0 / (3.0 + lam + lam / std::sqrt(3.0)));
  }
  {  // one row: -g / (h + 2 lambda)
    const DecisionTree t = grow_tree_depthwise(s.data, s.g, s.h, std::vector<uint32_t>{2}, s.params(6));
    ASSERT_EQ(t.n_nodes(), 1u);
    // The same form with n = 1 gives a denominator of 1 + 0.1 + 0.1 = 1.2.
    EXPECT_DOUBLE_EQ(t.values[0], -2.0 / (1.0 + 2 * lam));
    EXPECT_EQ(t.node_count[0], 1u);
  }
  {  // every feature masked out
    GrowParams p = s.params(4);
    const std::vector<uint8_t> none{0, 0};
    p.rules.feature_mask = none;
    EXPECT_EQ(grow_tree_depthwise(s.data, s.g, s.h, s.rows, p).n_nodes(), 1u);
  }
  {  // too little hessian at the root
    GrowParams p = s.params(4);
    // The root's hessian sum is 8, far below 100, so no child can reach the floor.
    p.rules.min_child_weight = 100.0;
    EXPECT_EQ(grow_tree_depthwise(s.data, s.g, s.h, s.rows, p).n_nodes(), 1u);
  }
  {  // no rows at all
    const DecisionTree t = grow_tree_depthwise(s.data, s.g, s.h, std::vector<uint32_t>{}, s.params(4));
    ASSERT_EQ(t.n_nodes(), 1u);
    EXPECT_EQ(t.node_count[0], 0u);
  }
}

TEST(GrowDepthwise, RootFeatureIsTheOnlyOneTriedAtTheRoot) {
  const TwoLevel s;
  GrowParams p = s.params(1);
  // Feature 0 has the larger gain, so a root split on feature 1 shows that the override held.
  p.root_feature = 1;
  EXPECT_EQ(grow_tree_depthwise(s.data, s.g, s.h, s.rows, p).split_features[0], 1u);
  // A root feature that is masked out or beyond the features is ignored.
  const std::vector<uint8_t> only0{1, 0};
  p.rules.feature_mask = only0;
  EXPECT_EQ(grow_tree_depthwise(s.data, s.g, s.h, s.rows, p).split_features[0], 0u);
  p.rules.feature_mask = s.mask;
  p.root_feature = 7;
  EXPECT_EQ(grow_tree_depthwise(s.data, s.g, s.h, s.rows, p).split_features[0], 0u);
}

TEST(GrowDepthwise, HonestRowsMustConfirmEverySplit) {
  const TwoLevel s;
  GrowParams p = s.params(2);
  // Eight estimation rows with zero gradients: no gain there, the root stays a leaf.
  const std::vector<uint32_t> est8{8, 9, 10, 11, 12, 13, 14, 15};
  p.honest_rows = est8;
  EXPECT_EQ(grow_tree_depthwise(s.data, s.g, s.h, s.rows, p).n_nodes(), 1u);
  // Seven rows are too few to check: the tree grows as without them.
  const std::vector<uint32_t> est7{8, 9, 10, 11, 12, 13, 14};
  p.honest_rows = est7;
  expect_same_tree(grow_tree_depthwise(s.data, s.g, s.h, s.rows, p), grow_tree_depthwise(s.data, s.g, s.h, s.rows, s.params(2)));
}

TEST(GrowDepthwise, NodesMatchTheRowsThatReachThem) {
  const auto p = random_problem(20000, 6, 32, 11, 0.1);
  const std::vector<uint8_t> mask(6, 1);
  GrowParams gp;
  gp.rules.lambda_reg = 1.0;
  gp.max_depth = 5;
  gp.rules.feature_mask = mask;
  // An L1 of 0.3 soft-thresholds each leaf's gradient sum before damping, so G = 1.0 becomes 0.7
  // and G = -0.2 becomes 0.
  gp.rules.l1_reg = 0.3;
  const DecisionTree t = grow_tree_depthwise(p.data, p.g, p.h, p.rows, gp);
  ASSERT_GT(t.n_nodes(), 15u);
  std::vector<double> G(t.n_nodes(), 0.0), H(t.n_nodes(), 0.0);
  std::vector<uint32_t> n(t.n_nodes(), 0);
  for (const uint32_t r : p.rows) {
    // Each training row is walked to its leaf, where its g, h and count are accumulated.
    const uint32_t leaf = leaf_index_binned(t, p.data, r);
    G[leaf] += p.g[r];
    H[leaf] += p.h[r];
    ++n[leaf];
  }
  for (size_t v = 0; v < t.n_nodes(); ++v) {
    if (!t.is_leaf(v)) continue;
    EXPECT_EQ(t.node_count[v], n[v]);
    EXPECT_NEAR(t.node_h_sum[v], H[v], 1e-8);
    const double soft = G[v] > 0.3 ? G[v] - 0.3 : (G[v] < -0.3 ? G[v] + 0.3 : 0.0);
    EXPECT_NEAR(t.values[v], damped(soft, H[v], n[v], 1.0), 1e-10);
  }
}

TEST(GrowDepthwise, SameTreeOnOneAndEightThreads) {
  // p is not const because variant 1 sets split_pessimism and signal_gate on its data, and those
  // settings stay in place for variant 2.
  auto p = random_problem(60000, 10, 64, 3, 0.05);
  const std::vector<uint8_t> mask(10, 1);
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    GrowParams gp;
    gp.max_depth = 6;
    gp.rules.feature_mask = mask;
    gp.rules.seed = 99;
    // With a fixed seed, column sampling and random strength must still produce one tree for both
    // pools.
    gp.rules.colsample_bylevel = 0.7;
    gp.rules.random_strength = 0.2;
    if (variant == 1) {
      p.data.split_pessimism = 0.05;
      p.data.signal_gate = 0.5;
      gp.rules.leaf_var_shrink = 0.5;
      gp.lookahead_alpha = 0.5;
    }
    if (variant == 2) {
      gp.adaptive = true;
      gp.thermal = 0.3;
    }
    DecisionTree one, eight;
    WorkerPool(1).run([&] { one = grow_tree_depthwise(p.data, p.g, p.h, p.rows, gp); });
    WorkerPool(8).run([&] { eight = grow_tree_depthwise(p.data, p.g, p.h, p.rows, gp); });
    EXPECT_GT(one.n_nodes(), 7u);
    expect_same_tree(one, eight);
  }
}

// The depth-at-a-time processing must write exactly the tree of the
// node-by-node walk, ids included: irregular trees (leaves at every depth),
// missing values, the row-major cache, row lists out of order and with
// repeats, and the options that stay on that path.
TEST(GrowDepthwise, DepthAtATimeGrowsTheNodeByNodeTree) {
  const auto sparse = random_problem(30000, 9, 48, 21, 0.2);
  auto dense = random_problem(30000, 9, 200, 22);
  // Only the dense problem gets the row-major bin cache, and the odd variants use it.
  ensure_row_major_bins(dense.data);
  std::mt19937_64 rng(5);
  std::vector<uint32_t> bootstrap(30000);
  // Bootstrap rows are drawn with replacement, so they repeat and come out of order.
  for (auto& r : bootstrap) r = static_cast<uint32_t>(rng() % 30000);
  const std::vector<uint8_t> all(9, 1);
  const std::vector<uint8_t> some{1, 1, 0, 1, 1, 1, 0, 1, 1};
  const std::vector<int8_t> monotone{1, -1, 0, 0, 1, 0, 0, 0, 0};
  const std::vector<double> prior{0.5, 0.1, 0.0, 0.2, 0.0, 0.3, 0.0, 0.0, 0.1};
  for (int variant = 0; variant < 7; ++variant) {
    SCOPED_TRACE(variant);
    GrowParams gp;
    gp.max_depth = 6;
    gp.rules.feature_mask = all;
    gp.rules.seed = 7;
    const grow_fixture::RandomProblem* p = variant % 2 ? &dense : &sparse;
    std::span<const uint32_t> rows = p->rows;
    if (variant == 1) {
      gp.max_depth = 12;
      // A deep limit with a high child-weight floor and gamma leaves leaves at many depths.
      gp.rules.min_child_weight = 60.0;
      gp.rules.gamma = 1.5;
    } else if (variant == 2) {
      gp.rules.random_strength = 0.4;
      gp.thermal = 0.3;
      gp.rules.l1_reg = 0.5;
      gp.rules.leaf_var_shrink = 0.5;
      rows = bootstrap;
    } else if (variant == 3) {
      gp.rules.monotone = monotone;
      gp.rules.feature_mask = some;
      gp.root_feature = 4;
    } else if (variant == 4) {
      gp.feature_gain_prior = std::span<const double>(prior);
      gp.rules.gain_penalty = 0.2;
    } else if (variant == 5) {
      gp.max_depth = std::numeric_limits<uint64_t>::max();
      // Variant 5 has no depth limit and uses the first 3000 rows.
      rows = std::span<const uint32_t>(p->rows).first(3000);
    } else if (variant == 6) {
      gp.max_depth = 1;
    }
    for (const size_t threads : {size_t{1}, size_t{8}}) {
      DecisionTree levels, walk;
      // Leaf ids are written for every row of the data, not only for the listed ones.
      std::vector<uint32_t> levels_leaf, walk_leaf;
      WorkerPool(threads).run([&] {
        levels = grow_tree_depthwise(p->data, p->g, p->h, rows, gp, &levels_leaf);
        walk = grow_tree_depthwise_node_by_node(p->data, p->g, p->h, rows, gp, &walk_leaf);
      });
      EXPECT_GE(levels.n_nodes(), 3u);
      expect_same_tree(levels, walk);
      // The per-row leaves are the ones a walk of the tree finds; rows not
      // listed have none.
      EXPECT_EQ(levels_leaf, walk_leaf);
      ASSERT_EQ(levels_leaf.size(), p->data.n_rows);
      std::vector<uint8_t> listed(p->data.n_rows, 0);
      // A row repeated in the bootstrap list is simply marked once.
      for (const uint32_t r : rows) listed[r] = 1;
      for (uint32_t r = 0; r < p->data.n_rows; ++r)
        ASSERT_EQ(levels_leaf[r], listed[r] ? leaf_index_binned(levels, p->data, r) : NO_FEATURE) << r;
    }
  }
}

// The boosting loop hands every tree the same working memory (histograms,
// partition scratch, row list). Whatever an earlier tree left in it (another
// problem, another feature list, a root that stayed a leaf), each tree must be
// the one grown with memory of its own.
TEST(GrowDepthwise, BuffersKeptBetweenTreesChangeNothing) {
  auto dense = random_problem(30000, 9, 200, 31);
  ensure_row_major_bins(dense.data);
  const auto sparse = random_problem(20000, 9, 48, 32, 0.2);
  const std::vector<uint8_t> all(9, 1);
  const std::vector<uint8_t> some{1, 0, 1, 1, 0, 1, 1, 1, 1};
  struct Step {
    const grow_fixture::RandomProblem* p;
    const std::vector<uint8_t>* mask;
    double min_child_weight;
    double lookahead;
  };
  // Step 2's floor of 1e12 keeps its root a leaf, step 3 adds lookahead, and the problems and
  // masks alternate so each step inherits buffers shaped by another.
  const Step steps[] = {{&dense, &all, 1.0, 0.0},   {&sparse, &some, 1.0, 0.0}, {&dense, &all, 1e12, 0.0},
                        {&dense, &some, 1.0, 0.5},  {&sparse, &all, 1.0, 0.0},  {&dense, &all, 1.0, 0.0}};
  // A single GrowBuffers carries over every step.
  GrowBuffers kept;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& st = steps[i];
    GrowParams gp;
    gp.max_depth = 6;
    gp.rules.feature_mask = *st.mask;
    gp.rules.min_child_weight = st.min_child_weight;
    gp.lookahead_alpha = st.lookahead;
    gp.rules.seed = 11;
    DecisionTree fresh, reused;
    WorkerPool(4).run([&] {
      fresh = grow_tree_depthwise(st.p->data, st.p->g, st.p->h, st.p->rows, gp);
      // This is set after the fresh tree is grown, so that tree never touches kept.
      gp.buffers = &kept;
      reused = grow_tree_depthwise(st.p->data, st.p->g, st.p->h, st.p->rows, gp);
    });
    expect_same_tree(fresh, reused);
  }
  // The histogram buffers were actually filled, so they were reused.
  EXPECT_FALSE(kept.histograms.buffers.empty());
}

TEST(GrowDepthwise, FeatureSamplingSizes) {
  const std::vector<uint64_t> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // 0.05 of 10 features is 0.5, yet one feature is still sampled, and 0.3 gives 3.
  EXPECT_EQ(sampled_feature_count(0.05, 10), std::optional<uint64_t>(1));
  EXPECT_EQ(sampled_feature_count(0.3, 10), std::optional<uint64_t>(3));
  // A fraction of 1.0, or NaN, means no sampling at all.
  EXPECT_FALSE(sampled_feature_count(1.0, 10).has_value());
  EXPECT_FALSE(sampled_feature_count(std::nan(""), 10).has_value());
  const auto s = sample_features(ten, 3, 42);
  EXPECT_EQ(s.size(), 3u);
  // The same seed gives the same sample.
  EXPECT_EQ(s, sample_features(ten, 3, 42));
  EXPECT_EQ(builder_reservation(std::numeric_limits<uint64_t>::max(), 1u << 30), 65536u);
  EXPECT_EQ(builder_reservation(2, 1000), 8u);
  EXPECT_EQ(builder_reservation(10, 3), 7u);
}

TEST(GrowDepthwise, LookaheadScore) {
  const TwoLevel s;
  LookaheadContext ctx;
  ctx.data = &s.data;
  ctx.rows = NodeRows{s.g, s.h, s.rows};
  // The node has G = 0 and H = 8, the same as the TwoLevel root.
  ctx.node = {0.0, 8.0};
  ctx.h_root = 8.0;
  ctx.max_depth = 4;
  const std::vector<uint64_t> features{0, 1};
  ctx.features = features;
  ctx.alpha = 2.0;
  ctx.scan.lambda = 0.1;
  ctx.scan.min_child_weight = 1e-10;
  std::vector<double> gs(2), hs(2);
  ctx.grad_scratch = gs;
  ctx.hess_scratch = hs;
  SplitCandidate even;
  even.gain = 3.0;
  even.feature = 0;
  even.left_hess_sum = 4.0;  // an even split at the root: no shape term
  const double bonus = std::log(1.0 + 5.0) - 0.23 * std::log(2.0) / std::log(65.0);
  // The expected score is log(1 + gain), here log(1 + 3), plus alpha times the bonus term computed
  // above for 5.0.
  EXPECT_DOUBLE_EQ(lookahead_score(ctx, even, 5.0), std::log(4.0) + 2.0 * bonus);
  SplitCandidate none;
  // An empty candidate scores -inf and has no child gain.
  EXPECT_EQ(lookahead_score(ctx, none, 5.0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(lookahead_child_gain(ctx, none), 0.0);
  // The root split on feature 0 leaves children that split on feature 1.
  SplitCandidate root;
  root.gain = 1.0;
  root.feature = 0;
  root.threshold_bin = 0;
  EXPECT_GT(lookahead_child_gain(ctx, root), 0.0);
}

}  // namespace
}  // namespace vellox

namespace vellox {
namespace {

// The swap walk the partition must reproduce.
size_t swap_walk(std::vector<uint32_t>& rows, const std::vector<uint8_t>& left_of) {
  // Sweeps the rows once and swaps each left row to the front, so left rows keep their order but
  // right rows may not: [R1, R2, L] becomes [L, R2, R1] after the single swap.
  size_t l = 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (left_of[rows[i]]) std::swap(rows[i], rows[l++]);
  return l;
}

TEST(GrowDepthwise, PartitionEqualsTheSwapWalk) {
  std::mt19937_64 rng(4);
  PartitionScratch tape;
  // Sizes run from empty to 100000, and shares 0.0 and 1.0 send no row or every row left; one
  // PartitionScratch serves every call.
  for (const size_t n : {0, 1, 2, 5, 64, 1000, 100000}) {
    for (const double share : {0.0, 0.1, 0.5, 0.9, 1.0}) {
      std::vector<uint16_t> col(n);
      std::vector<uint8_t> left_of(n);
      for (size_t r = 0; r < n; ++r) {
        col[r] = static_cast<uint16_t>(std::uniform_real_distribution<double>(0, 1)(rng) < share ? 0 : 1);
        left_of[r] = col[r] == 0;
      }
      const BinnedData d = bins_from_columns({col}, {2});
      SplitCandidate c;
      c.feature = 0;
      c.threshold_bin = 0;
      std::vector<uint32_t> rows(n);
      for (size_t r = 0; r < n; ++r) rows[r] = static_cast<uint32_t>(r);
      // Shuffling makes the order of the right side depend on the swaps, so partition_rows must
      // reproduce it exactly, not just the two sets.
      std::shuffle(rows.begin(), rows.end(), rng);
      std::vector<uint32_t> expect = rows;
      const size_t nl = swap_walk(expect, left_of);
      // Bin 0 goes left at threshold bin 0, which matches left_of.
      EXPECT_EQ(partition_rows(rows, SplitRouter(c, d), tape), nl);
      EXPECT_EQ(rows, expect) << n << " " << share;
    }
  }
}

}  // namespace
}  // namespace vellox
