/*
 * Checks the softmax and per-class gradient helpers that the multiclass rounds rely on. The tests
 * cover the tempered softmax against the plain one, smoothed targets, the hessian floor, class and
 * sample weights, the pair direction, the mean cross-entropy and label truncation. Where exact
 * equality matters the results are compared byte for byte, so reordering the floating-point
 * arithmetic inside a helper would fail those checks even if the values stayed close.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "model/multiclass/multiclass_gradients.h"
#include "model/loop/softmax_rows.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares raw bytes rather than using ==, so NaN in the same slot counts as equal and 0.0 differs
// from -0.0. The size check comes first so memcmp never reads past the shorter buffer.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(MulticlassSoftmax, TemperatureNearOneIsThePlainSoftmaxAndTwoHalvesTheDifferences) {
  const std::vector<double> z = {1.0, 2.0, -0.5, 3.0, 3.0, 0.25};
  std::vector<double> plain(6), near(6), tempered(6), halved(6);
  softmax_rows(z, plain, 2, 3);
  // A temperature within 1e-10 of 1 must give the very same bits as the plain softmax, so the
  // helper has to take the untempered path here instead of dividing by a number near 1.
  softmax_rows_with_temperature(z, near, 2, 3, 1.0 + 1e-10);
  EXPECT_TRUE(same_bits(plain, near));
  // Temperature 2 must match the softmax of z / 2; for example, the first row {1, 2, -0.5} becomes
  // {0.5, 1, -0.25}.
  softmax_rows_with_temperature(z, tempered, 2, 3, 2.0);
  std::vector<double> half(6);
  for (size_t i = 0; i < 6; ++i) half[i] = z[i] / 2.0;
  softmax_rows(half, halved, 2, 3);
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(tempered[i], halved[i], 1e-15);
  softmax_rows_with_temperature(z, tempered, 2, 3, kNaN);  // NaN takes the tempered path
  EXPECT_TRUE(std::isnan(tempered[0]));
}

TEST(MulticlassGradients, SmoothedTargetsOfFourClassesAreOnePointNineTwoFiveAndZeroPointZeroTwoFive) {
  ClassGradientSettings s;
  s.n_classes = 4;
  s.label_smooth = 0.1;
  // With smoothing 0.1 over 4 classes, the true class gets 1 - 0.1 + 0.1 / 4 = 0.925 and every
  // other class gets 0.1 / 4 = 0.025.
  EXPECT_DOUBLE_EQ(class_target(s, 2, 2), 0.925);
  EXPECT_DOUBLE_EQ(class_target(s, 1, 2), 0.025);
  // Probabilities 0.25 everywhere: g = 0.25 - target.
  const std::vector<double> p(8, 0.25);
  const std::vector<double> y = {2, 0};
  std::vector<double> g(2), h(2);
  // These are the class 2 gradients. Row 0 has label 2, so its target is 0.925; row 1 has label 0,
  // so its target is 0.025. The hessian stays p(1 - p) = 0.25 * 0.75 = 0.1875, and smoothing
  // leaves it unchanged.
  fill_class_gradients(p, y, s, 2, g, h);
  EXPECT_DOUBLE_EQ(g[0], 0.25 - 0.925);
  EXPECT_DOUBLE_EQ(g[1], 0.25 - 0.025);
  EXPECT_DOUBLE_EQ(h[0], 0.1875);
}

TEST(MulticlassGradients, WeightsFloorsAndOneClass) {
  const std::vector<double> p = {0.2, 0.3, 0.5, 1.0, 0.0, 0.0, 0.1, 0.1, 0.8};
  const std::vector<double> y = {2, 0, 2};
  const std::vector<double> weights = {1.0, 1.0, 3.0};
  ClassGradientSettings s;
  s.n_classes = 3;
  std::vector<double> g(3), h(3), g_w(3), h_w(3);
  fill_class_gradients(p, y, s, 0, g, h);
  // Row 1 has probability 1.0 for class 0, so p(1 - p) is 0 and is raised to the floor.
  EXPECT_DOUBLE_EQ(h[1], 1e-16);  // p = 1: the floor, never 0
  s.class_weights = weights;
  fill_class_gradients(p, y, s, 0, g_w, h_w);
  // Row 0 has label 2, so class weight 3 multiplies both g and h. Its hessian is 3 * 0.2 * (1 -
  // 0.2).
  EXPECT_DOUBLE_EQ(g_w[0], 3.0 * g[0]);  // class 2 rows weighted by class_weights[2]
  EXPECT_DOUBLE_EQ(h_w[0], 3.0 * 0.2 * 0.8);
  EXPECT_DOUBLE_EQ(g_w[1], g[1]);
  const std::vector<double> wrong_length = {5.0, 5.0};
  s.class_weights = wrong_length;  // ignored entirely
  fill_class_gradients(p, y, s, 0, g_w, h_w);
  EXPECT_TRUE(same_bits(g, g_w) && same_bits(h, h_w));

  // Sample weights multiply like class weights; all ones change no bit; a
  // NaN or negative weight counts as 0.
  s.class_weights = {};
  const std::vector<double> ones(3, 1.0), odd = {2.0, kNaN, -1.0};
  s.sample_weight = std::span<const double>(ones);
  fill_class_gradients(p, y, s, 0, g_w, h_w);
  EXPECT_TRUE(same_bits(g, g_w) && same_bits(h, h_w));
  s.sample_weight = std::span<const double>(odd);
  fill_class_gradients(p, y, s, 0, g_w, h_w);
  // Row 0 has weight 2 and doubles. Row 1 has a NaN weight and row 2 has weight -1; both count as
  // 0. Row 2's hessian still ends at the floor, so the floor is applied after weighting.
  EXPECT_DOUBLE_EQ(g_w[0], 2.0 * g[0]);
  EXPECT_EQ(g_w[1], 0.0);
  EXPECT_EQ(h_w[2], 1e-16);

  // One class: probability 1, target 1 (also smoothed): g = 0, h = 1e-16.
  ClassGradientSettings one;
  // With one class, the smoothed target is 1 - 0.2 + 0.2 / 1 = 1. With probability 1 this gives g
  // = 0 and a floored hessian.
  one.label_smooth = 0.2;
  const std::vector<double> p1 = {1.0, 1.0}, y1 = {0, 0};
  std::vector<double> g1(2), h1(2);
  fill_class_gradients(p1, y1, one, 0, g1, h1);
  EXPECT_EQ(g1, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(h1, (std::vector<double>{1e-16, 1e-16}));
}

TEST(MulticlassGradients, PairDirectionIsTheDifferenceOfTheTwoClasses) {
  const std::vector<double> p = {0.5, 0.3, 0.2};
  const std::vector<double> y = {1};
  ClassGradientSettings s;
  s.n_classes = 3;
  std::vector<double> g(1), h(1);
  // For the pair (0, 1) and label 1, g is g_0 - g_1 = 0.5 - (0.3 - 1). The hessian is p_0 + p_1 -
  // (p_0 - p_1)^2 = 0.8 - 0.04.
  fill_pair_gradients(p, y, s, 0, 1, g, h);
  EXPECT_DOUBLE_EQ(g[0], 0.5 - (0.3 - 1.0));
  EXPECT_DOUBLE_EQ(h[0], (0.5 + 0.3) - 0.2 * 0.2);
}

TEST(MulticlassLogloss, MeanOfTheSoftmaxCrossEntropy) {
  // Row 0 has margins {0, 0} and label 1, so p = 0.5 and its loss is log 2. Row 1 has margins {log
  // 3, 0} and label 0, so p = 3/4 and its loss is log(4/3). The expected value is the mean of the
  // two.
  const std::vector<double> z = {0.0, 0.0, std::log(3.0), 0.0};
  const std::vector<double> y = {1, 0};
  const double expected = 0.5 * (std::log(2.0) + std::log(4.0 / 3.0));
  EXPECT_NEAR(multiclass_logloss(z, y, 2, 2), expected, 1e-15);
  // With zero rows the mean is NaN rather than 0.
  EXPECT_TRUE(std::isnan(multiclass_logloss({}, {}, 0, 2)));
}

TEST(MulticlassLabels, ClassIndexTruncatesAndMapsNegativeAndNaNToZero) {
  // Labels are truncated toward zero, so 2.9 maps to class 2.
  EXPECT_EQ(class_index(2.9), 2u);
  EXPECT_EQ(class_index(-1.0), 0u);
  EXPECT_EQ(class_index(kNaN), 0u);
}

}  // namespace
}  // namespace vellox
