#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "model/leaf_post_fixture.h"
#include "model/leaves/sibling_block.h"

namespace vellox {
namespace {

using leaf_post::default_model;

VelloxModel model(const char* task, double strength) {
  VelloxModel m = default_model();
  m.task = task;
  m.sibling_block_correction = strength;
  return m;
}

// Two rows, two trees; columns are laid out tree by tree.
TEST(SiblingBlock, WeightsSolveTheRidgeNormalEquations) {
  constexpr double kRidge = 1e-12;
  struct Case {
    const char* name;
    const char* task;
    double strength;
    std::vector<double> class_weights;
    std::vector<double> columns, y, m0;
    std::vector<double> want;
  };
  // Diagonal regression system: A = diag(1/2), b = (y - m0) / 2, ridge
  // rho = 0.15 * 0.5 + 1e-12 on the diagonal and on b.
  const double rho = 0.075 + kRidge;
  const double x0 = (0.75 + rho) / (0.5 + rho), x1 = (0.25 + rho) / (0.5 + rho);
  // Coupled system: A = [[2.5, 2], [2, 2.5]], b = (1.5, 1.5), rho = 0.375.
  const double rc = 0.375 + kRidge;
  const double xc = (1.5 + rc) / (2.5 + rc + 2.0);
  // Binary at m0 = 0 (p = 1/2, h = 1/4), positive rows weighing 3:
  // A = diag(3/8, 1/8), b = (3/4, -1/4), rho = 0.15 * 0.25 + 1e-12.
  const double rb = 0.0375 + kRidge;
  const double xb = (0.75 + rb) / (0.375 + rb);
  const std::vector<Case> cases = {
      {"regression", "regression", 1.0, {}, {1, 0, 0, 1}, {2.0, 0.5}, {0.5, 0.0}, {x0, x1}},
      {"half strength", "regression", 0.5, {}, {1, 0, 0, 1}, {2.0, 0.5}, {0.5, 0.0},
       {0.5 * (x0 - 1) + 1, 0.5 * (x1 - 1) + 1}},
      {"strength above 1 counts as 1", "regression", 7.0, {}, {1, 0, 0, 1}, {2.0, 0.5}, {0.5, 0.0},
       {x0, x1}},
      {"clamped to [0, 2.5]", "regression", 1.0, {}, {1, 0, 0, 1}, {10.0, -10.0}, {0.0, 0.0},
       {2.5, 0.0}},
      {"coupled trees", "regression", 1.0, {}, {1, 2, 2, 1}, {1.0, 1.0}, {0.0, 0.0}, {xc, xc}},
      {"binary with class weights", "binary", 1.0, {1.0, 3.0}, {1, 0, 0, 1}, {1.0, 0.0}, {0.0, 0.0},
       {xb, 0.0}},
  };
  for (const Case& c : cases) {
    VelloxModel m = model(c.task, c.strength);
    m.class_weights = c.class_weights;
    const std::optional<std::vector<double>> v = sibling_block_weights(m, c.columns, 2, c.y, c.m0);
    ASSERT_TRUE(v.has_value()) << c.name;
    ASSERT_EQ(v->size(), 2u) << c.name;
    EXPECT_NEAR((*v)[0], c.want[0], 1e-12) << c.name;
    EXPECT_NEAR((*v)[1], c.want[1], 1e-12) << c.name;
  }
}

TEST(SiblingBlock, NothingChangesWhenTheWeightsStayAtOneOrTheSolveFails) {
  VelloxModel m = model("regression", 1.0);
  // b_j = A_jj: the ridge keeps x = 1 exactly.
  EXPECT_FALSE(sibling_block_weights(m, std::vector<double>{1, 0, 0, 1}, 2,
                                     std::vector<double>{1.0, 1.0}, std::vector<double>{0.0, 0.0}));
  // Trees without output: no ridge (trace 0) and a zero pivot.
  EXPECT_FALSE(sibling_block_weights(m, std::vector<double>(4, 0.0), 2,
                                     std::vector<double>{1.0, 2.0}, std::vector<double>{0.0, 0.0}));
  // Two identical trees: the ridge keeps the system solvable, both get one weight.
  const auto same = sibling_block_weights(m, std::vector<double>{1, 1, 1, 1}, 2,
                                          std::vector<double>{3.0, 3.0}, std::vector<double>{0.0, 0.0});
  ASSERT_TRUE(same);
  EXPECT_DOUBLE_EQ((*same)[0], (*same)[1]);
}

TEST(SiblingBlock, AppliesToMultiTreeRoundsOfSquaredAndLogLoss) {
  struct Case {
    const char* task;
    double huber, dart, strength;
    uint64_t trees;
    bool applies;
  };
  const Case cases[] = {
      {"regression", 0.0, 0.0, 0.5, 2, true},   {"binary", 0.0, 0.0, 0.5, 3, true},
      {"regression", 1.0, 0.0, 0.5, 2, false},  {"poisson", 0.0, 0.0, 0.5, 2, false},
      {"regression", 0.0, 0.2, 0.5, 2, false},  {"regression", 0.0, 0.0, 0.5, 1, false},
      {"regression", 0.0, 0.0, 0.0, 2, false},
  };
  for (const Case& c : cases) {
    VelloxModel m = model(c.task, c.strength);
    m.huber_delta = c.huber;
    m.dart_rate = c.dart;
    EXPECT_EQ(sibling_block_applies(m, c.trees), c.applies) << c.task << " " << c.huber << " " << c.dart;
  }
  EXPECT_EQ(in_bag_mask(std::vector<uint32_t>{0, 3, 64, 64, 200}, 70),
            (std::vector<uint64_t>{0b1001, 1}));
}

}  // namespace
}  // namespace vellox
