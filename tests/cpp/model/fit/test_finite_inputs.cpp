/*
 * Tests the checks that refuse non-finite training inputs. It covers labels and scores, float
 * options as normalise_parameters leaves them, and the order in which one fit runs these checks.
 * error_text captures the message a call raises, and gives an empty string when the call passes.
 * Each message names the offending input and the first bad index. An option that normalisation
 * clamps to a bound trains, while one it leaves non-finite is refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/fit/finite_inputs.h"
#include "model/params.h"
#include "model_fixtures.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::error_text;

// -1e308 is finite and passes, and so does an empty vector. Labels report a "row" and scores
// report a "position". The NaN at index 2 is reported rather than the later inf.
TEST(FiniteInputs, LabelsAndScoresNameTheFirstBadPosition) {
  const std::vector<double> good = {0.0, -1e308, 5.0};
  EXPECT_EQ(error_text([&] { check_finite_labels(good, "y"); }), "");
  EXPECT_EQ(error_text([&] { check_finite_labels({}, "y"); }), "");
  const std::vector<double> bad = {1.0, 2.0, kNaN, kInf};
  EXPECT_EQ(error_text([&] { check_finite_labels(bad, "eval_y"); }), "eval_y holds a non-finite value at row 2");
  EXPECT_EQ(error_text([&] { check_finite_scores(bad, "init_score"); }),
            "init_score holds a non-finite value at position 2");
  // A negative infinity in the last slot is caught too.
  const std::vector<double> last = {1.0, -kInf};
  EXPECT_EQ(error_text([&] { check_finite_scores(last, "eval_init_score"); }),
            "eval_init_score holds a non-finite value at position 1");
}

// Options as the constructor stores them: normalisation can turn NaN into a
// bound (those train), or keep it (those are refused).
TEST(FiniteInputs, FloatOptionsAsStored) {
  // set changes one or more options before normalisation. An empty refusal means the model must
  // pass.
  struct Case {
    const char* name;
    void (*set)(VelloxModel&);
    const char* refusal;  // empty: trains
  };
  // Cases cover options kept non-finite, values clamped back to a bound, base_score (which the fit
  // computes anyway), and list options, where the first bad index is named.
  const Case cases[] = {
      {"defaults", [](VelloxModel&) {}, ""},
      {"infinite lambda", [](VelloxModel& m) { m.lambda_reg = kInf; }, "lambda_reg must be finite to train (got inf)"},
      {"negative infinity", [](VelloxModel& m) { m.learning_rate = -kInf; },
       "learning_rate must be finite to train (got -inf)"},
      {"NaN kept by a clamp", [](VelloxModel& m) { m.dart_rate = kNaN; }, "dart_rate must be finite to train (got nan)"},
      {"NaN clamped to its bound", [](VelloxModel& m) { m.thermal = kNaN; }, ""},
      {"infinity clamped to its bound", [](VelloxModel& m) { m.jensen_train_temp = kInf; }, ""},
      {"the starting score the fit computes", [](VelloxModel& m) { m.base_score = kNaN; }, ""},
      {"list entry", [](VelloxModel& m) { m.class_weights = {1.0, kNaN, kInf}; },
       "class_weights[1] must be finite to train (got nan)"},
      {"first list entry", [](VelloxModel& m) { m.feature_gain_prior = {kInf}; },
       "feature_gain_prior[0] must be finite to train (got inf)"},
      {"first option in table order", [](VelloxModel& m) {
         m.refine_alpha = kNaN;
         m.lambda_reg = -kInf;
       },
       "lambda_reg must be finite to train (got -inf)"},
  };
  for (const Case& c : cases) {
    VelloxModel m;
    c.set(m);
    // Normalising before the check makes the test see each option as stored.
    normalise_parameters(m);
    EXPECT_EQ(error_text([&] { check_finite_options(m); }), c.refusal) << c.name;
  }
}

// The argument order is labels, eval labels, init scores, eval init scores. Each call makes the
// earlier inputs good, so that the next check is the one that fails.
TEST(FiniteInputs, OneFitChecksLabelsThenScoresThenOptions) {
  VelloxModel m;
  // The model is not normalised, so a NaN lambda_reg stays and fails last.
  m.lambda_reg = kNaN;
  // y has its NaN at row 1, and scores has its infinity at position 0.
  const std::vector<double> y = {1.0, kNaN}, ok = {1.0, 2.0}, scores = {kInf, 0.0};
  EXPECT_EQ(error_text([&] { check_finite_fit_inputs(m, y, ok, scores, std::nullopt); }),
            "y holds a non-finite value at row 1");
  EXPECT_EQ(error_text([&] { check_finite_fit_inputs(m, ok, y, scores, std::nullopt); }),
            "eval_y holds a non-finite value at row 1");
  EXPECT_EQ(error_text([&] { check_finite_fit_inputs(m, ok, ok, scores, std::nullopt); }),
            "init_score holds a non-finite value at position 0");
  EXPECT_EQ(error_text([&] { check_finite_fit_inputs(m, ok, std::nullopt, ok, scores); }),
            "eval_init_score holds a non-finite value at position 0");
  EXPECT_EQ(error_text([&] { check_finite_fit_inputs(m, ok, std::nullopt, std::nullopt, std::nullopt); }),
            "lambda_reg must be finite to train (got nan)");
}

}  // namespace
}  // namespace vellox
