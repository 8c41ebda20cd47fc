// The cyclic schedule, the parallel cyclic order and the choices of
// negative-correlation rounds.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "model/rounds/cyclic_features.h"
#include "model_fixtures.h"
#include "test_grow_fixture.h"

namespace vellox {
namespace {

using vellox::testing::default_model;

// Each expectation fits (first * third + second) mod fourth: (2, 1, 3, 5) gives 2 * 3 + 1 = 7 and
// 7 mod 5 = 2; with a feature count of 0 the result is 0 instead of a division by zero.
TEST(CyclicFeatures, PlainScheduleVisitsFeaturesInTurn) {
  EXPECT_EQ(cyclic_feature(0, 0, 3, 5), 0u);
  EXPECT_EQ(cyclic_feature(1, 2, 3, 5), 0u);  // (3 + 2) mod 5
  EXPECT_EQ(cyclic_feature(2, 1, 3, 5), 2u);
  EXPECT_EQ(cyclic_feature(7, 0, 3, 0), 0u);
  // Indices are sorted by falling pressure with ties broken by the lower index, so the equal
  // pressures at features 0 and 2 put 0 before 2.
  EXPECT_EQ(pressure_order(std::vector<double>{1.0, 3.0, 1.0, 2.0}),
            (std::vector<uint64_t>{1, 3, 0, 2}));
}

// Gradients that make feature 0 the strongest, 1 the next, 2 and 3 noise.
grow_fixture::RandomProblem problem() { return grow_fixture::random_problem(400, 4, 8, 9); }

TEST(CyclicFeatures, AdaptiveOrderThenRevisitsThenTheStopRule) {
  grow_fixture::RandomProblem p = problem();
  PressureCache plain;
  plain.bind(p.data, p.g, p.h, {});
  const std::vector<double> pressures(plain.all().begin(), plain.all().end());
  const std::vector<uint64_t> order = pressure_order(pressures);
  VelloxModel m = default_model();

  m.adaptive_cyclic_order = true;
  CyclicRound once(m, 4, plain);
  // With adaptive order and no reuse, each feature is handed out once, highest pressure first;
  // after four picks on four features the schedule falls back to the plain cycle, here (1 * 6 + 4)
  // mod 4 = 2.
  for (uint64_t t = 0; t < 4; ++t) EXPECT_EQ(once.choose(0, t, 6, plain), order[t]) << t;
  EXPECT_EQ(once.choose(1, 4, 6, plain), cyclic_feature(1, 4, 6, 4)) << "list used up, no reuse";

  // Revisits prefer high pressure, damped by visits and by being chosen last.
  m.cyclic_feature_reuse = true;
  CyclicRound revisit(m, 4, plain);
  for (uint64_t t = 0; t < 4; ++t) revisit.choose(0, t, 6, plain);
  std::optional<uint64_t> best;
  double best_score = 0.0;
  for (uint64_t f = 0; f < 4; ++f) {
    // Every feature has been visited once, so each divisor holds 0.65 + 1; the feature chosen
    // last, order[3], is further divided by 1.35, and the strict comparison keeps the lowest index
    // on ties.
    const double score = pressures[f] / ((f == order[3] ? 1.35 : 1.0) * (0.65 + 1.0));
    if (!best || score > best_score) best = f, best_score = score;
  }
  EXPECT_EQ(revisit.choose(0, 4, 6, plain), best);

  // The stop rule: the largest pressure fell below R * q.
  m.cyclic_revisit_min_pressure_ratio = 0.5;
  CyclicRound stop(m, 4, plain);
  for (uint64_t t = 0; t < 4; ++t) stop.choose(0, t, 6, plain);
  EXPECT_TRUE(stop.choose(0, 4, 6, plain).has_value()) << "pressures unchanged";
  for (double& g : p.g) g *= 0.5;  // pressures drop to about a quarter
  // The cache keeps the old pressures until invalidated, so without this call the stop rule would
  // still see the unchanged values.
  plain.invalidate_all();
  EXPECT_EQ(stop.choose(0, 5, 6, plain), std::nullopt);
}

TEST(NegativeCorrelation, AdaptiveMaskAndAnchorRotateByCount) {
  VelloxModel m = default_model();
  m.colsample_bytree = 0.5;
  m.adaptive_feature_mask_penalty = 10.0;
  m.adaptive_root_anchor_penalty = 10.0;
  const std::vector<double> pressures{3.0, 1.0, 2.0, 0.0};
  NclRound round(4);
  // With rate 0.5 of 4 features two are taken, the two highest pressures 3 and 2; each pick then
  // divides that feature's score by 1 + 10 times the number of times it was chosen.
  EXPECT_EQ(round.adaptive_mask(m, pressures), (std::vector<uint8_t>{1, 0, 1, 0}));
  // Scores now 3/11, 1, 2/11, 0.
  EXPECT_EQ(round.adaptive_mask(m, pressures), (std::vector<uint8_t>{1, 1, 0, 0}));
  m.colsample_bytree = std::numeric_limits<double>::quiet_NaN();
  // Scores are now 3/21, 1/11, 2/11 and 0, so the single feature is 2.
  EXPECT_EQ(round.adaptive_mask(m, pressures), (std::vector<uint8_t>{0, 0, 1, 0})) << "one feature";

  // The anchor keeps its own counts apart from the mask: feature 0 still scores 3 here, though the
  // mask has chosen it twice.
  EXPECT_EQ(round.root_anchor(m, pressures), 0u);
  EXPECT_EQ(round.root_anchor(m, pressures), 2u);  // 3/11 < 2
  EXPECT_EQ(round.root_anchor(m, pressures), 1u);
  NclRound none(2);
  // Neither a zero nor an infinite pressure yields an anchor.
  EXPECT_EQ(none.root_anchor(m, std::vector<double>{0.0, std::numeric_limits<double>::infinity()}),
            std::nullopt);
}

// The cases agree with k = min(configured, max(1, floor(sqrt(e / 2)))), where e = (sum p)^2 / sum
// p^2 over finite positive pressures; 32 equal pressures give e = 32 and sqrt(16) = 4, and fewer
// than two features return the configured count unchanged.
TEST(NegativeCorrelation, TreeCountFollowsTheEffectiveFeatureCount) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> pressures;
    uint64_t configured, want;
  };
  const Case cases[] = {
      {std::vector<double>(8, 1.0), 5, 2},        // e = 8, floor(sqrt(4)) = 2
      {std::vector<double>(8, 1.0), 1, 1},
      {std::vector<double>(32, 1.0), 9, 4},       // e = 32
      {{5.0, 0.0, 0.0, 0.0}, 4, 1},               // e = 1
      {{1.0, 1.0}, 4, 1},                         // e = 2, floor(sqrt(1)) = 1
      {{0.0, -1.0, nan}, 4, 1},                   // S = 0
      {{1.0, 1.0, 1.0, 1.0, inf, nan}, 6, 1},     // e = 4, k = 1
      {{2.0}, 4, 4},                              // fewer than two features
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ncl_tree_count(c.pressures, c.configured), c.want) << c.pressures.size();
  }
}

}  // namespace
}  // namespace vellox
