/*
 * Tests the oblivious grower, which splits every node of a level by one shared rule and stores a
 * complete tree in which node i has children 2i + 1 and 2i + 2. Ladder gives an eight-row problem
 * whose gains can be worked by hand, and its params() sets depth and lambda. The later tests draw
 * fixture problems and require identical trees across worker pools, histogram paths and row lists.
 * They compare trees field by field, or through an FNV-1a hash checked against recorded values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/bins/binning_columns.h"
#include "tree/grow/grow_oblivious.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;
using grow_fixture::damped;
using grow_fixture::expect_same_tree;
using grow_fixture::make_dyadic;
using grow_fixture::random_problem;

// Eight rows of one numeric feature with four bins, two rows per bin.
struct Ladder {
  // Per-bin gradient sums are 4, 2, -2 and -4, with hessian sum 2 in each bin, so the eight
  // gradients total zero.
  BinnedData data = bins_from_columns({{0, 0, 1, 1, 2, 2, 3, 3}}, {4});
  std::vector<double> g{2, 2, 1, 1, -1, -1, -2, -2};
  std::vector<double> h = std::vector<double>(8, 1.0);
  std::vector<uint32_t> rows{0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<uint8_t> mask{1};
  // Only depth and lambda vary between tests; min_child_weight 0 keeps the weight limit from
  // blocking any split of these small nodes.
  ObliviousParams params(uint64_t depth, double lambda) const {
    ObliviousParams p;
    p.rules.lambda_reg = lambda;
    p.rules.min_child_weight = 0.0;
    p.max_depth = depth;
    p.rules.feature_mask = mask;
    return p;
  }
};

TEST(GrowOblivious, OneLevel) {
  const Ladder s;
  // Threshold 1 puts gradient 6 and hessian 4 on each side, which with lambda 1 scores 0.5 × (36/5
  // + 36/5) = 7.2. Threshold 0 scores 0.5 × (16/3 + 16/7) ≈ 3.81.
  const DecisionTree t = grow_tree_oblivious(s.data, s.g, s.h, s.rows, s.params(1, 1.0));
  ASSERT_EQ(t.n_nodes(), 3u);
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_EQ(t.split_bins[0], 1u);  // gains 3.81, 7.2, 3.81 for thresholds 0, 1, 2
  EXPECT_TRUE(t.missing_goes_left[0]);  // no missing rows: the left variant wins ties
  EXPECT_EQ(t.node_count, (std::vector<uint32_t>{8, 4, 4}));
  EXPECT_DOUBLE_EQ(t.values[1], damped(6, 4, 4, 1.0));
  EXPECT_DOUBLE_EQ(t.values[2], damped(-6, 4, 4, 1.0));
  // The root's gradients sum to zero, so its value is 0 in any case.
  EXPECT_DOUBLE_EQ(t.values[0], 0.0);
  // With lambda 1 the second level loses gain everywhere: growth stops.
  EXPECT_EQ(grow_tree_oblivious(s.data, s.g, s.h, s.rows, s.params(5, 1.0)).n_nodes(), 3u);
}

TEST(GrowOblivious, CompleteTreeWithEmptyNodesAndLambdaZero) {
  const Ladder s;
  // With lambda 0, level 1 ties between bin 0 and bin 2. Bin 0 gains 0.5 × (16/2 + 4/2 − 36/4) =
  // 0.5 at node 1 and nothing at node 2, and bin 2 gains the same 0.5 at node 2 only. The test
  // expects bin 0, then bin 2 at level 2 to split node 6.
  const DecisionTree t = grow_tree_oblivious(s.data, s.g, s.h, s.rows, s.params(3, 0.0));
  ASSERT_EQ(t.n_nodes(), 15u);
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_NE(t.split_features[i], NO_FEATURE) << i;
    EXPECT_EQ(t.left_children[i], 2 * i + 1);
    EXPECT_EQ(t.right_children[i], 2 * i + 2);
  }
  // Nodes 7 to 14 form the last level and stay leaves.
  for (uint32_t i = 7; i < 15; ++i) EXPECT_EQ(t.split_features[i], NO_FEATURE) << i;
  // Level 1 splits at bin 0 (sending the whole right node right), level 2 at bin 2.
  EXPECT_EQ(t.split_bins[1], 0u);
  EXPECT_EQ(t.split_bins[3], 2u);
  EXPECT_EQ(t.node_count[5], 0u);  // the empty left child of node 2
  for (size_t i = 0; i < t.n_nodes(); ++i) {
    EXPECT_TRUE(std::isfinite(t.values[i])) << i;
    if (t.node_count[i] == 0) {
      EXPECT_EQ(t.values[i], 0.0) << i;
      EXPECT_EQ(t.node_h_sum[i], 0.0) << i;
    }
  }
  // Node 13, the left child of node 6, holds the two bin-2 rows: G = −2 and H = 2, so its value is
  // −G/H = 1 with lambda 0.
  EXPECT_DOUBLE_EQ(t.values[13], -(-2.0) / 2.0);
  // Nothing is left to split below depth 3, so any larger depth gives the same tree.
  for (const uint64_t depth : {uint64_t{4}, uint64_t{64}, std::numeric_limits<uint64_t>::max()})
    expect_same_tree(grow_tree_oblivious(s.data, s.g, s.h, s.rows, s.params(depth, 0.0)), t);
}

TEST(GrowOblivious, DegenerateInputs) {
  const Ladder s;
  {
    // At depth 0 the single node keeps count and hessian sum 0, even though eight rows are passed.
    const DecisionTree t = grow_tree_oblivious(s.data, s.g, s.h, s.rows, s.params(0, 1.0));
    ASSERT_EQ(t.n_nodes(), 1u);
    EXPECT_EQ(t.values[0], 0.0);
    EXPECT_EQ(t.node_h_sum[0], 0.0);
    EXPECT_EQ(t.node_count[0], 0u);
  }
  for (const double lambda : {1.0, 0.0}) {
    // With lambda 0 and no rows the hessian sum is zero as well, and the value must still come out
    // 0.
    const DecisionTree t = grow_tree_oblivious(s.data, s.g, s.h, std::vector<uint32_t>{}, s.params(4, lambda));
    ASSERT_EQ(t.n_nodes(), 1u);
    EXPECT_EQ(t.values[0], 0.0);
  }
  ObliviousParams none = s.params(3, 1.0);
  const std::vector<uint8_t> masked{0};
  none.rules.feature_mask = masked;
  // A mask that disables the only feature leaves nothing to split, whatever the depth.
  EXPECT_EQ(grow_tree_oblivious(s.data, s.g, s.h, s.rows, none).n_nodes(), 1u);
}

TEST(GrowOblivious, TiesGoToTheEarlierFeature) {
  const Ladder s;
  const std::vector<uint16_t> col{0, 0, 1, 1, 2, 2, 3, 3};
  // Two identical columns give equal gains at every threshold. The earlier feature wins, and
  // masking it hands the split to feature 1.
  const BinnedData twin = bins_from_columns({col, col}, {4, 4});
  const std::vector<uint8_t> both{1, 1}, second{0, 1};
  ObliviousParams p = s.params(1, 1.0);
  p.rules.feature_mask = both;
  EXPECT_EQ(grow_tree_oblivious(twin, s.g, s.h, s.rows, p).split_features[0], 0u);
  p.rules.feature_mask = second;
  EXPECT_EQ(grow_tree_oblivious(twin, s.g, s.h, s.rows, p).split_features[0], 1u);
}

TEST(GrowOblivious, ExtraTreesTriesOneThreshold) {
  const Ladder s;
  for (const uint64_t seed : {0ull, 1ull, 2ull, 3ull, 99ull}) {
    ObliviousParams p = s.params(1, 1.0);
    p.rules.extra_trees = true;
    p.rules.seed = seed;
    // The expected threshold reproduces the grower's seeded draw, reduced modulo 3 because four
    // bins allow only thresholds 0, 1 and 2.
    const uint64_t expect = ((0 + seed * 0x517CC1B727220A95ULL + 0) * 0x9E3779B97F4A7C15ULL >> 33) % 3;
    const DecisionTree t = grow_tree_oblivious(s.data, s.g, s.h, s.rows, p);
    ASSERT_EQ(t.n_nodes(), 3u);
    EXPECT_EQ(t.split_bins[0], expect) << seed;
  }
}

TEST(GrowOblivious, CategoricalLevelSplit) {
  // Categories 0 and 2 carry +2, categories 1 and 3 carry -1.
  BinnedData d = bins_from_columns({{0, 1, 2, 3, 0, 1, 2, 3}}, {5}, {true});
  // Five bins are declared for four used categories. The left mask holds either categories 1 and 3
  // or categories 0 and 2, and each side gets four rows.
  const std::vector<double> g{2, -1, 2, -1, 2, -1, 2, -1};
  const std::vector<double> h(8, 1.0);
  const std::vector<uint32_t> rows{0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<uint8_t> mask{1};
  ObliviousParams p;
  p.rules.lambda_reg = 1.0;
  p.rules.min_child_weight = 0.0;
  p.max_depth = 1;
  p.rules.feature_mask = mask;
  const DecisionTree t = grow_tree_oblivious(d, g, h, rows, p);
  ASSERT_EQ(t.n_nodes(), 3u);
  EXPECT_TRUE(t.is_cat_split[0]);
  ASSERT_EQ(t.cat_left_masks[0].size(), 1u);
  const uint64_t m = t.cat_left_masks[0][0];
  EXPECT_TRUE(m == 0b1010 || m == 0b0101) << m;
  EXPECT_EQ(t.node_count, (std::vector<uint32_t>{8, 4, 4}));
}

TEST(GrowOblivious, PermutationTestStopsNoise) {
  auto p = random_problem(2000, 4, 16, 31);
  // Mapping each gradient through the sine of a large multiple scrambles it, so any split that is
  // found fits noise.
  for (double& x : p.g) x = std::sin(x * 12345.678);  // no structure left
  const std::vector<uint8_t> mask(4, 1);
  ObliviousParams op;
  op.max_depth = 4;
  op.rules.feature_mask = mask;
  op.rules.seed = 3;
  const size_t free_nodes = grow_tree_oblivious(p.data, p.g, p.h, p.rows, op).n_nodes();
  EXPECT_GT(free_nodes, 1u);
  // Without the gate the noise still earns splits; signal_gate 3 must keep the root a leaf.
  p.data.signal_gate = 3.0;
  EXPECT_EQ(grow_tree_oblivious(p.data, p.g, p.h, p.rows, op).n_nodes(), 1u);
}

TEST(GrowOblivious, UnboundedDepthStopsAtTheLevelCap) {
  // Noisy gradients keep some node worth splitting for many levels; the tree
  // stops once a level holds more than max(rows, 32,768) nodes.
  const auto p = random_problem(300, 3, 200, 41);
  const std::vector<uint8_t> mask(3, 1);
  ObliviousParams op;
  op.rules.lambda_reg = 0.01;
  op.rules.min_child_weight = 0.0;
  // With 300 rows the level cap is 32,768 nodes, which is reached long before any depth limit.
  op.max_depth = std::numeric_limits<uint64_t>::max();
  op.rules.feature_mask = mask;
  const DecisionTree t = grow_tree_oblivious(p.data, p.g, p.h, p.rows, op);
  // Level 15 (32,768 nodes) is still split; level 16 (65,536) is not.
  EXPECT_EQ(t.n_nodes(), (size_t{1} << 17) - 1);
}

TEST(GrowOblivious, SameTreeOnOneAndEightThreads) {
  auto p = random_problem(60000, 10, 64, 8, 0.05);
  // Nonzero pessimism, contrast penalty, gate, variance shrink and L1 bring those paths into the
  // thread comparison too.
  p.data.split_pessimism = 0.02;
  p.data.split_contrast_penalty = 0.01;
  p.data.signal_gate = 0.5;
  const std::vector<uint8_t> mask(10, 1);
  ObliviousParams op;
  op.max_depth = 6;
  op.rules.feature_mask = mask;
  op.rules.leaf_var_shrink = 0.5;
  op.rules.l1_reg = 0.1;
  op.rules.seed = 12;
  DecisionTree one, eight;
  // Each grower call runs inside a pool of the given size, so only the worker count differs
  // between the two trees.
  WorkerPool(1).run([&] { one = grow_tree_oblivious(p.data, p.g, p.h, p.rows, op); });
  WorkerPool(8).run([&] { eight = grow_tree_oblivious(p.data, p.g, p.h, p.rows, op); });
  // An oblivious tree is complete, so more than 7 nodes means more than two split levels are
  // compared.
  EXPECT_GT(one.n_nodes(), 7u);
  expect_same_tree(one, eight);
}

// FNV-1a over the bytes of every array of a tree.
uint64_t tree_hash(const DecisionTree& t) {
  // This is the 64-bit FNV offset basis: each byte is XORed in, and the hash is then multiplied by
  // the 64-bit FNV prime.
  uint64_t hash = 1469598103934665603ULL;
  const auto bytes = [&](const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) hash = (hash ^ b[i]) * 1099511628211ULL;
  };
  const auto vec = [&](const auto& v) {
    for (const auto& x : v) {
      // Copying each element into a local of its own type gives bytes an address, even for
      // vector<bool>, whose elements are not separate objects.
      const auto value = static_cast<std::decay_t<decltype(x)>>(x);
      bytes(&value, sizeof value);
    }
  };
  vec(t.split_features);
  vec(t.split_bins);
  vec(t.left_children);
  vec(t.right_children);
  vec(t.missing_goes_left);
  vec(t.is_cat_split);
  // Each node's mask words are hashed in turn, in node order.
  for (const auto& m : t.cat_left_masks) vec(m);
  vec(t.node_count);
  vec(t.values);
  vec(t.node_h_sum);
  return hash;
}

// Trees under every option that reads the level histograms, pinned on any
// pool size (each level's histograms are summed in a fixed order, the larger
// child of each pair as its parent minus the smaller).
TEST(GrowOblivious, TreesArePinnedOnEveryPoolSize) {
  struct Case {
    const char* name;
    uint64_t bins;
    double missing_rate;
    bool categorical;
    bool extra_trees;
    double leaf_var_shrink;
    double signal_gate;
    uint64_t recorded;
  };
  // Each recorded value is the hash that every pool size must reproduce for that case.
  const Case cases[] = {
      {"one byte", 200, 0.0, false, false, 0.0, 0.0, 9411620525586484800ULL},
      {"one byte, all 256 bins", 256, 0.0, false, false, 0.0, 0.0, 7725099952740723078ULL},
      {"missing, four moments", 64, 0.1, false, false, 0.5, 0.5, 18143280796047358767ULL},
      {"missing, four moments, weak gate", 64, 0.1, false, false, 0.5, 0.1, 8222320204712738344ULL},
      {"missing, gate", 64, 0.1, false, false, 0.0, 0.5, 18143280796047358767ULL},
      {"categorical", 40, 0.05, true, false, 0.0, 0.0, 15897399809146927113ULL},
      {"categorical, four moments", 40, 0.0, true, false, 0.3, 0.0, 3781448767972250728ULL},
      {"wide bins, extra trees", 300, 0.0, false, true, 0.0, 0.0, 18317956404308121816ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = random_problem(30000, 13, c.bins, 17, c.missing_rate);
    // Features 3 and 7 become categorical only in the categorical cases.
    if (c.categorical) p.data.is_categorical[3] = p.data.is_categorical[7] = true;
    p.data.split_pessimism = 0.02;
    p.data.signal_gate = c.signal_gate;
    // Builds the row-major copy of the bins before any tree is grown.
    ensure_row_major_bins(p.data);
    std::vector<uint8_t> mask(13, 1);
    // Feature 5 is masked off, so no split may use it.
    mask[5] = 0;
    // A row list with gaps and repeats.
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < 30000; ++r)
      if (r % 7 != 3) rows.push_back(r);
    // Rows with r % 7 == 3 are dropped, then every eleventh row is appended again. So r = 0 and r
    // = 33 (33 % 7 == 5) appear twice, while r = 66 (66 % 7 == 3) comes back once.
    for (uint32_t r = 0; r < 30000; r += 11) rows.push_back(r);
    ObliviousParams op;
    op.max_depth = 7;
    op.rules.feature_mask = mask;
    op.rules.extra_trees = c.extra_trees;
    op.rules.leaf_var_shrink = c.leaf_var_shrink;
    op.rules.seed = 5;
    // Pool sizes 1, 3 and 8 must all reproduce the recorded hash.
    for (const size_t threads : {1, 3, 8}) {
      DecisionTree t;
      WorkerPool(threads).run([&] { t = grow_tree_oblivious(p.data, p.g, p.h, rows, op); });
      // At least 7 nodes in a complete tree means at least two split levels.
      EXPECT_GE(t.n_nodes(), 7u);
      EXPECT_EQ(tree_hash(t), c.recorded) << "threads " << threads << " nodes " << t.n_nodes();
    }
  }
}

// With gradients in steps of 1/8 and hessians in {0.5, 1, 1.5} every sum is
// exact in any order, so every way of getting a level's histograms must give
// the same tree: kept histograms (built from the row-major bins or from the
// columns, the larger children as differences) and none kept (a masked
// feature of 65,000 bins makes even the root's histogram pass the budget, so
// each node is summed from the column as the scan reaches it).
TEST(GrowOblivious, KeptHistogramsGiveTheTreeOfTheColumnSums) {
  struct Case {
    const char* name;
    uint64_t bins;
    double missing_rate;
    bool categorical;
    bool extra_trees;
    double leaf_var_shrink;
    double signal_gate;
  };
  const Case cases[] = {
      {"numeric", 64, 0.0, false, false, 0.0, 0.0},
      {"missing values", 64, 0.1, false, false, 0.0, 0.0},
      {"categorical", 40, 0.05, true, false, 0.0, 0.0},
      {"permutation test", 64, 0.1, false, false, 0.0, 0.1},
      {"four moments", 64, 0.1, false, false, 0.5, 0.0},
      {"extra trees", 300, 0.0, false, true, 0.0, 0.0},
  };
  constexpr uint32_t n = 30000;
  constexpr uint64_t nf = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = random_problem(n, nf, c.bins, 23, c.missing_rate);
    make_dyadic(p.g, p.h);
    std::vector<std::vector<uint16_t>> cols(nf + 1, std::vector<uint16_t>(n));
    // Copies feature f's column out of bin_indices, which holds n entries per feature, one feature
    // after another.
    for (uint64_t f = 0; f < nf; ++f)
      std::copy_n(p.data.bin_indices.begin() + f * n, n, cols[f].begin());
    // 29,999 × 7,919 = 237,562,081 fits in uint32_t, so the product reaches the modulo unwrapped
    // and the extra column spreads over its 65,000 bins.
    for (uint32_t r = 0; r < n; ++r) cols[nf][r] = static_cast<uint16_t>((r * 7919u) % 65000u);
    std::vector<uint64_t> bins(nf, c.bins);
    bins.push_back(65000);
    std::vector<bool> cat(nf + 1, false);
    cat[3] = cat[6] = c.categorical;
    BinnedData wide = bins_from_columns(cols, bins, cat);
    // plain drops the extra column and keeps nf features; wide keeps all nf + 1.
    BinnedData plain = bins_from_columns({cols.begin(), cols.end() - 1}, {bins.begin(), bins.end() - 1}, cat);
    wide.signal_gate = plain.signal_gate = c.signal_gate;
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < n; ++r)
      if (r % 5 != 1) rows.push_back(r);
    for (uint32_t r = 0; r < n; r += 13) rows.push_back(r);
    std::vector<uint8_t> mask(nf + 1, 1);
    // The wide column is masked, so it only enlarges the histograms and never wins a split; both
    // data sets must therefore yield one tree.
    mask[nf] = 0;
    ObliviousParams op;
    op.max_depth = 7;
    op.rules.feature_mask = mask;
    op.rules.extra_trees = c.extra_trees;
    op.rules.leaf_var_shrink = c.leaf_var_shrink;
    op.rules.seed = 9;
    DecisionTree columns, row_major, none_kept;
    // The order matters: columns is grown before plain gets row-major bins and row_major after, so
    // each of the three calls takes a different histogram path.
    WorkerPool(4).run([&] {
      columns = grow_tree_oblivious(plain, p.g, p.h, rows, op);
      ensure_row_major_bins(plain);
      row_major = grow_tree_oblivious(plain, p.g, p.h, rows, op);
      ensure_row_major_bins(wide);
      none_kept = grow_tree_oblivious(wide, p.g, p.h, rows, op);
    });
    // Since oblivious trees are complete, at least 31 nodes means at least four split levels.
    EXPECT_GE(row_major.n_nodes(), 31u);
    expect_same_tree(columns, row_major);
    expect_same_tree(none_kept, row_major);
  }
}

}  // namespace
}  // namespace vellox
