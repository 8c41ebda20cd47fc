/*
 * Checks the label validation and the centred indicator targets built from multiclass labels. Each
 * validator names the first offending entry, with its index and its printed value. An empty error
 * text means the call passed. The merge targets are each row's class indicators minus the class
 * frequencies, with at least two columns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/multiclass/multiclass_labels.h"
#include "model_fixtures.h"
#include "util/errors.h"

namespace vellox {
namespace {

using testing::error_text;

// A label must be a whole number from 0 to 65535, so 65535 passes and 65536 fails. NaN and
// infinity print as "nan" and "inf", and only the first bad index is reported.
TEST(MulticlassLabelChecks, FirstBadLabelIsNamed) {
  const struct {
    std::vector<double> y;
    std::string text;
  } cases[] = {
      {{0, 1, 2}, ""},
      {{0, 1.5}, "y[1] = 1.5 is not a class label (a whole number from 0 to 65535)"},
      {{-1}, "y[0] = -1 is not a class label (a whole number from 0 to 65535)"},
      {{0, 0, NAN}, "y[2] = nan is not a class label (a whole number from 0 to 65535)"},
      {{INFINITY}, "y[0] = inf is not a class label (a whole number from 0 to 65535)"},
      {{65535}, ""},
      {{65536}, "y[0] = 65536 is not a class label (a whole number from 0 to 65535)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { check_multiclass_labels(c.y, "y"); }), c.text);
  }
  // Evaluation labels must lie below the training class count. Here 3 fails with 3 classes but
  // passes with 4, and the message names index 17.
  std::vector<double> eval(18, 0.0);
  eval[17] = 3;
  EXPECT_EQ(error_text([&] { check_labels_below(eval, "eval_y", 3); }),
            "eval_y[17] = 3 is not a class of the training labels (n_classes 3)");
  EXPECT_EQ(error_text([&] { check_labels_below(eval, "eval_y", 4); }), "");
  // 4294967296 is one more than the largest 32-bit row count, which the message states as the
  // limit.
  EXPECT_EQ(error_text([] { check_multiclass_row_count(4294967296ull); }),
            "multiclass training takes at most 4294967295 rows (got 4294967296)");
}

TEST(MulticlassMergeTargets, CentredIndicatorsOfAtLeastTwoClasses) {
  const std::vector<double> y = {0, 0, 0, 0};  // one class still gives two columns
  // If every row is class 0, column 0 is 1 - 1 = 0 and column 1 is 0 - 0 = 0, so every target is
  // zero.
  const MergeTargets t = multiclass_merge_targets(y, 4);
  EXPECT_EQ(t.n_classes, 2u);
  EXPECT_EQ(t.targets, (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0}));
  const std::vector<double> y3 = {0, 2, 2, 1};
  // The class frequencies are 1/4, 1/4 and 2/4. Row 0 is class 0, so its targets are 1 - 0.25, 0 -
  // 0.25 and 0 - 0.5.
  const MergeTargets u = multiclass_merge_targets(y3, 4);
  EXPECT_EQ(u.n_classes, 3u);
  EXPECT_EQ(std::vector<double>(u.targets.begin(), u.targets.begin() + 3),
            (std::vector<double>{0.75, -0.25, -0.5}));
  // Per row: 0.75^2 + 0.25^2 + 0.5^2 = 0.875 (class 0 row) etc.
  double sq = 0.0;
  for (double v : u.targets) sq += v * v;
  // The variance is the sum of squared targets over all entries divided by the row count, 4, not
  // by the number of entries.
  EXPECT_DOUBLE_EQ(u.variance, sq / 4.0);
  // Empty labels still report two classes.
  EXPECT_EQ(multiclass_merge_targets({}, 0).n_classes, 2u);
}

}  // namespace
}  // namespace vellox
