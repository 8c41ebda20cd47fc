/*
 * Tests pcf_posterior_apply and pcf_posterior_oof_apply, which count labels per key over fit rows
 * and return one row per query key. Each row holds n_classes posteriors (count plus alpha times
 * prior, over N plus alpha), then ln(N + 1), a weight that is 1 at alpha 0 and N / (N + alpha) in
 * the smoothed cases, and the prior's entropy minus the posterior's. A key never fitted gets the
 * prior followed by three zeros. The out-of-fold variant gives each fit row its key's posterior
 * refitted without that row's fold, and gives rows with a negative fold all zeros. Further tests
 * pin the order of argument errors and their messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "pcf/pcf_posterior.h"
#include "util/errors.h"

namespace vellox {
namespace {

using Rows = std::vector<std::vector<double>>;
using I64 = std::vector<int64_t>;

// The shape is asserted first so that a wrong row or column count stops the check before any
// out-of-range read. Values are then compared exactly, not within a tolerance.
void expect_rows(const FeatureMatrix& m, const Rows& want) {
  ASSERT_EQ(m.rows, want.size());
  ASSERT_EQ(m.values.size(), m.rows * m.cols);
  for (size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(m.cols, want[r].size());
    for (size_t c = 0; c < m.cols; ++c) EXPECT_EQ(m.values[r * m.cols + c], want[r][c]) << "row " << r << " col " << c;
  }
}

// Expected values below were computed independently from the feature
// definitions with the same libm `log`.
const std::vector<double> kPrior3 = {0.2, 0.3, 0.5};

TEST(PcfPosterior, WorkedExampleWithoutSmoothing) {
  // alpha 0, one key seen four times with labels 0, 0, 1, 1:
  // p = (0.5, 0.5), ln 5, weight 1, H(prior) - ln 2.
  const std::vector<double> prior = {0.2, 0.8};
  // With alpha 0 the posteriors are the raw label frequencies, here 2/4 for each class.
  const auto m = pcf_posterior_apply(I64{7, 7, 7, 7}, I64{0, 0, 1, 1}, I64{7}, 2, 0.0, prior);
  expect_rows(m, {{0.5, 0.5, 1.6094379124341003, 1.0, -0.19274475702175742}});
  // The third column is bit-identical to std::log(N + 1) with N = 4.
  EXPECT_EQ(m.values[2], std::log(5.0));
}

// Key 10 has labels 0, 2, 2, so N = 3. With alpha 1.5, p0 = (1 + 1.5 * 0.2) / 4.5 = 0.2889, the
// weight is 3 / 4.5 = 0.667 and ln 4 = 1.386. Repeating query key 10 gives the same row twice.
TEST(PcfPosterior, SmoothedRowsAndUnseenKeys) {
  const auto m = pcf_posterior_apply(I64{10, 10, 20, 10, 30, 20}, I64{0, 2, 1, 2, 0, 0}, I64{10, 20, 30, 99, 10},
                                     3, 1.5, kPrior3);
  expect_rows(m, {
                     {0.2888888888888889, 0.09999999999999999, 0.6111111111111112, 1.3862943611198906,
                      0.6666666666666666, 0.13971952564953538},
                     {0.37142857142857144, 0.41428571428571426, 0.21428571428571427, 1.0986122886681098,
                      0.5714285714285714, -0.033373055489079206},
                     {0.52, 0.18, 0.3, 0.6931471805599453, 0.4, 0.019755692658780744},
                     {0.2, 0.3, 0.5, 0.0, 0.0, 0.0},  // never seen: the prior, 0, 0, 0
                     {0.2888888888888889, 0.09999999999999999, 0.6111111111111112, 1.3862943611198906,
                      0.6666666666666666, 0.13971952564953538},
                 });
}

TEST(PcfPosterior, EmptyInputsGiveEmptyMatrices) {
  // With zero rows, the column count is still n_classes + 3 = 6.
  const auto m = pcf_posterior_apply(I64{}, I64{}, I64{}, 3, 1.0, kPrior3);
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(m.cols, 6u);
  EXPECT_TRUE(m.values.empty());
  // Nothing fitted: every key gets the prior.
  expect_rows(pcf_posterior_apply(I64{}, I64{}, I64{4}, 3, 1.0, kPrior3), {{0.2, 0.3, 0.5, 0.0, 0.0, 0.0}});
}

TEST(PcfPosterior, AlphaIsNotValidated) {
  // alpha + N == 0: the posteriors follow IEEE division and the weight column is 0.
  const std::vector<double> prior = {0.2, 0.8};
  // N = 4 and alpha = -4 make the denominator 0, so p0 = (2 - 0.8) / 0 = +inf and p1 = (2 - 3.2) /
  // 0 = -inf, while the ln column still uses N alone.
  const auto m = pcf_posterior_apply(I64{1, 1, 1, 1}, I64{0, 0, 1, 1}, I64{1}, 2, -4.0, prior);
  EXPECT_EQ(m.values[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(m.values[1], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(m.values[2], std::log(5.0));
  EXPECT_EQ(m.values[3], 0.0);
  // A NaN alpha makes the seen key's posteriors NaN, its weight 0.
  const auto n = pcf_posterior_apply(I64{1}, I64{0}, I64{1}, 2, std::nan(""), prior);
  EXPECT_TRUE(std::isnan(n.values[0]));
  EXPECT_EQ(n.values[3], 0.0);
}

TEST(PcfPosteriorOof, OutOfFoldRows) {
  // key 10: folds 0, 1, 0; key 20: all in fold 1; key 30: one row without a
  // fold and one in fold 2; key 40: a single row in fold 5.
  const I64 keys = {10, 10, 20, 10, 30, 30, 20, 40};
  const I64 labels = {0, 1, 2, 1, 0, 2, 0, 1};
  const I64 folds = {0, 1, 1, 0, -1, 2, 1, 5};
  // Trace for row 0 (key 10, fold 0): dropping fold 0 leaves only row 1, with label 1, so N = 1,
  // p0 = 0.3 / 2.5 = 0.12 and p1 = (1 + 0.45) / 2.5 = 0.58. Key 40's only row is its own fold, so
  // it gets the prior.
  const auto r = pcf_posterior_oof_apply(keys, labels, folds, I64{30, 40, 11}, 3, 1.5, kPrior3);
  const std::vector<double> prior_row = {0.2, 0.3, 0.5, 0.0, 0.0, 0.0};
  expect_rows(r.oof, {
                         {0.12000000000000002, 0.58, 0.3, 0.6931471805599453, 0.4, 0.09808778666661211},
                         {0.37142857142857144, 0.41428571428571426, 0.21428571428571427, 1.0986122886681098,
                          0.5714285714285714, -0.033373055489079206},
                         prior_row,  // every row of key 20 lies in fold 1
                         {0.12000000000000002, 0.58, 0.3, 0.6931471805599453, 0.4, 0.09808778666661211},
                         {0.0, 0.0, 0.0, 0.0, 0.0, 0.0},  // no fold
                         // counts only the fold-less row of key 30
                         {0.52, 0.18, 0.3, 0.6931471805599453, 0.4, 0.019755692658780744},
                         prior_row,
                         prior_row,
                     });
  // The applied rows use every fit row, fold-less ones included.
  expect_rows(r.apply, {
                           {0.37142857142857144, 0.12857142857142856, 0.5, 1.0986122886681098,
                            0.5714285714285714, 0.05148224825398584},
                           {0.12000000000000002, 0.58, 0.3, 0.6931471805599453, 0.4, 0.09808778666661211},
                           prior_row,
                       });
  // The apply half must match a plain apply over all fit rows bit for bit.
  EXPECT_EQ(r.apply.values, pcf_posterior_apply(keys, labels, I64{30, 40, 11}, 3, 1.5, kPrior3).values);
}

// Every out-of-fold row equals the posterior of its key fitted on the rows of
// all other folds (fold-less rows included), for many folds and keys.
TEST(PcfPosteriorOof, MatchesRefittingWithoutEachFold) {
  const size_t n = 600;
  const uint64_t k = 4;
  const std::vector<double> prior = {0.1, 0.2, 0.3, 0.4};
  I64 keys(n), labels(n), folds(n);
  uint64_t s = 12345;
  // A linear congruential step whose upper bits are reduced mod the range. It gives keys in [-20,
  // 20), labels in [0, 4) and folds in [-3, 57).
  auto next = [&s](uint64_t mod) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return (s >> 33) % mod;
  };
  for (size_t i = 0; i < n; ++i) {
    keys[i] = static_cast<int64_t>(next(40)) - 20;
    labels[i] = static_cast<int64_t>(next(k));
    folds[i] = static_cast<int64_t>(next(60)) - 3;  // 57 folds and some rows without one
  }
  const auto r = pcf_posterior_oof_apply(keys, labels, folds, I64{}, k, 0.7, prior);
  ASSERT_EQ(r.oof.rows, n);
  ASSERT_EQ(r.oof.cols, k + 3);
  for (size_t i = 0; i < n; ++i) {
    const double* got = r.oof.values.data() + i * r.oof.cols;
    // A row without a fold gets no out-of-fold estimate: all k + 3 columns are 0.
    if (folds[i] < 0) {
      for (size_t c = 0; c < k + 3; ++c) EXPECT_EQ(got[c], 0.0);
      continue;
    }
    I64 other_keys, other_labels;
    for (size_t j = 0; j < n; ++j) {
      // Only rows sharing this row's fold are dropped, so rows without a fold always stay in the
      // refit.
      if (folds[j] == folds[i]) continue;
      other_keys.push_back(keys[j]);
      other_labels.push_back(labels[j]);
    }
    const auto want = pcf_posterior_apply(other_keys, other_labels, I64{keys[i]}, k, 0.7, prior);
    // Exact equality requires the out-of-fold path to produce the very same doubles as a fresh fit
    // on the remaining rows.
    for (size_t c = 0; c < k + 3; ++c) EXPECT_EQ(got[c], want.values[c]) << "row " << i << " col " << c;
  }
}

// Only a thrown E is caught; another exception type propagates, so the sentinel string means
// nothing was thrown.
template <class E>
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error of the expected type>";
}

// This is the TypeError message expected for any Int64ArrayArg::non_contiguous() argument.
const std::string kNotContiguous = "The given array is not contiguous or is misaligned.";

TEST(PcfPosterior, ArgumentErrorsInOrder) {
  const auto bad = Int64ArrayArg::non_contiguous();
  const I64 two = {1, 2}, three = {1, 2, 3}, labels_ok = {0, 1, 0};
  const std::vector<double> prior2 = {0.5, 0.5}, none;
  // The call is wrapped in a thunk so error_of can run and catch it. Alpha is fixed at 1.0 because
  // alpha is never validated.
  auto apply = [](Int64ArrayArg kf, Int64ArrayArg yf, Int64ArrayArg ka, uint64_t n, std::span<const double> p) {
    return [=] { pcf_posterior_apply(kf, yf, ka, n, 1.0, p); };
  };
  // Each call also breaks every later rule, so the first failing check is pinned.
  EXPECT_EQ(error_of<ValueError>(apply(bad, bad, bad, 0, prior2)), "n_classes must be positive");
  EXPECT_EQ(error_of<ValueError>(apply(bad, bad, bad, 2, none)), "global_prior length must equal n_classes");
  EXPECT_EQ(error_of<ValueError>(apply(bad, bad, bad, 3, prior2)), "global_prior length must equal n_classes");
  EXPECT_EQ(error_of<TypeError>(apply(bad, two, bad, 2, prior2)), kNotContiguous);
  EXPECT_EQ(error_of<TypeError>(apply(three, bad, bad, 2, prior2)), kNotContiguous);
  EXPECT_EQ(error_of<ValueError>(apply(three, two, bad, 2, prior2)), "keys_fit and y_fit must have the same length");
  // Label 9 is out of range here, but the TypeError shows keys_apply contiguity is checked before
  // the labels.
  EXPECT_EQ(error_of<TypeError>(apply(three, I64{0, 9, 0}, bad, 2, prior2)), kNotContiguous);
  // Labels are scanned in row order and the first bad one is named: 2 before -1 in one case, -1
  // before 2 in the other.
  EXPECT_EQ(error_of<ValueError>(apply(three, I64{0, 2, -1}, two, 2, prior2)), "label 2 outside [0, 2)");
  EXPECT_EQ(error_of<ValueError>(apply(three, I64{0, -1, 2}, two, 2, prior2)), "label -1 outside [0, 2)");
  EXPECT_EQ(error_of<ValueError>(apply(three, I64{0, 0, std::numeric_limits<int64_t>::min()}, two, 2, prior2)),
            "label -9223372036854775808 outside [0, 2)");
  EXPECT_NO_THROW(apply(three, labels_ok, two, 2, prior2)());
}

// The checks run in this order: n_classes, prior length, contiguity of keys_fit, y_fit, fold_ids
// and keys_apply, then the lengths, then the labels.
TEST(PcfPosteriorOof, ArgumentErrorsInOrder) {
  const auto bad = Int64ArrayArg::non_contiguous();
  const I64 two = {1, 2}, three = {1, 2, 3}, labels_ok = {0, 1, 0}, folds_ok = {0, 1, -1};
  const std::vector<double> prior2 = {0.5, 0.5}, none;
  auto oof = [](Int64ArrayArg kf, Int64ArrayArg yf, Int64ArrayArg ff, Int64ArrayArg ka, uint64_t n,
                std::span<const double> p) { return [=] { pcf_posterior_oof_apply(kf, yf, ff, ka, n, 1.0, p); }; };
  const std::string kLengths = "keys_fit, y_fit, and fold_ids must have the same length";
  EXPECT_EQ(error_of<ValueError>(oof(bad, bad, bad, bad, 0, none)), "n_classes must be positive");
  EXPECT_EQ(error_of<ValueError>(oof(bad, bad, bad, bad, 1, prior2)), "global_prior length must equal n_classes");
  EXPECT_EQ(error_of<TypeError>(oof(bad, two, two, two, 2, prior2)), kNotContiguous);
  EXPECT_EQ(error_of<TypeError>(oof(three, bad, two, two, 2, prior2)), kNotContiguous);
  EXPECT_EQ(error_of<TypeError>(oof(three, two, bad, two, 2, prior2)), kNotContiguous);
  // Contiguity of keys_apply is checked before the lengths.
  EXPECT_EQ(error_of<TypeError>(oof(three, two, two, bad, 2, prior2)), kNotContiguous);
  // A short y_fit and a short fold_ids produce the same length message.
  EXPECT_EQ(error_of<ValueError>(oof(three, two, folds_ok, two, 2, prior2)), kLengths);
  EXPECT_EQ(error_of<ValueError>(oof(three, labels_ok, two, two, 2, prior2)), kLengths);
  // Labels are checked over all fit rows, whatever their fold.
  EXPECT_EQ(error_of<ValueError>(oof(three, I64{0, 1, 2}, folds_ok, two, 2, prior2)), "label 2 outside [0, 2)");
  // Every row is fold-less, yet the label -1 is still rejected.
  EXPECT_EQ(error_of<ValueError>(oof(three, I64{-1, 1, 0}, I64{-1, -1, -1}, two, 2, prior2)),
            "label -1 outside [0, 2)");
  EXPECT_NO_THROW(oof(three, labels_ok, folds_ok, two, 2, prior2)());
}

}  // namespace
}  // namespace vellox
