#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "io/fit_guard.h"
#include "model/predict/prediction_bound.h"
#include "tree_fixtures.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr uint64_t kRows = 50;
constexpr uint64_t kCols = 2;

struct Trained {
  VelloxModel model;
  std::vector<double> x;
};

// Two stumps on column 0 at lr 1: rows left of the split get a + c, the
// others b + d, from a start of 1.
Trained stumps(const std::string& task, double a, double b, double c, double d) {
  std::mt19937_64 rng(5);
  Trained t;
  t.x = testing::random_rows(rng, kRows, kCols, 0.0);
  t.model.task = task;
  t.model.learning_rate = 1.0;
  t.model.base_score = 1.0;
  t.model.binned = testing::make_bins(testing::even_edges(kCols, 8), {}, t.x, kRows);
  t.model.n_features = kCols;
  t.model.trees = {testing::stump(testing::numeric_split(0, 3), a, b),
                   testing::stump(testing::numeric_split(0, 3), c, d)};
  return t;
}

// The guard's refusal text, or "" when it accepts.
std::string guard(const Trained& t, OptionalValues init_score = std::nullopt) {
  WorkerPool pool(2);
  try {
    pool.run([&] { guard_trained_record(t.model, t.x, kRows, kCols, init_score); });
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

constexpr const char* kNonFinite = "training produced non-finite predictions on the training rows";

// Records the bound cannot prove go to predict, which alone refuses; records
// it proves are accepted without one.
TEST(FitGuard, RefusesExactlyWhatPredictRefuses) {
  struct Case {
    const char* name;
    Trained t;
    bool proven;
    const char* refusal;
  };
  const Case cases[] = {
      {"small leaves", stumps("regression", -1.0, 2.0, 0.5, -3.0), true, ""},
      {"large leaves that cancel", stumps("regression", 1e308, -1e308, -1e308, 1e308), false, ""},
      {"large leaves that add up", stumps("regression", 1e308, 0.0, 1e308, 0.0), false, kNonFinite},
      // A "poisson" mean is capped at 1e15, so e^m overflowing is no fault;
      // an infinite margin is, though predict returns the cap for it.
      {"poisson margins past the exp limit", stumps("poisson", 700.0, -5.0, 9.0, 0.0), true, ""},
      {"poisson margins that overflow", stumps("poisson", 1e308, 0.0, 1e308, 0.0), false,
       kNonFinite},
      {"poisson margins far below", stumps("poisson", -1e6, 5.0, -1e5, 2.0), true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(predictions_proven_finite(c.t.model, std::nullopt), c.proven) << c.name;
    EXPECT_EQ(guard(c.t), c.refusal) << c.name;
  }
}

TEST(FitGuard, PredictsFromTheFitsInitScore) {
  const Trained t = stumps("regression", 1e308, 0.0, 0.0, 0.0);
  std::vector<double> init(kRows, 0.0);
  EXPECT_EQ(guard(t, init), "");
  EXPECT_EQ(guard(t), "");
  init.assign(kRows, 1e308);
  EXPECT_EQ(guard(t, init), kNonFinite);
}

TEST(FitGuard, RefusesARecordThatWouldNotSave) {
  Trained t = stumps("regression", 1.0, 2.0, 3.0, 4.0);
  t.model.trees[1].values[2] = NAN;
  EXPECT_EQ(guard(t), "training produced a non-finite value in `values`");
}

}  // namespace
}  // namespace vellox
