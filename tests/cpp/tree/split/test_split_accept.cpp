#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/split/split_accept.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;
using grow_fixture::random_problem;

constexpr double kInf = std::numeric_limits<double>::infinity();

SplitCandidate numeric(uint64_t f, uint64_t bin, double gain) {
  SplitCandidate c;
  c.gain = gain;
  c.feature = f;
  c.threshold_bin = bin;
  return c;
}

// 400 rows; feature 0 below 8 of 16 bins carries a strong signal.
struct Node {
  grow_fixture::RandomProblem p = random_problem(400, 3, 16, 21);
  std::vector<uint64_t> features{0, 1, 2};
  GradHessSum sums() const { return sum_grad_hess(p.g, p.h, p.rows); }
  NodeRows rows() const { return NodeRows{p.g, p.h, p.rows}; }
  NodeSplitContext ctx() const {
    NodeSplitContext c;
    c.lambda = 1.0;
    c.mcw = 1.0;
    c.h_root = sums().hess;
    c.max_depth = 6;
    c.features = features;
    c.seed = 7;
    c.node = 3;
    c.depth = 2;
    return c;
  }
};

TEST(SplitAccept, NonFiniteGainIsRejected) {
  const Node n;
  for (const double g : {kInf, -kInf, std::nan("")}) {
    for (const bool adaptive : {false, true}) {
      NodeSplitContext c = n.ctx();
      c.adaptive = adaptive;
      EXPECT_EQ(evaluate_node_split(n.p.data, n.rows(), n.sums(), numeric(0, 7, g), c), -kInf);
    }
  }
}

TEST(SplitAccept, PlainSettingsKeepTheGain) {
  const Node n;
  for (const double g : {12.5, 0.0, -3.0})
    EXPECT_EQ(evaluate_node_split(n.p.data, n.rows(), n.sums(), numeric(0, 7, g), n.ctx()), g);
}

TEST(SplitAccept, PessimismAndGateOnlyLowerOrReject) {
  Node n;
  n.p.data.split_pessimism = 0.2;
  const double real = 40.0;
  const double s = evaluate_node_split(n.p.data, n.rows(), n.sums(), numeric(0, 7, real), n.ctx());
  EXPECT_GT(s, 0.0);
  EXPECT_LE(s, real);
  // The gate: a tiny gain loses to the best split on shuffled gradients, a
  // large one does not.
  n.p.data.split_pessimism = 0.0;
  n.p.data.signal_gate = 1.0;
  EXPECT_EQ(evaluate_node_split(n.p.data, n.rows(), n.sums(), numeric(0, 7, 1e-9), n.ctx()), -kInf);
  GateScratch scratch;
  EXPECT_EQ(evaluate_node_split(n.p.data, n.rows(), n.sums(), numeric(0, 7, 1e6), n.ctx(), &scratch), 1e6);
  EXPECT_EQ(scratch.gradients, n.p.g);  // restored after use
  // No searched features: nothing to beat.
  NodeSplitContext c = n.ctx();
  c.features = {};
  EXPECT_EQ(evaluate_node_split(n.p.data, n.rows(), n.sums(), numeric(0, 7, 1e-9), c), 1e-9);
}

TEST(SplitAccept, AdaptivePathNeedsBothChildren) {
  const Node n;
  NodeSplitContext c = n.ctx();
  c.adaptive = true;
  SplitCandidate all_left = numeric(0, 15, 5.0);  // every row goes left
  EXPECT_EQ(evaluate_node_split(n.p.data, n.rows(), n.sums(), all_left, c), -kInf);
  // A real split pays its complexity penalty.
  const SplitCandidate good = numeric(0, 7, 30.0);
  const double s = evaluate_node_split(n.p.data, n.rows(), n.sums(), good, c);
  EXPECT_LT(s, 30.0);
  EXPECT_GT(s, 0.0);
}

TEST(SplitAccept, ConfidenceWeighting) {
  // Seven rows: nothing.
  EXPECT_FALSE(confidence_weighted_gain(7, 7, 7, 7, 4, 4, 4, 4, 3, 3, 3, 3, 1, 0, 1e-10, 1).has_value());
  // Children whose rows carry one gradient each side: every c = 1, ratio 1.
  // Left: 5 rows of g = 2; right: 5 rows of g = -1.
  const double G = 10 - 5, Q = 20 + 5;
  const auto r = confidence_weighted_gain(G, 10, Q, 10, 10, 5, 20, 5, -5, 5, 5, 5, 1.0, 0.0, 1e-10, 1.0);
  ASSERT_TRUE(r.has_value());
  // The parent is not pure, so its term is discounted and the ratio can only grow to 1.
  EXPECT_DOUBLE_EQ(*r, 1.0);
  // Noisy children shrink the gain.
  const auto noisy = confidence_weighted_gain(G, 10, 200, 10, 10, 5, 150, 5, -5, 5, 50, 5, 1.0, 0.0, 1e-10, 1.0);
  ASSERT_TRUE(noisy.has_value());
  EXPECT_LT(*noisy, 1.0);
  EXPECT_GE(*noisy, 0.0);
}

TEST(SplitAccept, AcceptanceScoreAndPenalty) {
  const SplitCandidate num = numeric(0, 1, 1.0);
  EXPECT_DOUBLE_EQ(split_acceptance_score(0, 4, num, 10, 10, 5, 5), 0.25 / 4 + 0.0225);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-5, 20);
  SplitCandidate kinds[4] = {num, num, num, num};
  kinds[1].is_cat = true;
  kinds[2].is_oblique = true;
  kinds[3].is_cat_pair = true;
  for (int i = 0; i < 2000; ++i) {
    const double s = split_acceptance_score(rng() % 10, rng() % 10, kinds[i % 4], u(rng), u(rng), u(rng), u(rng));
    EXPECT_GE(s, 0.0);
    EXPECT_LE(s, 0.6);
  }
  // Two rows or max_depth 0: no penalty when every hessian is positive.
  EXPECT_EQ(split_complexity_penalty(1, 6, 2, 5, num, 4, 8, 2, 2, 0), 0.0);
  EXPECT_EQ(split_complexity_penalty(1, 0, 100, 5, num, 4, 8, 2, 2, 0), 0.0);
  // A child without hessian: +infinity.
  EXPECT_EQ(split_complexity_penalty(1, 6, 100, 5, num, 4, 8, 4, 0, 0), kInf);
  // At the root of an even split: (0.5 ln n + 0.35 ln k) * 0.02 * (1 + 1.5 / 36).
  const double even = split_complexity_penalty(0, 6, 100, 5, num, 8, 8, 4, 4, 0);
  EXPECT_DOUBLE_EQ(even, (0.5 * std::log(100.0) + 0.35 * std::log(5.0)) * 0.02 * (1 + 1.5 / 36.0));
  // A prior makes the penalty smaller.
  EXPECT_LT(split_complexity_penalty(0, 6, 100, 5, num, 8, 8, 4, 4, 2.0), even);
}

TEST(SplitAccept, GainPriorUpdate) {
  FeatureGainPrior prior{{3, 1.0}, {GLOBAL_PRIOR_KEY, 2.0}, {5, 0.5}};
  // No penalty: d = 0, the feature's and the global entry decay, others stay.
  const FeatureGainPrior decayed = update_feature_gain_prior(prior, 3, 10.0, 0.0);
  ASSERT_EQ(decayed.size(), 3u);
  EXPECT_DOUBLE_EQ(decayed[0].second, 0.65);
  EXPECT_DOUBLE_EQ(decayed[1].second, 1.5);
  EXPECT_DOUBLE_EQ(decayed[2].second, 0.5);
  EXPECT_DOUBLE_EQ(prior[0].second, 1.0);  // the input is not changed
  // A new feature is appended with d = ln(1 + score / penalty) capped at 4.
  const FeatureGainPrior grown = update_feature_gain_prior({}, 7, 3.0, 1.0);
  ASSERT_EQ(grown.size(), 2u);
  const double d = std::log(1.0 + 3.0 / (1.0 + 1e-12));
  EXPECT_EQ(grown[0].first, 7u);
  EXPECT_DOUBLE_EQ(grown[0].second, d);
  EXPECT_EQ(grown[1].first, GLOBAL_PRIOR_KEY);
  EXPECT_DOUBLE_EQ(grown[1].second, d);
  EXPECT_DOUBLE_EQ(update_feature_gain_prior({}, 7, 1e9, 1.0)[0].second, 4.0);
  EXPECT_DOUBLE_EQ(prior_value(prior, 5), 0.5);
  EXPECT_DOUBLE_EQ(prior_value(prior, 9), 0.0);
}

TEST(SplitAccept, LeafHalvesThatDisagreeShrinkTheScore) {
  // 128 rows; the split sends rows with bin 0 left. Rows of hash half 0 have
  // a higher left value, rows of half 1 a lower one.
  const uint64_t seed = 5, node = 2, depth = 1;
  const uint64_t h0 = (depth * 0x94D049BB133111EBULL) ^ seed ^ (node * 0xD2B74407B1CE6E93ULL);
  std::vector<uint16_t> col(128);
  std::vector<double> g(128), h(128, 1.0);
  std::vector<uint32_t> rows(128);
  for (uint32_t r = 0; r < 128; ++r) {
    rows[r] = r;
    col[r] = r % 2;
    const uint64_t x = uint64_t{r} * 0xD6E8FD9D50D51735ULL + h0;
    const bool half1 = ((x ^ (x >> 32)) % 2) == 1;
    const bool left = col[r] == 0;
    g[r] = (left != half1) ? -1.0 : 1.0;
  }
  BinnedData d = bins_from_columns({col}, {2});
  d.split_pessimism = 0.1;
  const SplitCandidate c = numeric(0, 0, 1.0);
  const NodeRows nr{g, h, rows};
  const double w = std::min(2 * 0.1 + 0.2, 0.45);
  EXPECT_DOUBLE_EQ(audit_leaf_halves(d, nr, c, 10.0, 1.0, 0.0, 1.0, depth, seed, node, true), 10.0 * (1 - w));
  // Inactive, non-positive or below 64 rows: unchanged.
  EXPECT_EQ(audit_leaf_halves(d, nr, c, 10.0, 1.0, 0.0, 1.0, depth, seed, node, false), 10.0);
  EXPECT_EQ(audit_leaf_halves(d, nr, c, -1.0, 1.0, 0.0, 1.0, depth, seed, node, true), -1.0);
  const NodeRows few{g, h, std::span<const uint32_t>(rows).first(63)};
  EXPECT_EQ(audit_leaf_halves(d, few, c, 10.0, 1.0, 0.0, 1.0, depth, seed, node, true), 10.0);
  // Halves that agree leave nearly all of it (by the ratio of their value gaps).
  std::vector<double> agree(128);
  for (uint32_t r = 0; r < 128; ++r) agree[r] = col[r] == 0 ? -1.0 : 1.0;
  const double kept =
      audit_leaf_halves(d, NodeRows{agree, h, rows}, c, 10.0, 1.0, 0.0, 1.0, depth, seed, node, true);
  EXPECT_GT(kept, 9.9);
  EXPECT_LE(kept, 10.0);
  // The held-out halves need 48 rows.
  EXPECT_FALSE(audit_split_halves(d, NodeRows{agree, h, std::span<const uint32_t>(rows).first(47)}, c,
                                  {0.0, 47.0}, 1.0, 0.0, 1.0, seed, node, depth)
                   .has_value());
  const auto S = audit_split_halves(d, NodeRows{agree, h, rows}, c, sum_grad_hess(agree, h, rows), 1.0, 0.0, 1.0,
                                    seed, node, depth);
  ASSERT_TRUE(S.has_value());
  EXPECT_GT(*S, 0.0);
}

TEST(SplitAccept, RandomGroupGain) {
  const Node n;
  const double a = accept_detail::random_group_gain(n.rows(), n.sums(), 1.0, 0.0, 1.0, 7, 3, 2);
  EXPECT_GE(a, 0.0);
  EXPECT_EQ(a, accept_detail::random_group_gain(n.rows(), n.sums(), 1.0, 0.0, 1.0, 7, 3, 2));
  EXPECT_NE(a, accept_detail::random_group_gain(n.rows(), n.sums(), 1.0, 0.0, 1.0, 8, 3, 2));
  EXPECT_DOUBLE_EQ(accept_detail::balance(10, 5, 5), 1.0);
  EXPECT_DOUBLE_EQ(accept_detail::balance(10, 0, 10), 1e-4);
}

}  // namespace
}  // namespace vellox
