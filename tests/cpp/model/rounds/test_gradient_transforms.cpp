// The round's gradient transforms: momentum, Adam-style scaling,
// orthogonalisation, clipping, residual focus and the split lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/rounds/adam_scaling.h"
#include "model/loop/boosting_loop.h"
#include "model/rounds/grad_clip.h"
#include "model/rounds/grad_momentum.h"
#include "model/rounds/orthogonalise.h"
#include "model_fixtures.h"
#include "model/rounds/residual_focus.h"
#include "model/rounds/split_lists.h"
#include "tree_fixtures.h"

namespace vellox {
namespace {

using vellox::testing::default_model;

using vellox::testing::make_bins;
using vellox::testing::numeric_split;
using vellox::testing::stump;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(GradMomentum, RoundZeroIsPlainAndRoundOneBlendsTheLastFinalLists) {
  GradMomentum mom(0.5, 2);
  std::vector<double> g{2.0, -4.0}, h{1.0, 3.0};
  mom.apply(0, g, h);
  EXPECT_EQ(g, (std::vector<double>{2.0, -4.0}));
  EXPECT_EQ(h, (std::vector<double>{1.0, 3.0}));
  std::vector<double> g1{4.0, 0.0}, h1{3.0, 1.0};
  mom.apply(1, g1, h1);
  // Round 1 mixes equal halves: 0.5 * 4 + 0.5 * 2 = 3 and 0.5 * 0 + 0.5 * -4 = -2; hessians 0.5 *
  // 3 + 0.5 * 1 = 2 in both rows.
  EXPECT_EQ(g1, (std::vector<double>{3.0, -2.0}));
  EXPECT_EQ(h1, (std::vector<double>{2.0, 2.0}));
  // Round 2 blends with round 1's blended lists, not its raw ones.
  std::vector<double> g2{1.0, 2.0}, h2{2.0, 2.0};
  mom.apply(2, g2, h2);
  // 0.5 * 1 + 0.5 * 3 = 2 and 0.5 * 2 + 0.5 * -2 = 0, using round 1's blended 3 and -2.
  EXPECT_EQ(g2, (std::vector<double>{2.0, 0.0}));
  // A coefficient of 0 switches momentum off.
  EXPECT_FALSE(GradMomentum(0.0, 2).on());
}

TEST(AdamScaling, RowsScaleBySpreadOfTheirRunningSecondMoment) {
  AdamScaling adam(0.5, 1e-8, 2);
  std::vector<double> g{2.0, 0.0}, h{1.0, 1.0};
  adam.apply(g, h);
  // v = (2, 0); V = 1; s = (1 / (1e-8 + sqrt 2), 1 / 1e-8).
  const double s0 = 1.0 / (1e-8 + std::sqrt(2.0));
  // A row's gradient and hessian are multiplied by the same factor; the cases fit s_i = sqrt(V) /
  // (eps + sqrt(v_i)), which the zero-gradient case below also satisfies.
  EXPECT_EQ(g[0], 2.0 * s0);
  EXPECT_EQ(h[0], s0);
  EXPECT_EQ(g[1], 0.0);
  // A zero gradient stays 0, but its hessian grows by 1 / eps, that is 1e8.
  EXPECT_EQ(h[1], 1.0 / 1e-8);
  // After one step with beta 0.5 the moment holds 0.5 * 2^2 = 2, consistent with a start from
  // zero.
  EXPECT_EQ(adam.second_moment, (std::vector<double>{2.0, 0.0}));
  // The mean is floored at eps^2: all-zero gradients scale by eps / eps = 1.
  AdamScaling zero(0.9, 1e-4, 3);
  std::vector<double> gz(3, 0.0), hz(3, 2.0);
  zero.apply(gz, hz);
  EXPECT_EQ(hz, (std::vector<double>(3, 2.0)));
}

TEST(GradClip, ClampsAndKeepsNaN) {
  std::vector<double> g{-5.0, 0.5, 3.0, kNaN, -std::numeric_limits<double>::infinity()};
  // Finite values and infinities are clamped to [-1, 1]; NaN passes through unchanged.
  clip_gradients(1.0, g);
  EXPECT_EQ(g[0], -1.0);
  EXPECT_EQ(g[1], 0.5);
  EXPECT_EQ(g[2], 1.0);
  EXPECT_TRUE(std::isnan(g[3]));
  EXPECT_EQ(g[4], -1.0);
  std::vector<double> off{-5.0};
  // A bound of 0 leaves the gradients unclipped.
  clip_gradients(0.0, off);
  EXPECT_EQ(off[0], -5.0);
}

TEST(Orthogonalise, RemovesTheLeafMeansOfThePreviousTrees) {
  // Feature 0 values 0..3 in bins 0..3; the stump sends bins 0-1 left.
  const BinnedData bins = make_bins({{0.0, 1.0, 2.0, 3.0}}, {false}, {0.0, 1.0, 2.0, 3.0}, 4);
  std::vector<DecisionTree> previous{stump(numeric_split(0, 1)), stump(numeric_split(0, 1))};
  previous[1].split_features.resize(1);  // a single node: skipped but counted
  previous[1].split_features[0] = NO_FEATURE;
  std::vector<double> g{1.0, 3.0, -2.0, 6.0};
  // Only the first tree is passed; with alpha 1 each row loses the whole mean of the rows that
  // tree sends to the same leaf.
  orthogonalise_gradients(1.0, std::span<const DecisionTree>(previous.data(), 1), bins, g);
  // Means 2 (left) and 2 (right).
  EXPECT_EQ(g, (std::vector<double>{-1.0, 1.0, -4.0, 4.0}));
  std::vector<double> g2{1.0, 3.0, -2.0, 6.0};
  orthogonalise_gradients(1.0, previous, bins, g2);
  // k = 2: half of each mean.
  EXPECT_EQ(g2, (std::vector<double>{0.0, 2.0, -3.0, 5.0}));
  // Its leaf walk knows no running-score nodes, so it closes the self-score gate.
  VelloxModel m = default_model();
  m.self_score_splits = true;
  EXPECT_TRUE(uses_self_score_column(m, bins));
  m.ortho_alpha = 0.5;
  // With ortho_alpha 0.5 the self-score column is off even though self_score_splits is set.
  EXPECT_FALSE(uses_self_score_column(m, bins));
}

struct FocusCase {
  const char* hessian_mode;
  double tau;
};

TEST(ResidualFocus, WeightsFollowTheUpperMedianAndTheHessianMode) {
  VelloxModel m = default_model();
  m.residual_focus_alpha = 1.0;
  m.residual_focus_max_scale = 8.0;
  const std::vector<double> g0{1.0, -2.0, 4.0, kNaN};
  const std::vector<double> h0{1.0, 1.0, 1.0, 1.0};
  const FocusCase cases[] = {{"equal", 0.0}, {"raw", 0.0}, {"curvature", 0.0}, {"equal", 2.0}};
  for (const FocusCase& c : cases) {
    m.residual_focus_hessian_mode = c.hessian_mode;
    m.residual_focus_redescend_tau = c.tau;
    std::vector<double> g = g0, h = h0;
    residual_focus_weights(m, g, h);
    // Finite |g| = (1, 2, 4): the upper median is 2.
    for (size_t i = 0; i < 4; ++i) {
      // NaN gradients are given z = 50 in the reference; finite rows use z = |g| / 2, e.g. row 0:
      // z = 0.5, u = 0.5 / 1.5 = 1/3, w = 4/3.
      double z = std::isnan(g0[i]) ? 50.0 : std::fabs(g0[i]) / 2.0;
      double u = z / (1.0 + z), du = 1.0 / ((1.0 + z) * (1.0 + z));
      // Redescending multiplies u by tau / (tau + z), and du follows the product rule.
      if (c.tau > 0.0) {
        const double r = c.tau / (c.tau + z);
        const double u_old = u;
        u = u * r;
        du = r * du - u_old * c.tau / ((c.tau + z) * (c.tau + z));
      }
      const double w = u + 1.0;
      double hw = w;
      if (std::string(c.hessian_mode) == "raw") hw = 1.0;
      // raw leaves the hessian unweighted, equal uses w, and curvature uses 1 plus the derivative
      // of z * u, that is u + z * du.
      if (std::string(c.hessian_mode) == "curvature") hw = u + z * du + 1.0;
      if (std::isnan(g0[i])) {
        EXPECT_TRUE(std::isnan(g[i]));
      } else {
        EXPECT_EQ(g[i], g0[i] * w) << c.hessian_mode << " row " << i;
      }
      // Hessians are floored at 1e-16 after weighting; a NaN row keeps a NaN gradient but still
      // gets a finite weighted hessian.
      EXPECT_EQ(h[i], std::fmax(h0[i] * hw, 1e-16)) << c.hessian_mode << " row " << i;
    }
  }
}

TEST(ResidualFocus, CapsAndGates) {
  VelloxModel m = default_model();
  m.residual_focus_alpha = 4.0;
  m.residual_focus_max_scale = 1.5;
  std::vector<double> g{1.0, 100.0}, h{1.0, 1.0};
  residual_focus_weights(m, g, h);
  // The upper median of (1, 100) is 100, so z = 1, u = 0.5 and 4 * 0.5 + 1 = 3, cut to 1.5.
  EXPECT_EQ(g[1], 150.0);  // 4 * u + 1 capped at 1.5
  EXPECT_EQ(h[1], 1.5);
  // No finite gradient, another task, or alpha 0: nothing changes.
  std::vector<double> nan_g{kNaN, kNaN}, nan_h{1.0, 2.0};
  residual_focus_weights(m, nan_g, nan_h);
  EXPECT_EQ(nan_h, (std::vector<double>{1.0, 2.0}));
  // Task poisson skips the weighting.
  m.task = "poisson";
  std::vector<double> pg{1.0, 100.0}, ph{1.0, 1.0};
  residual_focus_weights(m, pg, ph);
  EXPECT_EQ(pg[1], 100.0);
  m.task = "binary";
  m.residual_focus_mode = "split";
  EXPECT_TRUE(residual_focus_split_only(m));
  m.residual_focus_mode = "Split";
  // The mode is compared case-sensitively.
  EXPECT_FALSE(residual_focus_split_only(m));
}

TEST(SplitLists, RankAndSignTransforms) {
  const auto rank = transform_rank_or_sign(std::vector<double>{0.3, -1.0, 0.3, 2.0}, "rank");
  ASSERT_TRUE(rank);
  // Tied values share the average rank, then the mean rank 1.5 is subtracted: -1 gives 0 - 1.5,
  // the two 0.3 give 1.5 - 1.5 = 0, and 2 gives 3 - 1.5.
  EXPECT_EQ(rank->first, (std::vector<double>{0.0, -1.5, 0.0, 1.5}));
  EXPECT_EQ(rank->second, (std::vector<double>(4, 1.0)));
  const auto sign = transform_rank_or_sign(std::vector<double>{1e-13, -0.5, 2.0, -1e-13}, "sign");
  ASSERT_TRUE(sign);
  // Values within a tiny band around 0, such as plus or minus 1e-13, map to 0.
  EXPECT_EQ(sign->first, (std::vector<double>{0.0, -1.0, 1.0, 0.0}));
  // Ties are measured from the first member of the group.
  const auto chain = transform_rank_or_sign(std::vector<double>{0.0, 6e-13, 1.2e-12}, "rank");
  // 6e-13 ties with 0, but 1.2e-12 is compared with the group's first value 0, not with 6e-13, and
  // starts its own rank: ranks 0.5, 0.5, 2 minus the mean 1.
  EXPECT_EQ(chain->first, (std::vector<double>{-0.5, -0.5, 1.0}));
  // A capitalised name and an empty list both give no transform.
  EXPECT_FALSE(transform_rank_or_sign(std::vector<double>{1.0}, "Rank"));
  EXPECT_FALSE(transform_rank_or_sign(std::vector<double>{}, "rank"));
}

TEST(SplitLists, BuildChoosesTheTransformAndLeavesThePlainListsAlone) {
  VelloxModel m = default_model();
  const std::vector<double> y{1.0, 0.0, 1.0, 1.0};
  const std::vector<double> g{0.5, -0.5, 0.2, 0.3}, h{0.25, 0.25, 0.2, 0.2};
  SplitLists lists;
  lists.build(m, y, g, h);
  EXPECT_FALSE(lists.active);
  m.task = "binary";
  m.split_criterion = "auc";
  lists.build(m, y, g, h);
  ASSERT_TRUE(lists.active);
  // The gradients fit y minus the mean label 0.75, with unit hessians.
  EXPECT_EQ(lists.grad, (std::vector<double>{0.25, -0.75, 0.25, 0.25}));
  EXPECT_EQ(lists.hess, (std::vector<double>(4, 1.0)));
  // "auc" outside task "binary" is no transform; "sign" is.
  m.task = "regression";
  lists.build(m, y, g, h);
  EXPECT_FALSE(lists.active);
  m.split_criterion = "sign";
  lists.build(m, y, g, h);
  EXPECT_TRUE(lists.active);
  EXPECT_EQ(lists.grad, (std::vector<double>{1.0, -1.0, 1.0, 1.0}));
  m.grow_policy = "leafwise";  // the criterion applies to depthwise trees only
  lists.build(m, y, g, h);
  EXPECT_FALSE(lists.active);
  // Split-only focus alone: focused copies.
  m.split_criterion = "newton";
  m.residual_focus_alpha = 1.0;
  m.residual_focus_mode = "structure_only";
  lists.build(m, y, g, h);
  ASSERT_TRUE(lists.active);
  std::vector<double> fg = g, fh = h;
  residual_focus_weights(m, fg, fh);
  // The lists hold focused copies, while the const g and h passed in are left as they were.
  EXPECT_EQ(lists.grad, fg);
  EXPECT_EQ(lists.hess, fh);
}

}  // namespace
}  // namespace vellox
