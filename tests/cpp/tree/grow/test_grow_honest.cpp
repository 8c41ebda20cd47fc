#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/bins/binning_columns.h"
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
    p.rules.lambda_reg = 0.5;
    p.rules.min_child_weight = 0.0;
    p.max_depth = depth;
    p.rules.feature_mask = mask;
    p.estimation_rows = est;
    p.combine_mode = mode;
    p.rules.seed = 4;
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
  EXPECT_EQ(q.rules.l1_reg, 0.0);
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
  hp.rules.feature_mask = mask;
  hp.estimation_rows = est_rows;
  hp.combine_mode = 1;
  hp.rules.colsample_bylevel = 0.75;
  hp.rules.random_strength = 0.1;
  hp.rules.seed = 77;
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

void check_block_scoring(double missing_rate, bool row_major) {
  auto p = random_problem(20000, 9, 40, 23, missing_rate);
  p.data.is_categorical[2] = p.data.is_categorical[4] = true;
  if (row_major) {
    ensure_row_major_bins(p.data);
    ASSERT_EQ(p.data.row_major_cache_u8.empty(), missing_rate > 0.0);
  }
  p.data.split_pessimism = 0.05;
  std::vector<uint32_t> split_rows, est_rows;
  for (uint32_t r = 0; r < 20000; ++r) (r % 3 == 1 ? est_rows : split_rows).push_back(r);
  std::vector<uint64_t> features(9);
  std::vector<uint32_t> slice_of(9);
  for (uint32_t f = 0; f < 9; ++f) features[f] = slice_of[f] = f;
  HistogramPool pool;
  pool.n_features = 9;
  pool.stride = 64;
  NodeHistogram hist = take_histogram_buffer(pool);
  build_node_histograms(p.data, NodeRows{p.g, p.h, split_rows}, features, hist);
  HonestNodeInputs in;
  in.data = &p.data;
  in.g = p.g;
  in.h = p.h;
  in.split_rows = split_rows;
  in.split_sums = sum_grad_hess(p.g, p.h, split_rows);
  in.estimation_rows = est_rows;
  in.estimation_sums = sum_grad_hess(p.g, p.h, est_rows);
  SplitRules rules;
  rules.lambda_reg = 1.0;
  rules.gain_penalty = 0.5;
  in.rules = &rules;
  in.histogram = &hist;
  in.slice_of = slice_of;
  std::vector<double> gs(64), hs(64);
  size_t scored = 0;
  for (const uint8_t mode : {1, 2, 3}) {
    in.combine_mode = mode;
    for (uint64_t f = 0; f < 9; ++f) {
      const SplitCandidate one = refine_level_split(in, f);
      // A list naming the feature twice takes the block path with one
      // candidate per block slot; ties keep the first.
      const std::vector<uint64_t> twice{f, f, f, f, f};
      SplitCandidate block;
      WorkerPool(4).run([&] { block = honest_best_split(in, twice, gs, hs); });
      if (!std::isfinite(one.gain)) {
        EXPECT_FALSE(block.gain > 0.0);
        continue;
      }
      ++scored;
      EXPECT_EQ(std::bit_cast<uint64_t>(block.gain), std::bit_cast<uint64_t>(one.gain)) << f;
      EXPECT_EQ(block.feature, f);
      EXPECT_EQ(block.is_cat, one.is_cat);
    }
    // The whole list: the best over the per-feature scores.
    SplitCandidate want;
    for (uint64_t f = 0; f < 9; ++f) {
      SplitCandidate c = refine_level_split(in, f);
      if (c.gain > want.gain) want = std::move(c);
    }
    const SplitCandidate got = honest_best_split(in, features, gs, hs);
    EXPECT_EQ(std::bit_cast<uint64_t>(got.gain), std::bit_cast<uint64_t>(want.gain));
    EXPECT_EQ(got.feature, want.feature);
  }
  EXPECT_GE(scored, 12u);
}

// The histogram form scores the scanned candidates on the estimation rows a
// block of features at a time; every combined score must be bitwise the one
// the per-feature evaluation gives.
TEST(GrowHonest, BlockScoringMatchesPerFeatureScoring) {
  // Bins from the columns, the two-byte row-major copy (missing values) and
  // the one-byte one (none).
  for (const auto& [missing_rate, row_major] :
       {std::pair{0.1, false}, std::pair{0.1, true}, std::pair{0.0, true}, std::pair{0.0, false}}) {
    SCOPED_TRACE(testing::Message() << missing_rate << " " << row_major);
    check_block_scoring(missing_rate, row_major);
  }
}


// Lookup tables compared field by field (the tree comparison leaves them out).
void expect_same_lookups(const DecisionTree& a, const DecisionTree& b) {
  ASSERT_EQ(a.cat_lookups.size(), b.cat_lookups.size());
  for (size_t v = 0; v < a.cat_lookups.size(); ++v) {
    ASSERT_EQ(a.cat_lookups[v].has_value(), b.cat_lookups[v].has_value()) << v;
    if (!a.cat_lookups[v]) continue;
    EXPECT_EQ(a.cat_lookups[v]->feature, b.cat_lookups[v]->feature);
    EXPECT_EQ(a.cat_lookups[v]->bin_values, b.cat_lookups[v]->bin_values);
    EXPECT_EQ(std::bit_cast<uint64_t>(a.cat_lookups[v]->default_value),
              std::bit_cast<uint64_t>(b.cat_lookups[v]->default_value));
  }
}

// The side-by-side growth against the node-by-node reference, on one
// thread and on eight: bitwise the same trees (numeric and categorical
// splits, missing values, every combine mode, lookup-table leaves, a tree
// too small for histograms, per-node feature sampling), and a leaf list that
// gives every split and estimation row the leaf its walk reaches.
TEST(GrowHonest, SideBySideGrowthMatchesNodeByNode) {
  auto p = random_problem(24000, 9, 48, 31, 0.08);
  for (const uint64_t f : {1, 2, 4}) p.data.is_categorical[f] = true;
  p.data.cll_hash_bins = p.data.bin_indices;
  for (uint16_t& b : p.data.cll_hash_bins) b = b == MISSING_BIN ? 0 : b;
  p.data.cll_is_categorical.assign(9, false);
  p.data.cll_is_categorical[1] = p.data.cll_is_categorical[4] = true;
  p.data.cll_n_bins.assign(9, 48);
  std::vector<uint32_t> all(24000);
  for (uint32_t r = 0; r < 24000; ++r) all[r] = (r * 7919u) % 24000u;  // a shuffled order
  const std::vector<uint8_t> mask(9, 1);
  struct Case {
    uint8_t mode;
    size_t rows;
    double lookup_smooth, colsample, random_strength;
  };
  for (const Case c : {Case{2, 24000, 0.0, 1.0, 0.0}, Case{1, 24000, 0.0, 1.0, 0.2}, Case{3, 24000, 0.0, 1.0, 0.0},
                       Case{2, 24000, 5.0, 1.0, 0.0}, Case{2, 600, 0.0, 1.0, 0.0}, Case{2, 24000, 0.0, 0.7, 0.0}}) {
    SCOPED_TRACE(testing::Message() << int(c.mode) << " " << c.rows << " " << c.lookup_smooth << " " << c.colsample);
    const size_t cut = c.rows - c.rows / 4;
    const std::vector<uint32_t> split_rows(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::vector<uint32_t> est_rows(all.begin() + static_cast<std::ptrdiff_t>(cut),
                                         all.begin() + static_cast<std::ptrdiff_t>(c.rows));
    HonestParams hp;
    hp.max_depth = 6;
    hp.rules.min_child_weight = 2.0;
    hp.rules.feature_mask = mask;
    hp.estimation_rows = est_rows;
    hp.combine_mode = c.mode;
    hp.rules.cat_smooth = 3.0;
    hp.rules.cat_lookup_smooth = c.lookup_smooth;
    hp.rules.colsample_bylevel = c.colsample;
    hp.rules.random_strength = c.random_strength;
    hp.rules.seed = 5;
    DecisionTree reference, one, eight;
    std::vector<uint32_t> leaves_ref, leaves_one, leaves_eight;
    WorkerPool(1).run(
        [&] { reference = grow_tree_honest_node_by_node(p.data, p.g, p.h, split_rows, hp, &leaves_ref); });
    WorkerPool(1).run([&] { one = grow_tree_honest(p.data, p.g, p.h, split_rows, hp, &leaves_one); });
    WorkerPool(8).run([&] { eight = grow_tree_honest(p.data, p.g, p.h, split_rows, hp, &leaves_eight); });
    // Lookup tables beat most splits: that tree stays small.
    ASSERT_GT(reference.n_nodes(), c.lookup_smooth > 0.0 ? 2u : 7u);
    expect_same_tree(one, reference);
    expect_same_tree(eight, reference);
    expect_same_lookups(one, reference);
    expect_same_lookups(eight, reference);
    EXPECT_EQ(leaves_one, leaves_ref);
    EXPECT_EQ(leaves_eight, leaves_ref);
    ASSERT_EQ(leaves_ref.size(), 24000u);
    std::vector<uint8_t> listed(24000, 0);
    for (const auto* list : {&split_rows, &est_rows})
      for (const uint32_t r : *list) {
        listed[r] = 1;
        ASSERT_EQ(leaves_ref[r], leaf_index_binned(reference, p.data, r)) << r;
      }
    for (uint32_t r = 0; r < 24000; ++r) ASSERT_TRUE(listed[r] || leaves_ref[r] == NO_FEATURE) << r;
    if (c.lookup_smooth > 0.0) {
      size_t tables = 0;
      for (const auto& t : reference.cat_lookups) tables += t.has_value();
      EXPECT_GT(tables, 0u);
    }
    if (c.colsample == 1.0 && c.rows == 24000 && c.lookup_smooth == 0.0) {
      bool cat_split = false;
      for (size_t v = 0; v < reference.n_nodes(); ++v) cat_split = cat_split || reference.is_cat_split[v];
      EXPECT_TRUE(cat_split);
    }
  }
}

}  // namespace
}  // namespace vellox
