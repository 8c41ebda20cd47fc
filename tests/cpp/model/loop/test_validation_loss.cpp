/*
 * Checks validation_loss, which scores margins against labels over the first n rows according to
 * task and eval_metric. For binary and rank it gives 1 - AUC when the metric names AUC and both
 * classes occur, and log loss otherwise; Poisson gets deviance, and regression or any text not
 * matched exactly gets mean squared error. The loss helper builds a record holding only the task
 * and metric. roc_auc, the metric-name check and softmax_rows over row-major margins are tested
 * too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/model_record.h"
#include "model/loop/roc_auc.h"
#include "model/loop/softmax_rows.h"
#include "model/loop/validation_loss.h"
#include "util/errors.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Passes y.size() as the row count, so every row counts.
double loss(const std::string& task, const std::string& metric, const std::vector<double>& y,
            const std::vector<double>& m) {
  VelloxModel model;
  model.task = task;
  model.eval_metric = metric;
  return validation_loss(model, y, m, y.size());
}

// auc, 1-auc and roc_auc match in any letter case; a trailing space, the hyphenated roc-auc, auto
// and the empty name do not.
TEST(ValidationLoss, AucMetricNamesAreCaseInsensitive) {
  for (const char* name : {"auc", "AUC", "1-AUC", "Roc_Auc", "1-auc"}) {
    EXPECT_TRUE(eval_metric_selects_auc(name)) << name;
  }
  for (const char* name : {"auto", "logloss", "auc ", "roc-auc", ""}) {
    EXPECT_FALSE(eval_metric_selects_auc(name)) << name;
  }
}

TEST(ValidationLoss, OneMinusAucByAverageRanks) {
  struct Case {
    const char* what;
    std::vector<double> y, m;
    double want;
  };
  // In the first case positives at 0.4 and 0.8 beat the negatives 0.1 and 0.5 in 3 of 4 pairs, so
  // AUC is 0.75 and the loss 0.25; tied pairs count half.
  const Case cases[] = {
      {"3 of 4 pairs ordered", {0, 1, 0, 1}, {0.1, 0.4, 0.5, 0.8}, 0.25},
      {"all tied", {0, 1, 0, 1}, {0.5, 0.5, 0.5, 0.5}, 0.5},
      {"within 1e-12 is a tie", {1, 0}, {5e-13, 0.0}, 0.5},
      // 0 and 8e-13 tie; 1.6e-12 is more than 1e-12 from the group's first
      // member, so it starts a new group (no chaining through 8e-13).
      {"groups compare with their first member", {1, 0, 0}, {0.0, 8e-13, 1.6e-12}, 0.75},
      {"positive alone in the last group", {0, 0, 1}, {0.0, 8e-13, 1.6e-12}, 0.0},
      {"perfectly reversed", {1, 1, 0}, {-1.0, -2.0, 3.0}, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(loss("binary", "AUC", c.y, c.m), c.want) << c.what;
    EXPECT_DOUBLE_EQ(loss("rank", "roc_auc", c.y, c.m), c.want) << c.what;
  }
}

TEST(ValidationLoss, AucClassesAndNaNMargins) {
  // Labels above 0.5 are positive; a NaN label is negative.
  EXPECT_DOUBLE_EQ(loss("binary", "auc", {0.7, kNaN, 0.2}, {3.0, 1.0, 2.0}), 0.0);
  const double with_nan = loss("binary", "auc", {1, 0, 1, 0}, {0.3, kNaN, 0.9, 0.1});
  // A NaN margin still gives a loss within [0, 1], though no exact value is pinned.
  EXPECT_GE(with_nan, 0.0);
  EXPECT_LE(with_nan, 1.0);
  EXPECT_DOUBLE_EQ(roc_auc(std::vector<double>{0, 1}, std::vector<double>{0.0, 1.0}, 2), 1.0);
}

TEST(ValidationLoss, AucNeedsBothClassesElseLogLoss) {
  const std::vector<double> y{1, 1, 1};
  const std::vector<double> m{0.2, 0.1, -0.3};
  // Without a negative AUC is undefined, so the AUC metric falls back to log loss and matches
  // auto.
  EXPECT_DOUBLE_EQ(loss("binary", "auc", y, m), 0.6989635913078965);
  EXPECT_DOUBLE_EQ(loss("binary", "auto", y, m), 0.6989635913078965);
}

TEST(ValidationLoss, LogLossClampsProbabilitiesAndTakesSoftLabels) {
  // p = 1 is clamped to 1 - 1e-15 = 0.999999999999999.
  EXPECT_DOUBLE_EQ(loss("binary", "auto", {1.0}, {40.0}), 9.992007221626415e-16);
  EXPECT_DOUBLE_EQ(loss("binary", "logloss", {0, 1, 0.3, 0.8}, {0.1, -2.0, 0.5, 3.0}),
                   1.0859972517175982);
  EXPECT_DOUBLE_EQ(loss("rank", "auto", {0, 1, 0.3, 0.8}, {0.1, -2.0, 0.5, 3.0}),
                   1.0859972517175982);
  // Margins of ±800 saturate p on the wrong side, and the clamp keeps both logs finite.
  EXPECT_TRUE(std::isfinite(loss("binary", "auto", {0.0, 1.0}, {800.0, -800.0})));
  EXPECT_TRUE(std::isnan(loss("binary", "auto", {0.0}, {kNaN})));
}

TEST(ValidationLoss, PoissonDeviance) {
  // Label 0 at mu = e^0 = 1 scores 2 × mu = 2, and label 2 at mu 2 scores 0.
  EXPECT_EQ(loss("poisson", "auto", {0.0}, {0.0}), 2.0);
  EXPECT_EQ(loss("poisson", "auto", {2.0}, {std::log(2.0)}), 0.0);
  // Label 1 at margin -800: mu is floored at 1e-15.
  EXPECT_DOUBLE_EQ(loss("poisson", "auc", {0, 2, 3.5, 1}, {0.0, std::log(2.0), 1.0, -800.0}),
                   17.32086430655176);
  // Above log(1e15) the mean is capped as predict caps it, so a margin past
  // log(DBL_MAX) still scores a finite deviance; below, it is e^m unchanged.
  EXPECT_EQ(loss("poisson", "auto", {0.0}, {30.0}), 2.0 * std::exp(30.0));
  for (const double margin : {40.0, 800.0, HUGE_VAL}) {
    // 2e15 is 2 × the 1e15 cap on mu.
    EXPECT_EQ(loss("poisson", "auto", {0.0}, {margin}), 2e15) << margin;
  }
}

TEST(ValidationLoss, MeanSquaredErrorForRegressionAndOtherTasks) {
  // (1 + 4) / 2 = 2.5, and the auc metric has no effect on regression.
  EXPECT_EQ(loss("regression", "auc", {1, 2}, {0, 0}), 2.5);
  EXPECT_EQ(loss("multiclass", "auto", {1, 2}, {0, 0}), 2.5);
  EXPECT_EQ(loss("Binary", "auc", {1, 0}, {0, 0}), 0.5);  // task text compared exactly
  EXPECT_EQ(loss("other", "auto", {1, 2, 3}, {2, 2, 1}), 5.0 / 3.0);
}

TEST(ValidationLoss, OnlyTheFirstNRowsCount) {
  VelloxModel model;
  const std::vector<double> y{1, 2, 100};
  const std::vector<double> m{0, 0, 0};
  // Only rows 0 and 1 count, (1 + 4) / 2 = 2.5, so the label 100 never enters.
  EXPECT_EQ(validation_loss(model, y, m, 2), 2.5);
}

TEST(ValidationLoss, NoRowsGiveNaN) {
  for (const char* task : {"regression", "binary", "poisson", "rank"}) {
    // With no rows every task gives NaN, whatever the metric.
    EXPECT_TRUE(std::isnan(loss(task, "auc", {}, {}))) << task;
  }
}

TEST(ValidationLoss, ShortListsAreAnInternalFault) {
  VelloxModel model;
  const std::vector<double> two{1, 2};
  const std::vector<double> one{1};
  // Either list shorter than the row count must throw.
  EXPECT_THROW(validation_loss(model, two, one, 2), InternalError);
  EXPECT_THROW(validation_loss(model, one, two, 2), InternalError);
}

TEST(SoftmaxRows, ProbabilitiesPerRow) {
  const std::vector<double> m{1.0, 2.0, 3.0, 1000.0, 1000.0, 1000.0};
  std::vector<double> p(7, -7.0);
  // Two rows of three classes fill six slots; the seventh shows that writing stops at rows ×
  // classes.
  softmax_rows(m, p, 2, 3);
  EXPECT_DOUBLE_EQ(p[0], 0.09003057317038046);
  EXPECT_DOUBLE_EQ(p[1], 0.24472847105479764);
  EXPECT_DOUBLE_EQ(p[2], 0.6652409557748218);
  for (size_t k = 3; k < 6; ++k) EXPECT_DOUBLE_EQ(p[k], 1.0 / 3.0);  // no overflow
  EXPECT_EQ(p[6], -7.0);
}

TEST(SoftmaxRows, NonFiniteMargins) {
  // Rows [0, NaN], [-inf, 0], [inf, 0], [NaN, NaN].
  const std::vector<double> m{0.0, kNaN, -kInf, 0.0, kInf, 0.0, kNaN, kNaN};
  std::vector<double> p(8, -7.0);
  softmax_rows(m, p, 4, 2);
  // The maximum ignores NaN; the NaN term then spoils the row.
  EXPECT_TRUE(std::isnan(p[0]) && std::isnan(p[1]));
  // -inf gets weight 0 against e^0, so the row becomes [0, 1].
  EXPECT_EQ(p[2], 0.0);
  EXPECT_EQ(p[3], 1.0);
  EXPECT_TRUE(std::isnan(p[4]) && std::isnan(p[5]));  // infinite maximum
  EXPECT_TRUE(std::isnan(p[6]) && std::isnan(p[7]));
}

TEST(SoftmaxRows, EmptyShapesWriteNothingAndShortListsFault) {
  std::vector<double> m{1.0, 2.0};
  std::vector<double> p(2, -7.0);
  softmax_rows(m, p, 0, 2);
  softmax_rows(m, p, 2, 0);
  EXPECT_EQ(p, (std::vector<double>{-7.0, -7.0}));
  // Two rows of two classes need four margins, so two margins throw InternalError.
  EXPECT_THROW(softmax_rows(m, p, 2, 2), InternalError);
}

}  // namespace
}  // namespace vellox
