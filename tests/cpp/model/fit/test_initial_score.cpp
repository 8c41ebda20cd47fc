/*
 * Checks how a model's starting score comes from labels and weights for each task, and how initial
 * margins are chosen. Regression uses the weighted label mean, poisson the log of that mean,
 * binary clamped log odds with optional per-class weights, and multiclass one centred log share
 * per class. Other tasks keep the configured score. base_score_of runs compute_initial_score on a
 * fresh model whose base_score of 0.125 and single class score of 9.0 act as markers, so an
 * overwritten, cleared or untouched value shows. The margin tests show that the vertical prior is
 * emptied both when an init score is given and when no margins come back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/fit/initial_score.h"
#include "model/model_record.h"
#include "util/errors.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Weights = std::optional<std::vector<double>>;

// Seeds base_score and class_base_scores with marker values, so tests can see whether
// compute_initial_score overwrote, cleared or kept them.
VelloxModel model_for(const std::string& task, std::vector<double> class_weights = {}) {
  VelloxModel m;
  m.task = task;
  m.class_weights = std::move(class_weights);
  m.base_score = 0.125;
  m.class_base_scores = {9.0};
  return m;
}

// Turns an absent weight vector into nullopt rather than an empty span, so "no weights" stays
// distinct from a present vector.
std::optional<std::span<const double>> view(const Weights& w) {
  if (!w) return std::nullopt;
  return std::span<const double>(*w);
}

double base_score_of(const std::string& task, const std::vector<double>& y, const Weights& w,
                     std::vector<double> class_weights = {}) {
  VelloxModel m = model_for(task, std::move(class_weights));
  compute_initial_score(m, y, view(w));
  // Every scalar task run through this helper must clear the per-class scores, so the marker 9.0
  // must be gone.
  EXPECT_TRUE(m.class_base_scores.empty()) << task;
  return m.base_score;
}

TEST(InitialScore, WeightedLabelMean) {
  struct Case {
    const char* what;
    std::vector<double> y;
    Weights w;
    double want;
  };
  // Non-finite or negative weights act as 0. For example, {1, 5, 4} with weights {1, NaN, 2} gives
  // (1*1 + 4*2) / 3 = 3. When no weight stays positive, the unweighted mean is used instead.
  const Case cases[] = {
      {"no weights", {1, 2, 6}, std::nullopt, 3.0},
      {"NaN weight counts as 0", {1, 5, 4}, std::vector<double>{1, kNaN, 2}, 3.0},
      {"negative and infinite weights count as 0", {1, 5, 4, 7},
       std::vector<double>{1, -3, 2, kInf}, 3.0},
      {"all weights 0: plain mean", {1, 2, 6}, std::vector<double>{0, 0, 0}, 3.0},
      {"all weights negative: plain mean", {1, 2, 6}, std::vector<double>{-1, -2, -3}, 3.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(weighted_label_mean(c.y, view(c.w)), c.want) << c.what;
    EXPECT_EQ(base_score_of("regression", c.y, c.w), c.want) << c.what;
  }
  // With no rows the mean is NaN, not 0.
  EXPECT_TRUE(std::isnan(weighted_label_mean({}, std::nullopt)));
}

TEST(InitialScore, Poisson) {
  // The infinite weight counts as 0, so the mean is (0.5*2 + 3*1) / 3 = 4/3 and the score is
  // log(4/3).
  EXPECT_DOUBLE_EQ(base_score_of("poisson", {0.5, 3.0, 2.0}, std::vector<double>{2, 1, kInf}),
                   0.28768207245178085);
  // An all-zero label mean gives the same floor as the empty case below.
  EXPECT_EQ(base_score_of("poisson", {0, 0, 0}, std::nullopt), -13.815510557964274);
  // No rows: the NaN mean counts as the floor.
  EXPECT_EQ(base_score_of("poisson", {}, std::nullopt), -13.815510557964274);
}

TEST(InitialScore, BinaryLogOdds) {
  struct Case {
    const char* what;
    std::vector<double> y;
    Weights w;
    std::vector<double> cw;
    double want;
  };
  // Class weight 0 applies to negatives and class weight 1 to positives. With (1, 3) and 3 of 10
  // positive, the odds are 9 : 7 and log(9/7) = 0.2513. With (2, 1) and effective sample weights
  // (1, 2, 0, 0, 0.5), positives weigh 1.5 against 2 * 2 = 4, giving log(0.375).
  const Case cases[] = {
      {"only positives: clamped to 0.999999", {1, 1, 1}, std::nullopt, {}, 13.815509557935018},
      {"only negatives: clamped to 1e-6", {0, 0}, std::nullopt, {}, -13.815509557963773},
      {"class weights (1, 3), 3 of 10 positive", {1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, std::nullopt,
       {1, 3}, 0.25131442828090617},
      {"invalid class weights become 1: positive count share", {0.2, 0.9, 0.6}, std::nullopt,
       {0, -1}, std::log(2.0)},
      {"fewer than two class weights: label mean", {0.2, 0.9, 0.6}, std::nullopt, {5},
       0.2682639865946797},
      {"sample weights without class weights: weighted mean", {1, 0, 1, 0, 1},
       std::vector<double>{1, 2, kNaN, -1, 0.5}, {}, -0.2876820724517809},
      {"sample and class weights", {1, 0, 1, 0, 1}, std::vector<double>{1, 2, kNaN, -1, 0.5},
       {2, 1}, -0.9808292530117264},
      {"NaN label is negative", {kNaN, 1.0}, std::nullopt, {1, 1}, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(base_score_of("binary", c.y, c.w, c.cw), c.want) << c.what;
  }
  // Class weights whose weighted count is 0 fall back to the label mean.
  EXPECT_DOUBLE_EQ(base_score_of("binary", {1, 0}, std::vector<double>{0, 0}, {1, 1}), 0.0);
}

// Labels {0, 0, 2} give counts (2, 0, 1) over three classes, which become (3, 1, 2) after adding
// one. Each score is its log minus the mean of the three logs, so class 0 sits log 3 above class
// 1.
TEST(InitialScore, MulticlassCentredLogShares) {
  VelloxModel m = model_for("multiclass");
  compute_initial_score(m, std::vector<double>{0, 0, 2}, std::nullopt);
  EXPECT_EQ(m.base_score, 0.125);  // unchanged
  ASSERT_EQ(m.class_base_scores.size(), 3u);
  EXPECT_DOUBLE_EQ(m.class_base_scores[0], 0.501359132258758);
  EXPECT_DOUBLE_EQ(m.class_base_scores[1], -0.5972531564093517);
  EXPECT_DOUBLE_EQ(m.class_base_scores[2], 0.09589402415059345);

  // Fractions are dropped; negative and NaN labels are class 0.
  const std::vector<double> s = multiclass_base_scores(std::vector<double>{2.7, -1, kNaN, 1});
  // {2.7, -1, NaN, 1} maps to classes (2, 0, 0, 1), so the counts are (2, 1, 1) and the smoothed
  // counts (3, 2, 2). Classes 1 and 2 therefore score alike, and class 0 is log 1.5 above them.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_DOUBLE_EQ(s[0], 0.27031007207210944);
  EXPECT_DOUBLE_EQ(s[1], -0.13515503603605494);
  EXPECT_DOUBLE_EQ(s[2], -0.13515503603605494);

  // No labels: one class, score 0.
  EXPECT_EQ(multiclass_base_scores({}), std::vector<double>{0.0});
  // A label of 1e30 is rejected with InternalError.
  EXPECT_THROW(multiclass_base_scores(std::vector<double>{1e30}), InternalError);
}

TEST(InitialScore, RankAndUnknownTasksKeepTheConfiguredScore) {
  // Task names are matched exactly, so "Regression" with a capital letter counts as unknown. Like
  // "rank", it leaves both scores as configured.
  for (const char* task : {"rank", "Regression", "other"}) {
    VelloxModel m = model_for(task);
    compute_initial_score(m, std::vector<double>{1, 2, 3}, std::nullopt);
    EXPECT_EQ(m.base_score, 0.125) << task;
    EXPECT_EQ(m.class_base_scores, std::vector<double>{9.0}) << task;
  }
}

// An explicit init score wins even with vertical_init set: the margins equal it, and the prior's
// mean, edges and effects are reset.
TEST(InitialMargins, InitScoreIsCopiedAndEmptiesThePrior) {
  VelloxModel m = model_for("regression");
  m.vertical_init = true;
  m.vertical_prior.mean = 2.0;
  m.vertical_prior.edges = {{1.0}};
  m.vertical_prior.effects = {{0.0, 1.0, 0.0}};
  const std::vector<double> x{1, 2}, y{0.5, 1.5}, init{0.25, -0.75};
  const auto margins =
      compute_initial_margins(m, x, 1, y, std::nullopt, std::span<const double>(init));
  ASSERT_TRUE(margins.has_value());
  EXPECT_EQ(*margins, init);
  EXPECT_EQ(m.vertical_prior.mean, 0.0);
  EXPECT_TRUE(m.vertical_prior.edges.empty());
  EXPECT_TRUE(m.vertical_prior.effects.empty());
}

TEST(InitialMargins, WithoutInitScoreOrVerticalInitThereAreNone) {
  VelloxModel m = model_for("binary");
  m.vertical_prior.mean = 2.0;
  m.vertical_prior.effects = {{0.0}};
  const std::vector<double> x{1, 2}, y{0, 1};
  // With neither an init score nor vertical_init there are no margins, and the stale prior is
  // still cleared.
  EXPECT_FALSE(compute_initial_margins(m, x, 1, y, std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(m.vertical_prior.mean, 0.0);
  EXPECT_TRUE(m.vertical_prior.effects.empty());

  m.vertical_init = true;  // two rows: too few finite values for a "binary" step
  EXPECT_FALSE(compute_initial_margins(m, x, 1, y, std::nullopt, std::nullopt).has_value());
  EXPECT_TRUE(m.vertical_prior.effects.empty());
}

}  // namespace
}  // namespace vellox
