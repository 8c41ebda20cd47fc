// Row samplers, GOSS and bagging weights: which rows a tree sees, with what
// weight, and which draws the main generator makes for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "model/rounds/bagging.h"
#include "model/rounds/goss.h"
#include "model_fixtures.h"
#include "model/rounds/row_sampling.h"
#include "util/parallel.h"
#include "util/rng.h"

namespace vellox {
namespace {

using vellox::testing::default_model;

std::vector<uint32_t> iota_rows(uint32_t n) {
  std::vector<uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

TEST(SampleRows, FullRateWithoutReplacementKeepsEveryRowAndDrawsNothing) {
  Rng rng(5), fresh(5);
  // A rate at or above 1 without replacement returns 0..n-1 in order; the check below shows the
  // generator made no draw.
  EXPECT_EQ(sample_rows(1.0, false, rng, 7), iota_rows(7));
  EXPECT_EQ(sample_rows(2.5, false, rng, 7), iota_rows(7));
  EXPECT_EQ(rng.next_u64(), fresh.next_u64());
}

TEST(SampleRows, WithReplacementDrawsEachRowInOrder) {
  Rng rng(9), ref(9);
  const std::vector<uint32_t> rows = sample_rows(1.0, true, rng, 6);
  ASSERT_EQ(rows.size(), 6u);
  // Each of the n picks is one uniform_below(n) draw, in order, so duplicates can occur.
  for (uint32_t q : rows) EXPECT_EQ(q, ref.uniform_below(6));
  // A rate above 1 still draws n rows.
  EXPECT_EQ(sample_rows(3.0, true, rng, 4).size(), 4u);
}

TEST(SampleRows, PartialShuffleTakesTheFirstKPositions) {
  Rng rng(11), ref(11);
  const std::vector<uint32_t> rows = sample_rows(0.5, false, rng, 5);
  std::vector<uint32_t> want = iota_rows(5);
  // floor(0.5 * 5) = 2 steps of a partial shuffle: position i swaps with a uniform pick from
  // positions i..4, and only the first 2 positions are kept.
  for (uint64_t i = 0; i < 2; ++i) std::swap(want[i], want[i + ref.uniform_below(5 - i)]);
  want.resize(2);
  EXPECT_EQ(rows, want);
  // Exactly two draws were made, so the generator states still agree.
  EXPECT_EQ(rng.next_u64(), ref.next_u64());
}

TEST(SampleRows, NegativeOrNaNRatesGiveNoRows) {
  Rng rng(1);
  EXPECT_TRUE(sample_rows(-0.5, false, rng, 10).empty());
  EXPECT_TRUE(sample_rows(std::numeric_limits<double>::quiet_NaN(), false, rng, 10).empty());
  EXPECT_TRUE(sample_rows(-1.0, true, rng, 10).empty());
}

TEST(SampleRoundRows, AntitheticSetsTakeConsecutivePositionsOfOnePermutation) {
  VelloxModel m = default_model();
  m.subsample_rate = 0.5;
  m.antithetic_subtrees = true;
  struct Case {
    uint64_t trees;
    std::vector<std::vector<uint32_t>> positions;
  };
  // Each set has 5 rows, the rate times 10; with 2 trees the starts are 0 and 5, with 3 trees 0, 3
  // and 6, and the third set wraps from position 9 to 0.
  const Case cases[] = {
      {2, {{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}}},
      {3, {{0, 1, 2, 3, 4}, {3, 4, 5, 6, 7}, {6, 7, 8, 9, 0}}},
  };
  for (const Case& c : cases) {
    Rng rng(21), ref(21);
    std::vector<uint32_t> perm = iota_rows(10);
    // The permutation is the one shuffle the sampler is expected to draw from the same seed.
    ref.shuffle(std::span<uint32_t>(perm));
    const auto sets = sample_round_rows(m, rng, 10, c.trees);
    ASSERT_EQ(sets.size(), c.trees);
    for (size_t j = 0; j < c.trees; ++j) {
      std::vector<uint32_t> want;
      for (uint32_t p : c.positions[j]) want.push_back(perm[p]);
      EXPECT_EQ(sets[j], want) << "T=" << c.trees << " tree " << j;
    }
  }
}

TEST(SampleRoundRows, OneRowDrawsNothingAndOtherSettingsDrawTreeByTree) {
  VelloxModel m = default_model();
  m.subsample_rate = 0.5;
  m.antithetic_subtrees = true;
  Rng rng(3), fresh(3);
  const auto sets = sample_round_rows(m, rng, 1, 2);
  // With one row every tree gets row 0 and no shuffle is drawn.
  EXPECT_EQ(sets, (std::vector<std::vector<uint32_t>>{{0}, {0}}));
  EXPECT_EQ(rng.next_u64(), fresh.next_u64());

  m.antithetic_subtrees = false;
  Rng a(4), b(4);
  const auto independent = sample_round_rows(m, a, 20, 3);
  ASSERT_EQ(independent.size(), 3u);
  // Without antithetic sets each tree draws its own sample_rows list from the shared generator,
  // one after another.
  for (const auto& rows : independent) EXPECT_EQ(rows, sample_rows(0.5, false, b, 20));
  // T < 2 gives exactly one list.
  EXPECT_EQ(sample_round_rows(m, a, 20, 1).size(), 1u);
}

TEST(Goss, TopRowsKeepWeightOneAndTheOthersStandInForTheRest) {
  VelloxModel m = default_model();
  m.goss_top_rate = 0.2;
  m.goss_other_rate = 0.1;
  m.goss_mode = "classic";
  std::vector<double> g(100), h(100, 1.0);
  // 37 and 100 share no factor, so the magnitudes (i * 37) mod 100 cover 0..99 once each and no
  // scores tie.
  for (size_t i = 0; i < 100; ++i) g[i] = (i % 2 ? -1.0 : 1.0) * static_cast<double>((i * 37) % 100);
  const std::vector<double> g0 = g;
  Rng rng(8);
  // Top rate 0.2 of 100 keeps 20 rows and other rate 0.1 adds 10, each of those weighted (1 - 0.2)
  // / 0.1 = 8 on both g and h.
  const std::vector<uint32_t> rows = goss_rows(m, g, h, 0, 10, rng);
  ASSERT_EQ(rows.size(), 30u);
  // The 20 largest |g| first, highest first.
  std::vector<uint32_t> by_score = iota_rows(100);
  std::stable_sort(by_score.begin(), by_score.end(),
                   [&](uint32_t a, uint32_t b) { return std::fabs(g0[a]) > std::fabs(g0[b]); });
  EXPECT_EQ(std::vector<uint32_t>(rows.begin(), rows.begin() + 20),
            std::vector<uint32_t>(by_score.begin(), by_score.begin() + 20));
  std::vector<bool> chosen(100, false);
  for (size_t i = 0; i < 30; ++i) chosen[rows[i]] = true;
  int weighted = 0;
  for (size_t i = 0; i < 100; ++i) {
    const bool other = chosen[i] && std::find(rows.begin(), rows.begin() + 20, i) == rows.begin() + 20;
    if (other) {
      ++weighted;
      EXPECT_EQ(g[i], g0[i] * 8.0);
      EXPECT_EQ(h[i], 8.0);
    } else {
      EXPECT_EQ(g[i], g0[i]);
      EXPECT_EQ(h[i], 1.0);
    }
  }
  EXPECT_EQ(weighted, 10);
  // The others lie outside the top 20, drawn in partial-shuffle order.
  Rng ref(8);
  std::vector<uint32_t> rest(by_score.begin() + 20, by_score.end());
  // The other rows come from a partial shuffle of the 80 remaining rows in score order, with 10
  // draws.
  for (uint64_t i = 0; i < 10; ++i) std::swap(rest[i], rest[i + ref.uniform_below(80 - i)]);
  EXPECT_EQ(std::vector<uint32_t>(rows.begin() + 20, rows.end()),
            std::vector<uint32_t>(rest.begin(), rest.begin() + 10));
}

TEST(Goss, TiesGoByRowIndexAndNaNScoresLast) {
  VelloxModel m = default_model();
  m.goss_top_rate = 0.5;
  m.goss_other_rate = 0.0001;  // floor(b * n) = 0: no other rows
  m.lambda_reg = 0.0;          // Newton score g^2 / (1e-6 + h)
  std::vector<double> g{std::nan(""), 1.0, -2.0, 1.0, 2.0, 0.5};
  std::vector<double> h(6, 1.0);
  Rng rng(1), fresh(1);
  // Scores with lambda 0 and unit hessians are NaN, 1, 4, 1, 4, 0.25; top 0.5 * 6 = 3 gives 2 and
  // 4 by index, then 1 ahead of its tie 3, with NaN row 0 last.
  EXPECT_EQ(goss_rows(m, g, h, 0, 1, rng), (std::vector<uint32_t>{2, 4, 1}));
  // No other rows means no draws.
  EXPECT_EQ(rng.next_u64(), fresh.next_u64());
  m.goss_top_rate = 0.99;
  std::vector<double> g2{std::nan(""), 1.0, -2.0};
  std::vector<double> h2(3, 1.0);
  // 0.99 * 3 floors to 2 rows, so the NaN row is not reached.
  EXPECT_EQ(goss_rows(m, g2, h2, 0, 1, rng), (std::vector<uint32_t>{2, 1}));
}

TEST(Goss, ScoreOrderMatchesAPlainComparisonSort) {
  // Scores of both signs, zeros of both signs, ties, infinities and NaN, on
  // enough rows for the sort to run in several chunks.
  VelloxModel m = default_model();
  m.goss_top_rate = 0.99;
  m.goss_other_rate = 1e-6;  // no other rows
  m.lambda_reg = 1.0;
  const size_t n = 150000;
  std::mt19937_64 gen(4);
  const double pool_g[] = {0.0, 1.0, -1.0, 0.5, 3.0, -2.0, 1e-300, std::nan(""), 1e300};
  // Hessians of -1 make 1 + h zero and others make it negative, producing infinite, negative and
  // NaN scores.
  const double pool_h[] = {-3.0, 0.0, 1.0, 2.5, -1.0};
  std::vector<double> g(n), h(n);
  for (size_t i = 0; i < n; ++i) {
    g[i] = pool_g[gen() % std::size(pool_g)];
    h[i] = pool_h[gen() % std::size(pool_h)];
  }
  std::vector<double> score(n);
  for (size_t i = 0; i < n; ++i) score[i] = g[i] * g[i] / (1.0 + h[i]);
  std::vector<uint32_t> want = iota_rows(n);
  std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) {
    const bool na = std::isnan(score[a]), nb = std::isnan(score[b]);
    // Reference order: NaN scores after all others, the rest by falling score, stable so equal
    // scores keep row order.
    if (na != nb) return nb;
    return !na && score[a] > score[b];
  });
  // 0.99 * 150000 = 148500 top rows.
  want.resize(148500);
  // The same list on one worker and on four.
  for (const size_t workers : {1, 4}) {
    WorkerPool pool(workers);
    Rng rng(1);
    // One worker and four must give the same list, so splitting the sort into chunks cannot change
    // the order.
    EXPECT_EQ(pool.run([&] { return goss_rows(m, g, h, 0, 1, rng); }), want) << workers;
  }
}

TEST(Goss, AnnealRaisesTheTopShareEarlyAndGatesFollowTheOptions) {
  VelloxModel m = default_model();
  m.goss_top_rate = 0.1;
  m.goss_other_rate = 0.1;
  m.goss_anneal = 0.3;
  std::vector<double> g(100, 1.0), h(100, 1.0);
  Rng rng(2);
  // Round 0 of 11: a = 0.4; last round: a = 0.1.
  EXPECT_EQ(goss_rows(m, g, h, 0, 11, rng).size(), 40u + 10u);
  std::vector<double> g2(100, 1.0), h2(100, 1.0);
  EXPECT_EQ(goss_rows(m, g2, h2, 10, 11, rng).size(), 10u + 10u);

  EXPECT_TRUE(goss_applies(m, 1));
  // goss_applies holds for an argument of 1 but not 2, and either honest or a bagging temperature
  // switches it off.
  EXPECT_FALSE(goss_applies(m, 2));
  m.honest = true;
  EXPECT_FALSE(goss_applies(m, 1));
  m.honest = false;
  m.bagging_temperature = 1.0;
  EXPECT_FALSE(goss_applies(m, 1));
}

TEST(BaggingWeights, ExponentialDrawsPerListedRowMultiply) {
  Rng rng(4), ref(4);
  std::vector<double> g{1.0, 2.0, 3.0}, h{1.0, 1.0, 1.0};
  const std::vector<uint32_t> rows{2, 0, 2};
  apply_bagging_weights(0.5, rows, g, h, rng);
  // A row listed twice carries the product of its two weights.
  std::vector<double> want_g{1.0, 2.0, 3.0}, want_h{1.0, 1.0, 1.0};
  for (uint32_t q : rows) {
    const double u = std::fmax(ref.uniform_f64(), 1e-300);
    // Each listed row, in list order, takes one uniform draw u floored at 1e-300 and gets weight
    // -log(u) * 0.5 floored at 0.001.
    const double w = std::fmax(-std::log(u) * 0.5, 0.001);
    want_g[q] *= w;
    want_h[q] *= w;
  }
  EXPECT_EQ(g, want_g);
  EXPECT_EQ(h, want_h);
  // Row 1 is not listed and keeps its values; row 2 is listed twice and changes.
  EXPECT_NE(g[2], 3.0);
}

}  // namespace
}  // namespace vellox
