#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/grow/grow_depthwise.h"
#include "tree/grow/grow_honest.h"
#include "tree/grow/honest_level.h"
#include "tree/walk/walk_binned.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;
using grow_fixture::damped;
using grow_fixture::expect_same_tree;
using grow_fixture::random_problem;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

TEST(GrowHonest, CombineModes) {
  struct Case {
    uint8_t mode;
    double a, e, want;
  };
  for (const Case& c : std::vector<Case>{{1, 4, 9, 6},
                                         {2, 4, 9, 4},
                                         {3, 4, 9, 6.5},
                                         {7, 4, 9, 4},
                                         {1, 4, kNegInf, 0},
                                         {2, 4, kNegInf, 0},
                                         {3, 4, kNegInf, 2},
                                         {3, std::nan(""), 9, 4.5},
                                         {2, 4, -3, 0},
                                         {1, -1, 9, 0}}) {
    EXPECT_DOUBLE_EQ(combine_honest_scores(c.mode, c.a, c.e), c.want) << int(c.mode) << " " << c.a << " " << c.e;
  }
}

TEST(GrowHonest, FixedSplitOnEstimationRows) {
  // Feature 0: bins 0/1; row 4 and 5 missing in feature 1.
  const BinnedData d =
      bins_from_columns({{0, 0, 1, 1, 0, 1}, {0, 1, 0, 1, MISSING_BIN, MISSING_BIN}}, {2, 2});
  const std::vector<double> g{1, 1, -1, -1, 1, -1};
  const std::vector<double> h(6, 1.0);
  const std::vector<uint32_t> four{0, 1, 2, 3}, six{0, 1, 2, 3, 4, 5};
  // 0.5 * (4/2 + 4/2 - 0) with lambda 0.
  EXPECT_DOUBLE_EQ(eval_fixed_split(d, g, h, four, 0, 0, 4, 0.0, 0.0, 1.0, 0.0, 0, true, false, {}), 2.0);
  EXPECT_DOUBLE_EQ(eval_fixed_split(d, g, h, six, 0, 0, 6, 0.0, 0.5, 1.0, 0.0, 0, true, false, {}), 2.5);
  // A light side or a single row cannot be scored.
  EXPECT_EQ(eval_fixed_split(d, g, h, four, 0, 0, 4, 0.0, 0.0, 2.5, 0.0, 0, true, false, {}), kNegInf);
  EXPECT_EQ(eval_fixed_split(d, g, h, std::vector<uint32_t>{0}, 0, 1, 1, 0.0, 0.0, 0.1, 0.0, 0, true, false, {}),
            kNegInf);
  // Some rows missing in the split feature lower the score by 0.5 ln(H + 1):
  // rows 0, 2 and the missing rows 4, 5 go left with G = 0, the right side too.
  EXPECT_DOUBLE_EQ(eval_fixed_split(d, g, h, six, 1, 0, 6, 1.0, 0.0, 0.5, 0.0, 0, true, false, {}),
                   -0.5 * std::log(7.0));
  // Rows that are all missing pay nothing.
  const std::vector<uint32_t> missing{4, 5};
  EXPECT_EQ(eval_fixed_split(d, g, h, missing, 1, 0, 2, 1.0, 0.0, 0.0, 0.0, 0, true, false, {}), 0.0);
  const BinnedData full = bins_from_columns({{0, 0, 1, 1, 0, 1}, {0, 1, 0, 1, 0, 1}}, {2, 2});
  // A categorical mask: bin 1 goes left.
  const std::vector<uint64_t> mask{0b10};
  EXPECT_DOUBLE_EQ(eval_fixed_split(full, g, h, four, 0, 0, 4, 0.0, 0.0, 1.0, 0.0, 0, true, true, mask), 2.0);
}

// Sixteen rows: rows 0-7 are split rows where feature 0 separates +2 from -2;
// rows 8-15 repeat the bins as estimation rows whose gradients either agree
// (+2 / -2) or carry nothing (0).
struct Honest {
  BinnedData data;
  std::vector<double> g, h = std::vector<double>(16, 1.0);
  std::vector<uint32_t> rows{0, 1, 2, 3, 4, 5, 6, 7}, est{8, 9, 10, 11, 12, 13, 14, 15};
  std::vector<uint8_t> mask{1, 1};
  explicit Honest(bool agree) {
    const std::vector<uint16_t> f0{0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};
    const std::vector<uint16_t> f1{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    data = bins_from_columns({f0, f1}, {2, 2});
    g = {2, 2, 2, 2, -2, -2, -2, -2};
    for (int i = 0; i < 8; ++i) g.push_back(agree ? g[i] : 0.0);
  }
  HonestParams params(uint8_t mode, uint64_t depth = 3) const {
    HonestParams p;
    p.lambda_reg = 0.5;
    p.min_child_weight = 0.0;
    p.max_depth = depth;
    p.feature_mask = mask;
    p.estimation_rows = est;
    p.combine_mode = mode;
    p.seed = 4;
    return p;
  }
};

TEST(GrowHonest, EstimationRowsDecideButNeverSetValues) {
  const Honest agree(true), silent(false);
  for (const uint8_t mode : {1, 2, 3}) {
    SCOPED_TRACE(int(mode));
    const DecisionTree t = grow_tree_honest(agree.data, agree.g, agree.h, agree.rows, agree.params(mode));
    ASSERT_EQ(t.n_nodes(), 3u);
    EXPECT_EQ(t.split_features[0], 0u);
    EXPECT_DOUBLE_EQ(t.values[0], damped(0, 8, 8, 0.5));
    EXPECT_DOUBLE_EQ(t.values[1], damped(8, 4, 4, 0.5));  // split rows only
    EXPECT_DOUBLE_EQ(t.values[2], damped(-8, 4, 4, 0.5));
  }
  // Estimation rows without signal: modes 1 and 2 keep the root a leaf, mode 3
  // still splits on half the split-row score.
  EXPECT_EQ(grow_tree_honest(silent.data, silent.g, silent.h, silent.rows, silent.params(1)).n_nodes(), 1u);
  EXPECT_EQ(grow_tree_honest(silent.data, silent.g, silent.h, silent.rows, silent.params(2)).n_nodes(), 1u);
  EXPECT_EQ(grow_tree_honest(silent.data, silent.g, silent.h, silent.rows, silent.params(3)).n_nodes(), 3u);
  // max_depth 0: the root value from the split rows.
  const DecisionTree leaf = grow_tree_honest(agree.data, agree.g, agree.h, std::vector<uint32_t>{0, 1, 4},
                                             agree.params(1, 0));
  ASSERT_EQ(leaf.n_nodes(), 1u);
  EXPECT_DOUBLE_EQ(leaf.values[0], damped(2, 3, 3, 0.5));
}

TEST(GrowHonest, FallsBackToDepthwise) {
  const Honest s(false);
  const DecisionTree depthwise =
      grow_tree_depthwise(s.data, s.g, s.h, s.rows, honest_fallback_params(s.params(2)));
  ASSERT_EQ(depthwise.n_nodes(), 3u);
  expect_same_tree(grow_tree_honest(s.data, s.g, s.h, s.rows, s.params(0)), depthwise);
  HonestParams empty = s.params(2);
  empty.estimation_rows = {};
  expect_same_tree(grow_tree_honest(s.data, s.g, s.h, s.rows, empty), depthwise);
  const GrowParams q = honest_fallback_params(s.params(2));
  EXPECT_EQ(q.l1_reg, 0.0);
  EXPECT_FALSE(q.adaptive);
  EXPECT_FALSE(q.jit_catpair.enabled);
  EXPECT_EQ(q.jit_catpair.top_k, 4u);
  EXPECT_EQ(q.thermal_n_exp, 0.5);
  EXPECT_EQ(q.thermal_depth_gamma, 1.0);
}

TEST(GrowHonest, LeavesFitTheirSplitRowsAndThreadsDoNotMatter) {
  const auto p = random_problem(30000, 8, 32, 14, 0.05);
  std::vector<uint32_t> split_rows, est_rows;
  for (uint32_t r = 0; r < 30000; ++r) (r % 3 == 0 ? est_rows : split_rows).push_back(r);
  const std::vector<uint8_t> mask(8, 1);
  HonestParams hp;
  hp.max_depth = 5;
  hp.feature_mask = mask;
  hp.estimation_rows = est_rows;
  hp.combine_mode = 1;
  hp.colsample_bylevel = 0.75;
  hp.random_strength = 0.1;
  hp.seed = 77;
  DecisionTree one, eight;
  WorkerPool(1).run([&] { one = grow_tree_honest(p.data, p.g, p.h, split_rows, hp); });
  WorkerPool(8).run([&] { eight = grow_tree_honest(p.data, p.g, p.h, split_rows, hp); });
  ASSERT_GT(one.n_nodes(), 7u);
  expect_same_tree(one, eight);
  std::vector<double> G(one.n_nodes(), 0.0), H(one.n_nodes(), 0.0);
  std::vector<uint32_t> n(one.n_nodes(), 0);
  for (const uint32_t r : split_rows) {
    const uint32_t leaf = leaf_index_binned(one, p.data, r);
    G[leaf] += p.g[r];
    H[leaf] += p.h[r];
    ++n[leaf];
  }
  for (size_t v = 0; v < one.n_nodes(); ++v) {
    if (!one.is_leaf(v)) continue;
    EXPECT_EQ(one.node_count[v], n[v]);
    EXPECT_NEAR(one.values[v], damped(G[v], H[v], n[v], 1.0), 1e-10);
  }
  // A node whose histogram is missing searches its rows: a small tree agrees too.
  const std::vector<uint32_t> few(split_rows.begin(), split_rows.begin() + 500);
  WorkerPool(1).run([&] { one = grow_tree_honest(p.data, p.g, p.h, few, hp); });
  WorkerPool(8).run([&] { eight = grow_tree_honest(p.data, p.g, p.h, few, hp); });
  expect_same_tree(one, eight);
}

}  // namespace
}  // namespace vellox
