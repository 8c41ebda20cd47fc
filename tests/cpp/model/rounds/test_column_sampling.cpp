// Column samplers of a tree and the usage statistics behind the diversity
// draw: which features a mask holds and which draws it takes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "model/rounds/column_sampling.h"
#include "model_fixtures.h"
#include "util/rng.h"

namespace vellox {
namespace {

using vellox::testing::default_model;

std::vector<uint8_t> mask_of(uint64_t n, std::initializer_list<uint64_t> on) {
  std::vector<uint8_t> m(n, 0);
  for (uint64_t f : on) m[f] = 1;
  return m;
}

uint64_t count(const std::vector<uint8_t>& mask) {
  return static_cast<uint64_t>(std::accumulate(mask.begin(), mask.end(), 0));
}

// True when `rng` made no draw (compared with a fresh generator of the seed).
bool untouched(Rng& rng, uint64_t seed) {
  Rng fresh(seed);
  return rng.next_u64() == fresh.next_u64();
}

TEST(ColumnSampling, SampledCountFloorsAndClamps) {
  struct Case {
    double rate;
    uint64_t n, want;
  };
  const Case cases[] = {{1.0, 7, 7}, {2.0, 7, 7}, {0.5, 7, 3}, {0.01, 7, 1}, {0.0, 7, 1},
                        {-1.0, 7, 1}, {std::nan(""), 7, 1}, {0.5, 0, 0}, {0.99, 100, 99}};
  for (const Case& c : cases) EXPECT_EQ(sampled_column_count(c.rate, c.n), c.want) << c.rate;
}

TEST(ColumnSampling, ViewGroupsFollowTheRoundAndTree) {
  VelloxModel m = default_model();
  m.feature_view_groups = {0, 1, 1, 2};
  Rng rng(3);
  EXPECT_EQ(sample_columns_by_view(m, rng, 4, 0, 0), mask_of(4, {0, 1, 2}));
  EXPECT_EQ(sample_columns_by_view(m, rng, 4, 0, 1), mask_of(4, {0, 3}));
  // g* = (t + r * max(n_trees_per_round, 1)) mod G + 1.
  m.n_trees_per_round = 3;
  EXPECT_EQ(sample_columns_by_view(m, rng, 4, 1, 0), mask_of(4, {0, 3}));  // (0 + 3) mod 2 + 1 = 2
  EXPECT_EQ(sample_columns_by_view(m, rng, 4, 1, 1), mask_of(4, {0, 1, 2}));
  EXPECT_TRUE(untouched(rng, 3)) << "a full pool draws nothing";
  // A group list of another length, or only group 0, falls back to the plain sampler.
  EXPECT_EQ(sample_columns_by_view(m, rng, 5, 0, 0), mask_of(5, {0, 1, 2, 3, 4}));
  m.feature_view_groups = {0, 0, 0, 0};
  EXPECT_EQ(sample_columns_by_view(m, rng, 4, 0, 0), mask_of(4, {0, 1, 2, 3}));
  // A chosen group without members also falls back.
  m.feature_view_groups = {0, 3, 3, 3};
  m.n_trees_per_round = 1;
  EXPECT_EQ(sample_columns_by_view(m, rng, 4, 0, 0), mask_of(4, {0, 1, 2, 3}));
}

TEST(ColumnSampling, SampledViewsKeepASharedFeatureAndAMember) {
  VelloxModel m = default_model();
  m.colsample_bytree = 0.2;  // k = 1 of any pool below 10
  m.feature_view_groups = {0, 0, 1, 1, 1, 2};
  for (uint64_t seed = 0; seed < 40; ++seed) {
    Rng rng(seed);
    const std::vector<uint8_t> mask = sample_columns_by_view(m, rng, 6, 0, 0);
    EXPECT_TRUE(mask[0] || mask[1]) << seed;
    EXPECT_TRUE(mask[2] || mask[3] || mask[4]) << seed;
    EXPECT_FALSE(mask[5]) << seed;
    EXPECT_EQ(count(mask), 2u) << seed;
  }
  // No group 0: a view without shared features adds none and never draws over
  // an empty range.
  m.feature_view_groups = {1, 1, 1, 2};
  for (uint64_t seed = 0; seed < 20; ++seed) {
    Rng rng(seed);
    const std::vector<uint8_t> mask = sample_columns_by_view(m, rng, 4, 0, 0);
    EXPECT_EQ(count(mask), 1u) << seed;
    EXPECT_FALSE(mask[3]) << seed;
  }
  // A pool of one is taken without a draw.
  m.feature_view_groups = {1};
  Rng rng(8);
  EXPECT_EQ(sample_columns_by_view(m, rng, 1, 0, 0), mask_of(1, {0}));
  EXPECT_TRUE(untouched(rng, 8));
}

TEST(ColumnSampling, DiverseSamplerCountsDrawsAndUsage) {
  VelloxModel m = default_model();
  Rng rng(1);
  EXPECT_EQ(sample_columns_diverse(m, rng, 5), mask_of(5, {0, 1, 2, 3, 4}));
  m.colsample_bytree = 0.5;
  EXPECT_EQ(sample_columns_diverse(m, rng, 1), mask_of(1, {0}));
  EXPECT_TRUE(untouched(rng, 1)) << "all features, or a list of one: no draw";
  EXPECT_EQ(count(sample_columns_diverse(m, rng, 9)), 4u);
  // A strong penalty keeps the heavily used features out.
  m.diversity_penalty = 50.0;
  m.feature_usage_ema = {1.0, 1.0, 0.0, 0.0, 0.0, 0.0};
  for (uint64_t seed = 0; seed < 20; ++seed) {
    Rng r(seed);
    const std::vector<uint8_t> mask = sample_columns_diverse(m, r, 6);
    EXPECT_EQ(count(mask), 3u);
    EXPECT_FALSE(mask[0] || mask[1]) << seed;
  }
  // With the penalty even a full rate draws one key per feature.
  m.colsample_bytree = 1.0;
  Rng r(4);
  EXPECT_EQ(sample_columns_diverse(m, r, 6), mask_of(6, {0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(untouched(r, 4));
  // Usage of another length: the plain shuffle.
  m.colsample_bytree = 0.5;
  Rng a(6), b(6);
  std::vector<uint64_t> order(7);
  std::iota(order.begin(), order.end(), uint64_t{0});
  b.shuffle(std::span<uint64_t>(order));
  const std::vector<uint8_t> want = mask_of(7, {order[0], order[1], order[2]});
  EXPECT_EQ(sample_columns_diverse(m, a, 7), want);
}

DecisionTree tree_on(std::vector<uint32_t> features) {
  DecisionTree t;
  t.split_features = std::move(features);
  return t;
}

TEST(FeatureUsage, DecayedTreeSharesPerFeature) {
  VelloxModel m = default_model();
  update_feature_usage_ema(m, 3);
  EXPECT_TRUE(m.feature_usage_ema.empty()) << "nothing without the penalty";
  m.diversity_penalty = 1.0;
  m.diversity_decay = 0.5;
  // Feature 0 used twice in one tree counts once; 4,294,967,295 and features
  // beyond n are skipped.
  m.trees = {tree_on({0, 0, 4294967295u}), tree_on({0, 1, 7})};
  update_feature_usage_ema(m, 3);
  EXPECT_EQ(m.feature_usage_ema, (std::vector<double>{0.75, 0.5, 0.0}));
  m.trees.clear();
  update_feature_usage_ema(m, 2);
  EXPECT_EQ(m.feature_usage_ema, (std::vector<double>{0.0, 0.0}));

  // d = 0: the newest tree weighs 1, the others 0.
  m.diversity_decay = 0.0;
  m.trees = {tree_on({0}), tree_on({1}), tree_on({2})};
  update_feature_usage_ema(m, 3);
  EXPECT_EQ(m.feature_usage_ema, (std::vector<double>{0.0, 0.0, 1.0}));

  // d near 1 over many trees: d^(N - 1) underflows, yet recent trees still count.
  m.diversity_decay = 0.9;
  m.trees.assign(8000, tree_on({0}));
  m.trees.back() = tree_on({1});
  update_feature_usage_ema(m, 2);
  EXPECT_NEAR(m.feature_usage_ema[1], 0.1, 1e-15);
  EXPECT_NEAR(m.feature_usage_ema[0], 0.9, 1e-12);

  // Elsewhere the weights come from dividing by d, oldest tree first.
  m.diversity_decay = 0.3;
  m.trees = {tree_on({0}), tree_on({0}), tree_on({0}), tree_on({0})};
  update_feature_usage_ema(m, 1);
  double w = 0.7 * std::pow(0.3, 3.0), want = 0.0;
  for (int j = 0; j < 4; ++j, w /= 0.3) want += w;
  EXPECT_EQ(m.feature_usage_ema[0], want);
}

}  // namespace
}  // namespace vellox
