// Feature pressure, the clear-leader chooser, the pressure cache and the
// cyclic partner search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "model/rounds/feature_pressure.h"
#include "model_fixtures.h"
#include "test_grow_fixture.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;
using vellox::testing::default_model;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The cases fit a leader rule: only finite positive scores count, share = best / sum, ratio = best
// / runner-up (1e-12 when alone), and the leader must beat min_gain strictly, then clear a ratio
// of 1.03 when its share is high enough and 1.75 otherwise.
TEST(PickBestScore, AcceptsOnlyAClearLeader) {
  using Pairs = std::vector<std::pair<uint64_t, double>>;
  struct Case {
    Pairs scores;
    std::optional<uint64_t> exclude;
    double min_gain;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {{{3, 5.0}}, std::nullopt, 0.0, 3},                      // share 1, ratio 5 / 1e-12
      {{{0, 1.0}, {1, 0.99}}, std::nullopt, 0.0, std::nullopt},  // ratio 1.0101 < 1.03
      {{{0, 2.0}, {1, 1.0}, {2, 1.0}, {3, 1.0}}, std::nullopt, 0.0, 0},  // share 0.4, ratio 2
      {{{0, 2.0}, {1, 1.0}, {2, 1.0}, {3, 1.0}}, 0, 0.0, std::nullopt},  // three equal left
      {{{0, kNaN}, {1, -4.0}, {2, kInf}, {3, 0.5}}, std::nullopt, 0.0, 3},
      {{{3, 5.0}}, std::nullopt, 5.0, std::nullopt},           // must beat the floor
      {{{3, 5.0}}, std::nullopt, kNaN, 3},                     // a NaN floor counts as 0
      {{}, std::nullopt, 0.0, std::nullopt},
      // 20 small scores and a leader: share 0.2 >= clamp(2 / 21) = 0.095, ratio 5.
      {[] {
         Pairs p{{0, 5.0}};
         for (uint64_t f = 1; f <= 20; ++f) p.push_back({f, 1.0});
         return p;
       }(),
       std::nullopt, 0.0, 0},
      // Below the share threshold the leader needs a ratio of 1.75: 1.5 fails.
      {[] {
         // Sum 8.5: share 1.5 / 8.5, about 0.18, and ratio 1.5 over the runner-up 1.0.
         Pairs p{{7, 1.5}};
         for (uint64_t f = 0; f < 7; ++f) p.push_back({f, 1.0});
         return p;
       }(),
       std::nullopt, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick_best_score(c.scores, c.exclude, c.min_gain), c.want) << c.scores.size();
  }
}

// Literal histogram gain of one feature (the pressure without pessimism).
double histogram_gain(const BinnedData& bins, uint64_t f, const std::vector<double>& g,
                      const std::vector<double>& h, double lambda) {
  // 4097 slots cover bins 0 to 4096; the missing bin and anything higher are left out of both the
  // bins and the parent totals.
  std::vector<double> G(4097, 0.0), H(4097, 0.0);
  double tg = 0.0, th = 0.0;
  for (uint64_t r = 0; r < bins.n_rows; ++r) {
    const uint16_t b = bins.bin_indices[f * bins.n_rows + r];
    if (b == MISSING_BIN || b > 4096) continue;
    // Hessians at or below 1e-12, and NaN, which fails the comparison, are raised to 1e-12.
    const double hr = h[r] > 1e-12 ? h[r] : 1e-12;
    G[b] += g[r];
    H[b] += hr;
    tg += g[r];
    th += hr;
  }
  double s = 0.0;
  for (size_t b = 0; b < G.size(); ++b) {
    // Bins without weight add nothing; the parent term is subtracted once, and a negative total is
    // reported as 0.
    if (H[b] > 1e-12) s += G[b] * G[b] / (lambda + H[b]);
  }
  s -= tg * tg / (lambda + th);
  return s > 0.0 ? s : 0.0;
}

TEST(FeaturePressure, IsTheHistogramGainWithoutPessimismAndNeverMoreWithIt) {
  // 40 rows fall under 64, so the pessimistic variant must equal the plain gain; 300 rows exercise
  // the halves.
  for (const uint64_t n : {40u, 300u}) {
    const grow_fixture::RandomProblem p = grow_fixture::random_problem(n, 4, 16, 7, 0.1);
    for (uint64_t f = 0; f < 4; ++f) {
      const double gain = histogram_gain(p.data, f, p.g, p.h, 2.0);
      // Options {0, 2, 0} must reproduce the literal gain with lambda 2, compared exactly rather
      // than within a tolerance.
      EXPECT_EQ(feature_pressure(p.data, f, p.g, p.h, {0.0, 2.0, 0.0}), gain) << f;
      const double pessimistic = feature_pressure(p.data, f, p.g, p.h, {0.5, 2.0, 0.0});
      if (n < 64) {
        EXPECT_EQ(pessimistic, gain) << "too few rows for the halves";
      } else {
        EXPECT_LE(pessimistic, gain) << f;
        EXPECT_GE(pessimistic, 0.0);
      }
    }
    // Index 4 on a four-feature problem yields 0 rather than reading past the columns.
    EXPECT_EQ(feature_pressure(p.data, 4, p.g, p.h, {}), 0.0) << "beyond the features";
  }
  // Signal on feature 0 gives it the highest pressure.
  const grow_fixture::RandomProblem p = grow_fixture::random_problem(500, 4, 16, 3);
  const std::vector<double> all = all_feature_pressures(p.data, p.g, p.h, {0.2, 1.0, 0.0});
  EXPECT_GT(all[0], all[2]);
  EXPECT_EQ(pick_pressure_feature(p.data, p.g, p.h, std::nullopt, {0.2, 1.0, 0.0}), 0u);
  // Excluding feature 0 must move the pick to another feature or to none.
  EXPECT_NE(pick_pressure_feature(p.data, p.g, p.h, 0u, {0.2, 1.0, 0.0}), std::optional<uint64_t>(0));
}

TEST(FeaturePressure, OneBinNoWeightAndNoRowsGiveZero) {
  const std::vector<double> g{1.0, -2.0, -3.0, 0.5}, h{1.0, 1.0, 1.0, 1.0};
  const BinnedData one_bin = bins_from_columns({{2, 2, 2, 2}}, {4});
  // One bin holds every row, so its term equals the parent term and the gain is 0.
  EXPECT_EQ(feature_pressure(one_bin, 0, g, h, {}), 0.0);
  const BinnedData missing = bins_from_columns({{0, MISSING_BIN, 1, MISSING_BIN}}, {2});
  // Only rows 0 and 2 count, with gradients 1 and -3 in different bins, so the gain is positive.
  EXPECT_GT(feature_pressure(missing, 0, g, h, {}), 0.0);
  const BinnedData all_missing = bins_from_columns({{MISSING_BIN, MISSING_BIN, MISSING_BIN, MISSING_BIN}}, {2});
  EXPECT_EQ(feature_pressure(all_missing, 0, g, h, {}), 0.0);
  // Zero or NaN hessians are floored at 1e-12: the gain is huge but finite.
  const BinnedData two = bins_from_columns({{0, 0, 1, 1}}, {2});
  const std::vector<double> flat{0.0, kNaN, -1.0, 0.0};
  // Hessians of 0, NaN and -1 all become 1e-12, and the result must still match the literal gain
  // exactly.
  EXPECT_EQ(feature_pressure(two, 0, g, flat, {}), histogram_gain(two, 0, g, flat, 1.0));
  const BinnedData empty = bins_from_columns({{}}, {2});
  EXPECT_EQ(feature_pressure(empty, 0, {}, {}, {}), 0.0);
}

TEST(PressureCache, ComputesOnceAndRecomputesWhatWasInvalidated) {
  grow_fixture::RandomProblem p = grow_fixture::random_problem(200, 3, 8, 5);
  PressureCache cache;
  cache.bind(p.data, p.g, p.h, {0.0, 1.0, 0.0});
  const std::vector<double> before(cache.all().begin(), cache.all().end());
  for (uint64_t f = 0; f < 3; ++f) EXPECT_EQ(before[f], feature_pressure(p.data, f, p.g, p.h, {}));
  for (double& v : p.g) v *= 2.0;  // the lists change behind the cache
  // get returns the stored value even though the gradients doubled.
  EXPECT_EQ(cache.get(1), before[1]);
  cache.invalidate(1);
  // After invalidation the value is recomputed from the current, doubled gradients, while feature
  // 0 keeps its old value.
  EXPECT_EQ(cache.get(1), feature_pressure(p.data, 1, p.g, p.h, {}));
  EXPECT_EQ(cache.get(0), before[0]);
  cache.invalidate_all();
  EXPECT_EQ(cache.all()[0], feature_pressure(p.data, 0, p.g, p.h, {}));
  // A feature outside the bound data reads 0.
  EXPECT_EQ(cache.get(9), 0.0);
}

TEST(CyclicPartner, FindsTheInteractingFeatureAndRespectsTheGates) {
  // Gradient sign = (feature 0 high) XOR (feature 1 high): neither alone
  // gains, the pair does. Feature 2 is noise, feature 3 categorical.
  std::mt19937_64 gen(11);
  const size_t n = 400;
  std::vector<std::vector<uint16_t>> cols(4, std::vector<uint16_t>(n));
  std::vector<double> g(n), h(n, 1.0);
  for (size_t r = 0; r < n; ++r) {
    for (auto& c : cols) c[r] = static_cast<uint16_t>(gen() % 8);
    // The sign flips with the XOR of the two high halves, so splitting on either feature alone
    // leaves each side balanced in expectation.
    g[r] = ((cols[0][r] >= 4) != (cols[1][r] >= 4)) ? 1.0 : -1.0;
    // Column 3 copies column 1 but is marked categorical with 9 bins, so only the categorical gate
    // keeps it from being an equally good partner.
    cols[3][r] = cols[1][r];
  }
  VelloxModel m = default_model();
  const BinnedData bins = bins_from_columns(cols, {8, 8, 8, 9}, {false, false, false, true});
  EXPECT_EQ(pick_cyclic_partner(m, bins, 0, g, h, 1.0), 1u);
  EXPECT_EQ(pick_cyclic_partner(m, bins, 1, g, h, 1.0), 0u);
  // The table holds each numeric feature's cells; with 8 bins a row's cell equals its bin, and
  // passing the table must not change the pick.
  const PartnerCells table(m, bins);
  EXPECT_TRUE(table.of_feature[3].empty()) << "a categorical feature has no cells";
  EXPECT_EQ(table.of_feature[0][0], cols[0][0]) << "8 bins on 8 cells";
  EXPECT_EQ(pick_cyclic_partner(m, bins, 0, g, h, 1.0, &table), 1u);
  EXPECT_EQ(pick_cyclic_partner(m, bins, 3, g, h, 1.0), std::nullopt) << "categorical feature";
  EXPECT_EQ(pick_cyclic_partner(m, bins, 4, g, h, 1.0), std::nullopt) << "beyond the features";
  m.cyclic_partner_min_pressure_ratio = kNaN;  // counts as 0
  EXPECT_EQ(pick_cyclic_partner(m, bins, 0, g, h, 1.0), 1u);
  // A main effect alone: no interaction beats half of feature 0's own pressure.
  std::vector<double> main(n);
  for (size_t r = 0; r < n; ++r) main[r] = cols[0][r] >= 4 ? 1.0 : -1.0;
  m.cyclic_partner_min_pressure_ratio = 0.5;
  EXPECT_EQ(pick_cyclic_partner(m, bins, 0, main, h, 1.0), std::nullopt);
  const BinnedData single = bins_from_columns({cols[0]}, {8});
  // With one feature there is no candidate partner.
  EXPECT_EQ(pick_cyclic_partner(m, single, 0, g, h, 1.0), std::nullopt);
}

}  // namespace
}  // namespace vellox
