/*
 * Checks that eval_virtual_feature computes each kind of derived feature from one row of doubles,
 * and that compute_virtual_column does the same over a store holding one vector per column. A
 * definition is a variant over formula kinds, so the first test pairs one instance of each kind
 * with its exact value on a shared row. The category kinds look up a per-level statistic keyed by
 * another column. Indices past the row or the store must raise InternalError, and cloning must
 * copy the owned level vectors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tree/walk/virtual_features.h"
#include "util/errors.h"

namespace vellox {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

double row_eval(const VirtualFeatureDef& d, std::vector<double> x) { return eval_virtual_feature(d, x); }

TEST(VirtualFeatures, FormulasOnARow) {
  const std::vector<double> x{6.0, -2.0, 1.0};
  struct Case {
    VirtualFeatureDef def;
    double want;
  };
  // With x0 = 6 and x1 = -2, the expected values work out as follows. Ratio fits x0 / (|x1| + 1) =
  // 6 / 3. The hinges clip at zero: 6 - 4 = 2, 6 - 7 gives 0, and 7 - 6 = 1. Log1p{1, 0} falls to
  // log(1e-9) because -2 + 1 is not positive. Walsh2 multiplies signs: -1 because 6 is not above
  // 6, and +1 because -2 is above -3.
  const std::vector<Case> cases = {
      {vdef::Identity{1}, -2.0},
      {vdef::Ratio{0, 1, 1.0}, 6.0 / 3.0},
      {vdef::Diff{0, 1}, 8.0},
      {vdef::Product{0, 1}, -12.0},
      {vdef::HingePos{0, 4.0}, 2.0},
      {vdef::HingePos{0, 7.0}, 0.0},
      {vdef::HingeNeg{0, 7.0}, 1.0},
      {vdef::GatedAbove{0, 1, 6.0}, 0.0},  // gate equal to the threshold
      {vdef::GatedBelow{0, 1, 6.0}, -2.0},
      {vdef::GatedAbove{0, 1, 5.0}, -2.0},
      {vdef::Log1p{0, 2.0}, std::log(5.0)},
      {vdef::Log1p{1, 0.0}, std::log(1e-9)},
      {vdef::SqrtAbs{1}, std::sqrt(2.0)},
      {vdef::Square{1}, 4.0},
      {vdef::Walsh2{0, 6.0, 1, -3.0}, -1.0},  // 6 is not above 6
      {vdef::Walsh3{0, 5.0, 1, -3.0, 2, 0.0}, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval_virtual_feature(c.def, x), c.want) << kVirtualKindNames[c.def.index()];
  }
  // Here 1 - 10 + 1 is not positive, so the result is log(1e-9).
  EXPECT_DOUBLE_EQ(row_eval(vdef::Log1p{0, 10.0}, {1.0}), -20.72326583694641);
}

TEST(VirtualFeatures, CategoryLevels) {
  // Only exact level matches hit, so the levels 5 and 0.5 give the -1 fallback.
  const vdef::CatMeanBy mean{0, 1, {1.0, 4.0, 9.0}, {10.0, 40.0, 90.0}, -1.0};
  EXPECT_EQ(row_eval(mean, {NaN, 4.0}), 40.0);  // reads only the category
  EXPECT_EQ(row_eval(mean, {0.0, 9.0}), 90.0);
  EXPECT_EQ(row_eval(mean, {0.0, 1.0}), 10.0);
  EXPECT_EQ(row_eval(mean, {0.0, 5.0}), -1.0);
  EXPECT_EQ(row_eval(mean, {0.0, 0.5}), -1.0);
  EXPECT_TRUE(std::isnan(row_eval(mean, {0.0, NaN})));
  const vdef::CatDevBy dev{0, 1, {1.0, 4.0}, {10.0, 40.0}, 3.0};
  // The result is column 0 minus the level's value: 50 - 40 = 10. An unknown level subtracts the
  // fallback instead: 50 - 3 = 47.
  EXPECT_EQ(row_eval(dev, {50.0, 4.0}), 10.0);
  EXPECT_EQ(row_eval(dev, {50.0, 2.0}), 47.0);
  EXPECT_TRUE(std::isnan(row_eval(dev, {NaN, 4.0})));
  const vdef::CatStdBy empty{0, 1, {}, {}, 2.5};
  EXPECT_EQ(row_eval(empty, {0.0, 1.0}), 2.5);
  // A level without a value falls back.
  const vdef::CatMeanBy short_values{0, 1, {1.0, 4.0}, {10.0}, -1.0};
  EXPECT_EQ(row_eval(short_values, {0.0, 4.0}), -1.0);
}

TEST(VirtualFeatures, MissingAndInfiniteOperands) {
  EXPECT_TRUE(std::isnan(row_eval(vdef::Identity{0}, {NaN})));
  EXPECT_EQ(row_eval(vdef::Identity{0}, {Inf}), Inf);
  EXPECT_TRUE(std::isnan(row_eval(vdef::Product{0, 1}, {1.0, NaN})));
  // These fit the same ratio form with 0.5 added: 3 / (inf + 0.5) = 0 and 3 / 0.5 = 6.
  EXPECT_EQ(row_eval(vdef::Ratio{0, 1, 0.5}, {3.0, Inf}), 0.0);
  EXPECT_EQ(row_eval(vdef::Ratio{0, 1, 0.5}, {3.0, 0.0}), 6.0);
  EXPECT_EQ(row_eval(vdef::Ratio{0, 1, 0.5}, {Inf, 1.0}), Inf);
  EXPECT_EQ(row_eval(vdef::HingePos{0, 1.0}, {Inf}), Inf);
  EXPECT_EQ(row_eval(vdef::HingePos{0, Inf}, {Inf}), 0.0);  // NaN difference: 0
  // In a column store any non-finite operand gives NaN, Identity excepted.
  const std::vector<std::vector<double>> cols{{Inf, 2.0, 3.0}, {1.0, 0.0, -Inf}};
  const auto ratio = compute_virtual_column(vdef::Ratio{0, 1, 0.5}, cols);
  ASSERT_EQ(ratio.size(), 3u);
  EXPECT_TRUE(std::isnan(ratio[0]));
  EXPECT_EQ(ratio[1], 4.0);
  EXPECT_TRUE(std::isnan(ratio[2]));
  EXPECT_EQ(compute_virtual_column(vdef::Identity{1}, cols), cols[1]);
  EXPECT_TRUE(compute_virtual_column(vdef::Identity{0}, {}).empty());
}

TEST(VirtualFeatures, IndexBeyondTheRowIsAFault) {
  EXPECT_THROW(row_eval(vdef::Diff{0, 2}, {1.0, 2.0}), InternalError);
  const std::vector<std::vector<double>> cols{{1.0, 2.0}, {1.0}};
  // Columns of unequal length fault, as does an index past the last column.
  EXPECT_THROW(compute_virtual_column(vdef::Diff{0, 1}, cols), InternalError);
  EXPECT_THROW(compute_virtual_column(vdef::Diff{0, 5}, cols), InternalError);
}

TEST(VirtualFeatures, CloneIsDeep) {
  VirtualFeatureDef a = vdef::CatMeanBy{0, 1, {1.0}, {2.0}, 0.0};
  const VirtualFeatureDef b = virtual_feature_def_clone(a);
  std::get<vdef::CatMeanBy>(a).values[0] = 99.0;
  EXPECT_EQ(std::get<vdef::CatMeanBy>(b).values[0], 2.0);
}

}  // namespace
}  // namespace vellox
