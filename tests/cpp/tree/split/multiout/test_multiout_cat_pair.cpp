/*
 * Tests multiout_cat_pair_split, which looks for a split on the combined levels of two categorical
 * features. With 12 level combinations an exact stage serves; with 25, or with a 13-level feature,
 * only a bucketed stage remains, mapping each feature's levels to k_buckets buckets. pair_split
 * builds a node from a prefix of the fixture rows with a diagonal direction. routed_gain re-sums
 * the rows as the candidate routes them to confirm the reported gain. Further tests cover the
 * gates and the margin by which the pair must beat the numeric gain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "tree/split/multiout/test_multiout_fixture.h"
#include "tree/split/multiout/multiout_cat_pair.h"
#include "tree/walk/routing.h"

namespace vellox {
namespace {

using testing::MultiOutSet;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// routed_gain hard-codes 1 + H denominators and no gamma term, so its checks are made only with
// these settings.
const MultiOutSettings kSettings{1.0, 0.0, 1e-3, 0.0, 1.0, 0.0};

JitCatPairConfig enabled(uint8_t k_buckets = 8) {
  JitCatPairConfig c;
  c.enabled = true;
  c.k_buckets = k_buckets;
  return c;
}

SplitCandidate pair_split(const MultiOutSet& s, const JitCatPairConfig& config, double numeric_gain = kNegInf,
                          uint64_t depth = 0, std::vector<uint64_t> features = {0, 1, 2}, size_t rows = 0,
                          const MultiOutSettings& settings = kSettings) {
  // rows == 0 means all fixture rows; otherwise the first `rows` rows form the node, which is how
  // the row gate is probed.
  const std::vector<uint32_t> node_rows(s.rows.begin(), s.rows.begin() + (rows == 0 ? s.rows.size() : rows));
  MultiOutSet sub = s;
  sub.rows = node_rows;
  const std::vector<double> G = sub.G(), H = sub.H();
  const std::vector<double> w = multiout_diag_direction(G, H, settings.lambda);
  const MultiOutNode node{node_rows, G, H, {}, {}, w, 0.0, 0};
  return multiout_cat_pair_split(s.data(), settings, node, numeric_gain, features, false, depth, config);
}

// The diagonal gain of the rows as the candidate routes them.
double routed_gain(const MultiOutSet& s, const SplitCandidate& c) {
  const size_t K = s.K;
  std::vector<double> gl(K, 0.0), hl(K, 0.0);
  // g and h are class-major: class k of row r sits at k * n + r.
  for (uint32_t r : s.rows) {
    if (!split_goes_left(c, s.bins, r)) continue;
    for (size_t k = 0; k < K; ++k) {
      gl[k] += s.g[k * s.n + r];
      hl[k] += s.h[k * s.n + r];
    }
  }
  const std::vector<double> G = s.G(), H = s.H();
  double score = 0.0, parent = 0.0;
  for (size_t k = 0; k < K; ++k) {
    const double gr = G[k] - gl[k], hr = H[k] - hl[k];
    score += gl[k] * gl[k] / (1.0 + hl[k]) + gr * gr / (1.0 + hr);
    parent += G[k] * G[k] / (1.0 + H[k]);
  }
  return (score - parent) * 0.5;
}

TEST(MultiOutCatPair, ExactStageFindsTheInteractionAndRoutesIt) {
  const MultiOutSet s = testing::xor_set(3000, 3, 4);  // 12 level combinations
  const SplitCandidate c = pair_split(s, enabled());
  ASSERT_TRUE(c.is_cat_pair);
  EXPECT_GT(c.gain, 0.0);
  EXPECT_EQ(c.threshold_bin, 0u);
  EXPECT_TRUE(c.cat_mask.empty());
  EXPECT_NEAR(routed_gain(s, c), c.gain, 1e-9 * c.gain);
  // The pair candidate leaves left_grad_sum as NaN.
  EXPECT_TRUE(std::isnan(c.left_grad_sum));
}

TEST(MultiOutCatPair, BucketedStageServesLargePairs) {
  // 5 x 5 = 25 combinations: exact partitions are skipped, buckets remain.
  const MultiOutSet s = testing::xor_set(4000, 5, 5);
  const SplitCandidate c = pair_split(s, enabled(8));
  ASSERT_TRUE(c.is_cat_pair);
  EXPECT_EQ(c.k_buckets, 8u);
  // bucket_map_a has one entry per level of its feature; both features have 5 levels here, so the
  // size is 5 whichever is first.
  EXPECT_EQ(c.bucket_map_a.size(), 5u);
  EXPECT_NEAR(routed_gain(s, c), c.gain, 1e-9 * c.gain);
  EXPECT_FALSE(pair_split(s, enabled(9)).is_split());  // 81 cells
  EXPECT_FALSE(pair_split(s, enabled(1)).is_split());  // one cell per pair
  EXPECT_FALSE(pair_split(s, enabled(0)).is_split());
  // A 13-level first feature also skips the exact stage.
  const MultiOutSet wide = testing::xor_set(4000, 13, 2);
  EXPECT_EQ(pair_split(wide, enabled(4)).k_buckets, 4u);
}

TEST(MultiOutCatPair, AbsentLevelsStayInBucketZero) {
  MultiOutSet s = testing::xor_set(4000, 6, 5);
  for (size_t r = 0; r < s.n; ++r) {
    uint16_t& b = s.bins.bin_indices[r];
    // Remapping bin 3 to 4 empties level 3 of feature 0 and keeps all 4000 rows.
    if (b == 3) b = 4;  // level 3 of feature 0 has no rows
  }
  const SplitCandidate c = pair_split(s, enabled(2));
  ASSERT_TRUE(c.is_cat_pair);
  // Either feature may come first in the pair, so the map for feature 0 is picked by c.feature.
  const std::vector<uint8_t>& map0 = c.feature == 0 ? c.bucket_map_a : c.bucket_map_b;
  ASSERT_EQ(map0.size(), 6u);
  EXPECT_EQ(map0[3], 0u);
  // Five present levels in two buckets: floor(i * 2 / 5) gives 0, 0, 0, 1, 1.
  EXPECT_EQ(map0[0] + map0[1] + map0[2] + map0[4] + map0[5], 2);
}

TEST(MultiOutCatPair, GateReturnsNoSplit) {
  const MultiOutSet s = testing::xor_set(3000, 3, 4);
  JitCatPairConfig off = enabled();
  off.enabled = false;
  EXPECT_FALSE(pair_split(s, off).is_split());
  EXPECT_TRUE(pair_split(s, enabled(), kNegInf, 2).is_split());
  EXPECT_FALSE(pair_split(s, enabled(), kNegInf, 3).is_split());                 // max_node_depth + 1
  EXPECT_TRUE(pair_split(s, enabled(), kNegInf, 0, {0, 1, 2}, 512).is_split());
  EXPECT_FALSE(pair_split(s, enabled(), kNegInf, 0, {0, 1, 2}, 511).is_split());  // min_node_rows - 1
  EXPECT_FALSE(pair_split(s, enabled(), kNegInf, 0, {0, 2}).is_split());         // one categorical feature
  EXPECT_FALSE(pair_split(s, enabled(), kNegInf, 0, {}).is_split());
}

TEST(MultiOutCatPair, MustBeatTheMarginOverTheNumericGain) {
  const MultiOutSet s = testing::xor_set(3000, 3, 4);
  const double g = pair_split(s, enabled()).gain;
  ASSERT_GT(g, 0.0);
  // numeric gain 2 and margin 1.05: the pair needs more than 2.1 (gamma
  // moves every gain by the same amount).
  for (const auto& [target, found] : {std::pair{2.05, false}, std::pair{2.15, true}}) {
    MultiOutSettings st = kSettings;
    // Shifting gamma by g - target makes the pair's gain exactly target. So 2.05 falls short of 2
    // x 1.05 = 2.1, and 2.15 clears it.
    st.gamma = g - target;
    const SplitCandidate c = pair_split(s, enabled(), 2.0, 0, {0, 1, 2}, 0, st);
    EXPECT_EQ(c.is_split(), found) << target;
    if (found) {
      EXPECT_NEAR(c.gain, target, 1e-9);
    }
  }
  // Against a numeric gain just above g / 1.05 the pair is refused; just below it, the pair is
  // kept with its gain g unchanged.
  EXPECT_FALSE(pair_split(s, enabled(), g / 1.05 * (1 + 1e-12)).is_split());
  EXPECT_EQ(pair_split(s, enabled(), g / 1.05 * (1 - 1e-6)).gain, g);
  // A non-positive numeric gain sets the bar at 0.
  EXPECT_EQ(pair_split(s, enabled(), -5.0).gain, g);
}

}  // namespace
}  // namespace vellox
