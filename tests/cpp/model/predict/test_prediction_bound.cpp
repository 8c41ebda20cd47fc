/*
 * Tests that predictions_proven_finite accepts a model only when a bound on output size stays
 * finite, and rejects parts it cannot bound. Each test builds a small model from stump_model and
 * two_level trees, changes one thing, and compares the verdict with the expected one. Base score,
 * init score, tree multipliers, node values and task (regression, poisson, multiclass) each play a
 * part. Further tests run real blended and soft walks to confirm the bound's premise, and check
 * that default fits of every task are proven.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "model/fit_fixture.h"
#include "model/predict/predict.h"
#include "model/predict/prediction_bound.h"
#include "model_fixtures.h"
#include "tree_fixtures.h"
#include "util/parallel.h"

namespace vellox {
namespace {

// Columns 0 and 1 are numeric; column 2 holds categorical codes.
constexpr size_t kCols = 3;

// Column 2 is categorical with codes 0 .. 3; rows may hold code 9, which no
// split knows, so categorical nodes blend their children.
VelloxModel stump_model(const std::string& task, std::vector<DecisionTree> trees) {
  std::mt19937_64 rng(7);
  std::vector<double> x = testing::random_rows(rng, 40, kCols, 0.0);
  // Column 2 takes codes 0 to 3 in turn, so the categorical bins are built from every known code.
  for (size_t r = 0; r < 40; ++r) x[r * kCols + 2] = static_cast<double>(r % 4);
  std::vector<std::vector<double>> edges = testing::even_edges(kCols, 8);
  edges[2] = {0.0, 1.0, 2.0, 3.0};
  VelloxModel m;
  m.task = task;
  // With a learning rate of 1 and no dart weights, each tree's multiplier is 1, so the magnitudes
  // in the cases below are the node values themselves.
  m.learning_rate = 1.0;
  m.binned = testing::make_bins(edges, {false, false, true}, x, 40);
  m.n_features = kCols;
  m.trees = std::move(trees);
  return m;
}

// A numeric split over a categorical one: the categorical node blends an
// unknown code by the children's counts.
DecisionTree two_level(double a, double b, double c) {
  TreeBuilder bld = tree_builder_with_capacity(5);
  add_node(bld);
  const auto [l, r] = apply_split_to_node(bld, 0, testing::numeric_split(0, 3), 0.0);
  // Column 2 gets a categorical split. A code such as 9 matches no category, so this node mixes rl
  // and rr instead of picking one.
  const auto [rl, rr] = apply_split_to_node(bld, r, testing::cat_split(2, {0b0101}), 0.0);
  bld.values[l] = a;
  bld.values[rl] = b;
  bld.values[rr] = c;
  // The counts weight the blend of an unknown code, 7 parts rl to 3 parts rr. Leaf l is reached
  // only through the numeric split.
  bld.node_count[l] = 10;
  bld.node_count[rl] = 7;
  bld.node_count[rr] = 3;
  return tree_from_builder(std::move(bld));
}

// change edits the baseline model; init_score, when set, takes the place of the model's start
// value; proven is the expected verdict.
struct BoundCase {
  const char* name;
  std::function<void(VelloxModel&)> change;
  std::optional<std::vector<double>> init_score;
  bool proven;
};

TEST(PredictionBound, ProvesOnlyWhatItCanBound) {
  // Giving node 1 of tree 0 an empty CatLookup, with every other node left without one, is enough
  // to lose the proof.
  const auto lookup = [](VelloxModel& m) {
    m.trees[0].cat_lookups.assign(m.trees[0].n_nodes(), std::nullopt);
    m.trees[0].cat_lookups[1] = CatLookup{};
  };
  const std::vector<BoundCase> cases = {
      {"plain ensemble", [](VelloxModel&) {}, std::nullopt, true},
      {"terms of the sums near the limit", [](VelloxModel& m) { m.trees[0].values[1] = 9e299; },
       std::nullopt, true},
      {"terms of the sums beyond the limit", [](VelloxModel& m) { m.trees[0].values[1] = 2e300; },
       std::nullopt, false},
      // Opposite signs do not cancel in the magnitude bound.
      {"two large terms of opposite sign",
       [](VelloxModel& m) {
         // The actual sum cancels to zero, but the bound adds magnitudes: 6e299 + 6e299 = 1.2e300,
         // larger than the 9e299 that passes above.
         m.trees[0].values[1] = 6e299;
         m.trees[1].values[1] = -6e299;
       },
       std::nullopt, false},
      {"a dart weight scales its tree", [](VelloxModel& m) { m.dart_tree_weights = {1.0, 1e300}; },
       std::nullopt, false},
      {"a weight beyond the list is 1", [](VelloxModel& m) { m.dart_tree_weights = {1.0}; },
       std::nullopt, true},
      {"a multiplier that overflows",
       [](VelloxModel& m) {
         // 1e200 * 1e200 overflows to infinity in the tree multiplier itself.
         m.learning_rate = 1e200;
         m.dart_tree_weights = {1e200, 1.0};
       },
       std::nullopt, false},
      {"a multiplier whose products overflow", [](VelloxModel& m) { m.learning_rate = 1e308; },
       std::nullopt, false},
      {"a non-finite node value", [](VelloxModel& m) { m.trees[1].values[0] = NAN; },
       std::nullopt, false},
      {"a large base score", [](VelloxModel& m) { m.base_score = 2e300; }, std::nullopt, false},
      {"the init score replaces the base score", [](VelloxModel& m) { m.base_score = 2e300; },
       std::vector<double>{1.0, -3.0}, true},
      {"a large init score", [](VelloxModel&) {}, std::vector<double>{1.0, -2e300}, false},
      {"a non-finite init score", [](VelloxModel&) {}, std::vector<double>{INFINITY}, false},
      {"a vertical prior", [](VelloxModel& m) { m.vertical_prior.effects = {{0.0, 1.0}}; },
       std::nullopt, false},
      {"the init score replaces the vertical prior",
       [](VelloxModel& m) { m.vertical_prior.effects = {{0.0, 1.0}}; }, std::vector<double>{0.5},
       true},
      {"category offsets", [](VelloxModel& m) { m.cat_offset_maps.resize(1); }, std::nullopt, false},
      {"a lookup table", lookup, std::nullopt, false},
      {"leaf terms", [](VelloxModel& m) { m.trees[1].ramp_slopes = {0.0, 0.0, 0.0}; }, std::nullopt,
       false},
  };
  // Each case starts again from a fresh baseline, so one case's change never leaks into the next.
  for (const BoundCase& c : cases) {
    VelloxModel m = stump_model("regression", {two_level(-1.0, 2.0, 0.5), two_level(1.0, -2.0, 3.0)});
    c.change(m);
    std::optional<std::span<const double>> init;
    // Without a case init score, the check falls back to the base score or the vertical prior.
    if (c.init_score) init = std::span<const double>(*c.init_score);
    EXPECT_EQ(predictions_proven_finite(m, init), c.proven) << c.name;
  }
}

// A "poisson" mean is capped, so finite margins are all the proof needs, also
// past log(DBL_MAX) ~ 709.78 where e^m overflows.
TEST(PredictionBound, PoissonMeansNeedOnlyFiniteMargins) {
  // top is the largest margin. The tree's largest node value is top - 1 and the base score adds 1.
  const std::vector<std::pair<double, bool>> cases = {
      {700.0, true},
      {710.0, true},
      {1e6, true},
      {2e300, false},  // beyond the magnitude limit
  };
  for (const auto& [top, proven] : cases) {
    // The other nodes reach down to -1e6 + 1 and -2, both finite, so only top decides the verdict.
    VelloxModel m = stump_model("poisson", {two_level(-1e6, top - 1.0, -3.0)});
    m.base_score = 1.0;
    EXPECT_EQ(predictions_proven_finite(m, std::nullopt), proven) << top;
  }
}

// Two classes, each with one two_level tree and its own base score, are checked against a single
// bound.
TEST(PredictionBound, MulticlassSharesOneBoundOverAllClasses) {
  const auto model = [] {
    VelloxModel m = stump_model("multiclass", {two_level(1.0, -1.0, 2.0), two_level(0.5, 0.5, -4.0)});
    m.n_classes = 2;
    m.class_base_scores = {0.1, -0.2};
    return m;
  };
  VelloxModel m = model();
  EXPECT_TRUE(predictions_proven_finite(m, std::nullopt));
  // 1e301 times node values up to 4 goes past the bound, though no single class base score is
  // large.
  m.multiclass_tree_lr_scale = 1e301;
  EXPECT_FALSE(predictions_proven_finite(m, std::nullopt));
  m = model();
  m.class_base_scores = {0.1, -5e300};
  EXPECT_FALSE(predictions_proven_finite(m, std::nullopt));
  // Averaged class probabilities are not margin sums.
  m = model();
  // Probability averaging needs more than one tree per class; those outputs are rejected outright.
  m.multiclass_trees_per_class = 2;
  m.prob_avg = true;
  EXPECT_FALSE(predictions_proven_finite(m, std::nullopt));
  m = model();
  // A model with zero classes is never proven.
  m.n_classes = 0;
  EXPECT_FALSE(predictions_proven_finite(m, std::nullopt));
}

// The bound's premise on the real walks: blended and softly routed outputs
// stay inside the node values' hull, so a model proven with its margins at
// 708 predicts no more than 708 on rows that blend.
TEST(PredictionBound, BlendedAndSoftWalksStayInsideTheNodeValues) {
  for (const double bandwidth : {0.0, 0.5, 5.0}) {
    // The first tree gives 708 on every path and the second gives at most 0, so every margin is at
    // most 708.
    VelloxModel m = stump_model("regression", {two_level(708.0, 708.0, 708.0),
                                               two_level(-1.0, 0.0, -0.5)});
    m.soft_predict_bandwidth = bandwidth;
    ASSERT_TRUE(predictions_proven_finite(m, std::nullopt));
    std::mt19937_64 rng(3);
    std::vector<double> x = testing::random_rows(rng, 64, kCols, 0.1);
    // The codes run 1 to 6 (3 and 6 where r % 3 == 0), so rows with codes 4, 5 and 6 hit no known
    // category and blend.
    for (size_t r = 0; r < 64; ++r) x[r * kCols + 2] = static_cast<double>(r % 6) + (r % 3 == 0 ? 3 : 0);
    WorkerPool pool(2);
    std::vector<double> p;
    pool.run([&] { p = run_predict(begin_predict(m, RowMatrix{x, 64, kCols}, std::nullopt)); });
    for (const double v : p) {
      ASSERT_TRUE(std::isfinite(v));
      // The small relative slack allows for rounding inside the blends.
      EXPECT_LE(v, 708.0 * (1.0 + 1e-12)) << bandwidth;
    }
  }
}

// Default fits of every task skip the guard's predict: their records are proven.
TEST(PredictionBound, ProvesDefaultFitsOfEveryTask) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const uint64_t n = 600;
  std::vector<double> x(n * kCols);
  for (double& v : x) v = u(rng);
  // Each task gets a target derived from the same f, fitted with default settings.
  for (const std::string task : {"regression", "binary", "poisson", "rank", "multiclass"}) {
    std::vector<double> y(n);
    for (uint64_t r = 0; r < n; ++r) {
      const double f = 2.0 * x[r * kCols] + x[r * kCols + 1] * x[r * kCols + 2];
      if (task == "regression") y[r] = f;
      if (task == "binary" || task == "rank") y[r] = f > 0.2 ? 1.0 : 0.0;
      // Poisson counts are floor(e^f), all non-negative.
      if (task == "poisson") y[r] = std::floor(std::exp(f));
      // Three classes, cut at f = -0.5 and f = 0.8.
      if (task == "multiclass") y[r] = f < -0.5 ? 0.0 : (f < 0.8 ? 1.0 : 2.0);
    }
    VelloxModel m = testing::default_model();
    m.task = task;
    run_fit(m, x, n, kCols, y, 40);
    // A fit with no trees would prove nothing, so this stops the test first.
    ASSERT_FALSE(m.trees.empty()) << task;
    EXPECT_TRUE(predictions_proven_finite(m, std::nullopt)) << task;
  }
}

}  // namespace
}  // namespace vellox
