// Parallel multi-tree rounds: the per-tree variants, the jobs' buffers,
// and whole fits that must not depend on the pool's size.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "model/loop/boosting_loop.h"
#include "model/loop/round_jobs.h"
#include "model_fixtures.h"
#include "test_grow_fixture.h"
#include "tree/bins/binning.h"
#include "tree_fixtures.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using vellox::testing::default_model;
using vellox::testing::random_rows;

// With hetero_trees on, a round of two trees keeps the configured policy; from three trees on,
// index mod 3 picks the variant: 1 is oblivious with depth max(d - 1, 2) and lambda doubled, 2 is
// depthwise with depth d + 1, lambda halved and extra trees. A main-effect tree is depthwise at
// depth 2 here, or 1 when depth is 0.
TEST(RoundTreeVariant, HeteroTreesVaryFromTheThirdTreeOn) {
  VelloxModel m = default_model();
  m.hetero_trees = true;
  m.grow_policy = "leafwise";
  m.main_effect_depth = 2;
  struct Case {
    uint64_t tree, trees, depth;
    bool main_effect;
    std::string_view policy;
    uint64_t want_depth;
    double want_lambda;
    bool extra;
  };
  const Case cases[] = {
      {0, 2, 5, false, "leafwise", 5, 1.0, false},   // T = 2: the configured trees
      {1, 2, 5, false, "leafwise", 5, 1.0, false},
      {0, 3, 5, false, "leafwise", 5, 1.0, false},
      {1, 3, 5, false, "oblivious", 4, 2.0, false},
      {2, 3, 5, false, "depthwise", 6, 0.5, true},
      {4, 6, 3, false, "oblivious", 2, 2.0, false},  // max(3 - 1, 2)
      {1, 3, 0, false, "oblivious", 2, 2.0, false},  // depth 0 gives 2
      {0, 3, 5, true, "depthwise", 2, 1.0, false},   // the main-effect tree
      {0, 3, 0, true, "depthwise", 1, 1.0, false},
  };
  for (const Case& c : cases) {
    const TreeVariant v = round_tree_variant(m, c.tree, c.trees, c.depth, 1.0, c.main_effect);
    EXPECT_EQ(v.policy, c.policy) << c.tree << "/" << c.trees;
    EXPECT_EQ(v.depth, c.want_depth) << c.tree << "/" << c.trees;
    EXPECT_EQ(v.lambda, c.want_lambda) << c.tree << "/" << c.trees;
    EXPECT_EQ(v.extra_trees, c.extra) << c.tree << "/" << c.trees;
  }
  // With hetero_trees off, the configured leafwise policy holds for every tree.
  m.hetero_trees = false;
  EXPECT_EQ(round_tree_variant(m, 1, 3, 5, 1.0, false).policy, "leafwise");
}

// Holds the trees that training leaves in the model, which is what the fit comparisons look at.
struct Fit {
  std::vector<DecisionTree> trees;
};

const size_t kRows = 3000;
const size_t kCols = 6;

// Builds a fixed 3,000 × 6 problem from seed 21, lets options edit a default model with depth 3,
// then bins and trains inside a pool of the given size.
Fit fit(const std::function<void(VelloxModel&)>& options, size_t workers, uint64_t rounds = 4) {
  std::mt19937_64 gen(21);
  const std::vector<double> x = random_rows(gen, kRows, kCols, 0.05);
  std::vector<double> y(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    // A NaN feature counts as 50 in the label, which adds a slope in a, a step at b > 60 and a
    // term for a and b on opposite sides of 50.
    const double a = std::isnan(x[i * kCols]) ? 50.0 : x[i * kCols];
    const double b = std::isnan(x[i * kCols + 1]) ? 50.0 : x[i * kCols + 1];
    y[i] = 0.05 * a + (b > 60.0 ? 2.0 : 0.0) + ((a > 50.0) != (b > 50.0) ? 1.0 : 0.0);
  }
  VelloxModel m = default_model();
  m.max_depth = 3;
  options(m);
  WorkerPool pool(workers);
  return pool.run([&] {
    BinnedData bins = binned_data_from_columns(x, kRows, kCols, 32, std::vector<bool>(kCols, false), 0);
    SingleOutputInputs in;
    in.y = y;
    in.n_rows = kRows;
    in.n_features = kCols;
    in.n_rounds = rounds;
    in.x = x;
    in.n_cols = kCols;
    train_single_output(m, bins, in);
    return Fit{m.trees};
  });
}

// Tree counts must match first, then each pair of trees in order is compared with the fixture's
// check.
void expect_same_fit(const Fit& a, const Fit& b) {
  ASSERT_EQ(a.trees.size(), b.trees.size());
  for (size_t i = 0; i < a.trees.size(); ++i) grow_fixture::expect_same_tree(a.trees[i], b.trees[i]);
}

// Each configuration takes a different round path: several trees with column and row sampling,
// cyclic features, hetero trees with bootstrap and main-effect rounds, cyclic revisits, and
// ncl_lambda with a root anchor. The one-worker and four-worker fits must match tree by tree, and
// four rounds must give at least four trees.
TEST(ParallelRound, TheSameTreesOnOneWorkerAndOnFour) {
  const std::function<void(VelloxModel&)> configs[] = {
      [](VelloxModel& m) {
        m.n_trees_per_round = 3;
        m.colsample_bytree = 0.5;
        m.subsample_rate = 0.7;
      },
      [](VelloxModel& m) {
        m.cyclic_features = true;
        m.adaptive_cyclic_order = true;
        m.cyclic_partner_features = true;
        m.cyclic_feature_reuse = true;
      },
      [](VelloxModel& m) {
        m.n_trees_per_round = 5;
        m.hetero_trees = true;
        m.use_bootstrap = true;
        m.main_effect_interval = 2;
      },
      [](VelloxModel& m) {  // sequential cyclic rounds with revisits and their stop rule
        m.cyclic_features = true;
        m.adaptive_cyclic_order = true;
        m.cyclic_feature_reuse = true;
        m.cyclic_revisit_min_pressure_ratio = 0.9;
        m.bagging_temperature = 0.5;
        m.cyclic_partner_features = true;
      },
      [](VelloxModel& m) {
        m.n_trees_per_round = 4;
        m.ncl_lambda = 0.5;
        m.adaptive_root_anchor = true;
        m.colsample_bytree = 0.6;
      },
  };
  for (const auto& options : configs) {
    const Fit one = fit(options, 1);
    expect_same_fit(one, fit(options, 4));
    EXPECT_GE(one.trees.size(), 4u);
  }
}

TEST(ParallelRound, HeteroTreesChangeNothingForTwoTrees) {
  const auto two = [](VelloxModel& m) {
    m.n_trees_per_round = 2;
    m.subsample_rate = 0.6;
  };
  // With two trees per round hetero_trees picks no variant, so both fits must be the same.
  const Fit plain = fit(two, 2);
  const Fit hetero = fit([&](VelloxModel& m) { two(m); m.hetero_trees = true; }, 2);
  expect_same_fit(plain, hetero);
  // With three trees the second of each round is oblivious (every node of a
  // level on one feature).
  const Fit three = fit([](VelloxModel& m) { m.n_trees_per_round = 3; m.hetero_trees = true; }, 2, 1);
  ASSERT_EQ(three.trees.size(), 3u);
  const DecisionTree& oblivious = three.trees[1];
  ASSERT_GE(oblivious.n_nodes(), 3u);
  // Nodes 1 and 2 are the root's two children here, so an oblivious level means one shared split
  // feature.
  EXPECT_EQ(oblivious.split_features[1], oblivious.split_features[2]);
}

// Three trees grown on the same rows and gradients with no sampling share the one-tree structure,
// and each leaf value is the single-tree value times 1/3, so the round adds their mean.
TEST(ParallelRound, IdenticalTreesAddTheirMean) {
  const Fit one = fit([](VelloxModel&) {}, 2, 1);
  const Fit three = fit([](VelloxModel& m) { m.n_trees_per_round = 3; }, 2, 1);
  ASSERT_EQ(three.trees.size(), 3u);
  for (const DecisionTree& t : three.trees) {
    ASSERT_EQ(t.values.size(), one.trees[0].values.size());
    EXPECT_EQ(t.split_features, one.trees[0].split_features);
    for (size_t v = 0; v < t.values.size(); ++v) EXPECT_EQ(t.values[v], one.trees[0].values[v] * (1.0 / 3.0));
  }
}

// Eight jobs on two workers borrow grow buffers from one shared GrowBufferPool; afterwards it
// holds one or two buffers, never one per job.
TEST(ParallelRound, JobsShareAtMostOneBufferPerWorker) {
  const grow_fixture::RandomProblem p = grow_fixture::random_problem(2000, 4, 16, 2);
  VelloxModel m = default_model();
  m.colsample_bytree = 0.5;
  GrowBufferPool buffers;
  RoundJobInputs in;
  in.model = &m;
  in.bins = &p.data;
  in.lists = {p.g, p.h, p.g, p.h, false};
  in.trees = 8;
  in.depth = 3;
  // Every tree gets the same row set.
  in.row_sets.assign(8, std::span<const uint32_t>(p.rows));
  in.buffers = &buffers;
  const std::vector<uint64_t> seeds{1, 2, 3, 4, 5, 6, 7, 8};
  WorkerPool pool(2);
  const std::vector<RoundTreeResult> results = pool.run([&] { return run_round_jobs(in, seeds); });
  ASSERT_EQ(results.size(), 8u);
  EXPECT_LE(buffers.size(), 2u);
  EXPECT_GE(buffers.size(), 1u);
  // Each result is its own job's tree: the job with seed 5 alone gives tree 4.
  const RoundTreeResult alone = build_round_tree_job(in, 4, 5);
  grow_fixture::expect_same_tree(alone.tree, results[4].tree);
  EXPECT_EQ(alone.rows, results[4].rows);
  // Seven seeds for eight trees must throw InternalError, since each tree needs its own seed.
  EXPECT_THROW(run_round_jobs(in, std::span<const uint64_t>(seeds).first(7)), InternalError);
}

}  // namespace
}  // namespace vellox

namespace vellox {
namespace {

// build_round_tree_job returns the rows behind the leaf values, an optional in-sample mask, the
// grown values and the tree scaled by 1 / trees.
TEST(ParallelRound, JobResultsCarryTheirRowsAndInSampleMasks) {
  const grow_fixture::RandomProblem p = grow_fixture::random_problem(300, 3, 8, 4);
  VelloxModel m = default_model();
  std::vector<uint32_t> half;
  // The row set is the 150 even rows.
  for (uint32_t q = 0; q < 300; q += 2) half.push_back(q);
  RoundJobInputs in;
  in.model = &m;
  in.bins = &p.data;
  in.lists = {p.g, p.h, p.g, p.h, false};
  in.trees = 2;
  in.depth = 2;
  in.row_sets.assign(2, std::span<const uint32_t>(half));

  // Plain rows: the grower rows, no mask; the tree is scaled by 1/T.
  RoundTreeResult plain = build_round_tree_job(in, 1, 9);
  EXPECT_EQ(plain.rows, half);
  EXPECT_FALSE(plain.in_sample.has_value());
  ASSERT_EQ(plain.grown_values.size(), plain.tree.values.size());
  for (size_t v = 0; v < plain.tree.values.size(); ++v) {
    EXPECT_EQ(plain.tree.values[v], plain.grown_values[v] * 0.5);
  }

  // Honest out of bag: the estimation rows are the unsampled ones, and the
  // mask marks the sampled ones.
  m.honest = true;
  m.honest_fraction = 0.0;
  m.subsample_rate = 0.5;
  const RoundTreeResult honest = build_round_tree_job(in, 0, 9);
  std::vector<uint32_t> odd;
  for (uint32_t q = 1; q < 300; q += 2) odd.push_back(q);
  EXPECT_EQ(honest.rows, odd);
  ASSERT_TRUE(honest.in_sample.has_value());
  // The mask packs one bit per row into 64-bit words: 300 rows need 5 words, and row q is bit q %
  // 64 of word q / 64.
  ASSERT_EQ(honest.in_sample->size(), 5u);
  for (uint32_t q = 0; q < 300; ++q) EXPECT_EQ((*honest.in_sample)[q / 64] >> (q % 64) & 1u, q % 2 == 0 ? 1u : 0u);
}

// The partner check of a cyclic round reads the round's depth and lambda:
// the hetero variants (depth max(d - 1, 2) with 2 lambda, depth d + 1 with
// lambda / 2) grow other trees but pick the same columns. The gradients
// make features 0 and 1 interact; at pressure ratio 4.5 the partner passes
// at lambda 1 and fails at lambda 2.
TEST(ParallelRound, HeteroTreesTakeTheRoundsPartnerCheck) {
  std::mt19937_64 gen(11);
  const size_t n = 400;
  std::vector<std::vector<uint16_t>> cols(3, std::vector<uint16_t>(n));
  std::vector<double> g(n), h(n, 0.2);
  for (size_t r = 0; r < n; ++r) {
    for (auto& c : cols) c[r] = static_cast<uint16_t>(gen() % 8);
    // g changes sign when exactly one of features 0 and 1 is in the upper half of its 8 bins, and
    // feature 0 adds a ±0.3 main effect.
    g[r] = (((cols[0][r] >= 4) != (cols[1][r] >= 4)) ? 1.0 : -1.0) + (cols[0][r] >= 4 ? 0.3 : -0.3);
  }
  const BinnedData bins = grow_fixture::bins_from_columns(cols, {8, 8, 8});
  VelloxModel m = default_model();
  m.cyclic_features = true;
  m.cyclic_partner_features = true;
  m.cyclic_partner_min_pressure_ratio = 4.5;
  // These two calls fix the premise: feature 1 is picked as partner of 0 at lambda 1 and rejected
  // at lambda 2.
  ASSERT_EQ(pick_cyclic_partner(m, bins, 0, g, h, 1.0), 1u);
  ASSERT_EQ(pick_cyclic_partner(m, bins, 0, g, h, 2.0), std::nullopt);

  const std::vector<uint64_t> order{0, 0, 0};
  RoundJobInputs in;
  in.model = &m;
  in.bins = &bins;
  in.lists = {g, h, g, h, false};
  in.trees = 3;
  in.lambda = 1.0;
  in.cyclic_order = order;
  struct Case {
    uint64_t depth;
    std::vector<uint8_t> mask;
  };
  // Depth 3 keeps features 0 and 1 while depth 1 keeps only feature 0, and every tree index with
  // hetero_trees on or off must yield that same mask.
  for (const Case& c : {Case{3, {1, 1, 0}}, Case{1, {1, 0, 0}}}) {
    in.depth = c.depth;
    for (const bool hetero : {false, true}) {
      m.hetero_trees = hetero;
      for (uint64_t t = 0; t < 3; ++t) {
        // Each tree's Rng is seeded with its index.
        Rng rng(t);
        EXPECT_EQ(round_tree_mask(in, t, rng), c.mask) << "depth " << c.depth << " tree " << t << " hetero " << hetero;
      }
    }
  }
}

}  // namespace
}  // namespace vellox
