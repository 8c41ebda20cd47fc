#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tree/walk/synth/ltso_columns.h"
#include "tree/walk/synth_test_env.h"
#include "util/env_text.h"

namespace vellox {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

std::vector<double> iota(size_t n, double start = 0.0) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i);
  return v;
}

TEST(SynthColumns, WinsorizeClipsToTheSecondExtremesOfAThousandAndOneValues) {
  EXPECT_EQ(winsorize_column(std::vector<double>{NaN, 5.0}), (std::vector<double>{0.0, 5.0}));
  EXPECT_EQ(winsorize_column(std::vector<double>{Inf, -Inf}), (std::vector<double>{0.0, 0.0}));
  std::vector<double> v = iota(1001);
  v.push_back(NaN);
  const std::vector<double> w = winsorize_column(v);
  EXPECT_EQ(w[0], 1.0);       // floor(1000 * 0.001) = 1
  EXPECT_EQ(w[1000], 999.0);  // floor(1000 * 0.999) = 999
  EXPECT_EQ(w[500], 500.0);
  EXPECT_EQ(w[1001], 0.0);
}

TEST(SynthColumns, SplitThresholdNeedsThirtyTwoPairsAndSixteenASide) {
  // y steps up after x = 19: the best split is the step, at the midpoint.
  std::vector<double> x = iota(40), y(40);
  for (size_t r = 0; r < 40; ++r) y[r] = r < 20 ? -1.0 : 1.0;
  EXPECT_EQ(score_candidate_column(x, y), std::optional<double>(19.5));
  // A step too close to the end still splits only where each side has 16.
  for (size_t r = 0; r < 40; ++r) y[r] = r < 5 ? -1.0 : 0.0;
  EXPECT_EQ(score_candidate_column(x, y), std::optional<double>(15.5));
  // 31 jointly finite pairs: none; a NaN row does not count.
  std::vector<double> x31 = iota(32), y31(32, 0.0);
  y31[0] = 1.0;
  x31[5] = NaN;
  EXPECT_FALSE(score_candidate_column(x31, y31));
  x31[5] = 5.0;
  EXPECT_TRUE(score_candidate_column(x31, y31));
  EXPECT_FALSE(score_candidate_column(std::vector<double>(64, 3.0), iota(64)));  // all x equal
  EXPECT_FALSE(score_candidate_column(iota(64), std::vector<double>(64, 0.0)));  // value 0 never wins
}

TEST(SynthColumns, CorrelationOverJointlyFiniteRows) {
  const std::vector<double> x{1.0, 2.0, 3.0, NaN, 4.0};
  const std::vector<double> y{2.0, 4.0, 6.0, 1.0, 8.0, 100.0};
  EXPECT_DOUBLE_EQ(finite_correlation(x, y), 1.0);
  EXPECT_DOUBLE_EQ(finite_correlation(x, std::vector<double>{-1.0, -2.0, -3.0, 0.0, -4.0}), -1.0);
  EXPECT_EQ(finite_correlation(std::vector<double>{1.0}, std::vector<double>{1.0}), 0.0);
  // A constant column: both variances are floored, the covariance is 0.
  EXPECT_EQ(finite_correlation(std::vector<double>(5, 1.0), x), 0.0);
}

TEST(SynthColumns, StumpMinimumSideFollowsTheRowCount) {
  // 39 pairs: minimum side 8, so 16 pairs are needed and a split at 8 is allowed.
  std::vector<double> x = iota(39), y(39, 0.0);
  for (size_t r = 0; r < 8; ++r) y[r] = 1.0;
  const std::vector<double> ex{0.0, 30.0, NaN}, ey{1.0, 0.0, 2.0};
  const auto p = score_feature_pair(x, y, ex, ey);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->train_score, 1.0);  // a perfect split
  // Held-out: 1 -> left mean 1, 0 -> right mean 0, missing x -> 0: A = 5, B = 4.
  EXPECT_DOUBLE_EQ(p->eval_gain, 1.0 / 5.0);
  EXPECT_FALSE(score_feature_pair(iota(15), y, ex, ey));  // below 2 * 8 pairs
  // 2,000 pairs: minimum side 64; a step at 40 cannot be cut there.
  std::vector<double> x2 = iota(2000), y2(2000, 0.0);
  for (size_t r = 0; r < 40; ++r) y2[r] = 1.0;
  const auto p2 = score_feature_pair(x2, y2, std::vector<double>{0.0, 1000.0},
                                     std::vector<double>{1.0, 0.0});
  ASSERT_TRUE(p2);
  const double left = 40.0 / 64.0;  // the best allowed split keeps 64 rows on the left
  EXPECT_DOUBLE_EQ(p2->eval_gain, 1.0 - (1.0 - left) * (1.0 - left));
  // Constant target, or a single held-out row: no value.
  EXPECT_FALSE(score_feature_pair(x, std::vector<double>(39, 2.0), ex, ey));
  EXPECT_FALSE(score_feature_pair(x, y, std::vector<double>{0.0}, std::vector<double>{1.0}));
}

// Literal reference of the stump's training half: a library stable sort and
// the scan in sorted order.
std::optional<Stump> reference_stump(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<std::pair<double, double>> p;
  for (size_t r = 0; r < x.size(); ++r) {
    if (std::isfinite(x[r]) && std::isfinite(y[r])) p.emplace_back(x[r], y[r]);
  }
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t n = p.size(), side = std::min<size_t>(std::max<size_t>(n / 20, 8), 64);
  double s = 0, q = 0;
  for (const auto& e : p) s += e.second, q += e.second * e.second;
  const double r = q - s * s / static_cast<double>(n);
  double best = 0, sl = 0, ql = 0;
  std::optional<Stump> out;
  for (size_t k = 1; k < n; ++k) {
    sl += p[k - 1].second;
    ql += p[k - 1].second * p[k - 1].second;
    if (k < side || n - k < side || p[k - 1].first == p[k].first) continue;
    const double g = r + (sl * sl / k - ql) + (ql - q + (s - sl) * (s - sl) / (n - k));
    if (g > best) {
      best = g;
      out = Stump{(p[k - 1].first + p[k].first) / 2, sl / k, (s - sl) / (n - k), best / r};
    }
  }
  return out;
}

TEST(SynthColumns, LongInputsSortLikeAStableComparisonSort) {
  // 5,000 rows with heavy ties, negative values, both zeros and NaN: the
  // summation order inside each tie, hence every bit, must match.
  std::vector<double> x(5000), y(5000);
  uint64_t s = 99;
  for (size_t r = 0; r < x.size(); ++r) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    const int64_t v = static_cast<int64_t>(s >> 40) % 41 - 20;
    x[r] = v == 0 ? ((s >> 20) & 1 ? -0.0 : 0.0) : static_cast<double>(v) * 0.37;
    if (r % 97 == 0) x[r] = NaN;
    y[r] = static_cast<double>((s >> 8) & 0xFFFF) / 65537.0 * 1.1 + (v > 3 ? 0.5 : 0.0);
  }
  const auto want = reference_stump(x, y);
  const auto got = fit_stump(x, y);
  ASSERT_TRUE(want && got);
  EXPECT_EQ(got->threshold, want->threshold);
  EXPECT_EQ(got->left_mean, want->left_mean);
  EXPECT_EQ(got->right_mean, want->right_mean);
  EXPECT_EQ(got->train_score, want->train_score);
}

TEST(SynthColumns, SpreadAndMedianOfFiniteValues) {
  EXPECT_EQ(finite_spread(std::vector<double>{NaN, 7.0}).variance, 0.0);
  EXPECT_EQ(finite_spread(std::vector<double>{1.0, 3.0, Inf}).variance, 1.0);
  EXPECT_EQ(finite_median(std::vector<double>{3.0, NaN, 1.0, 2.0}), std::optional<double>(2.0));
  EXPECT_EQ(finite_median(std::vector<double>{4.0, 1.0}), std::optional<double>(2.5));
  EXPECT_FALSE(finite_median(std::vector<double>{4.0, NaN}));
}

TEST(SynthColumns, UnsignedTextRule) {
  const struct {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"8", 8},   {"+8", 8},          {"0", 0},        {"8x", std::nullopt},
      {"-8", std::nullopt},  {"", std::nullopt},     {"+", std::nullopt},
      {"-", std::nullopt},   {"5 ", std::nullopt},   {" 5", std::nullopt},
      {"18446744073709551615", UINT64_MAX},          {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_unsigned(c.text), c.want) << '"' << c.text << '"';
}

TEST(SynthColumns, EnvironmentSwitchesAndNumbers) {
  const char* kName = "VELLOX_TEST_SYNTH_SWITCH";
  const struct {
    const char* value;  // nullptr: unset
    bool on_default_off;
    bool exactly_one;
  } cases[] = {
      {nullptr, false, false}, {"", true, false},     {"1", true, true},    {"0", false, false},
      {"off", false, false},   {"OfF", false, false}, {"FALSE", false, false},
      {"true", true, false},   {"yes", true, false},  {"\xff", false, false},  // not UTF-8: unset
  };
  for (const auto& c : cases) {
    ScopedEnv env(kName, c.value);
    const std::string label = c.value ? c.value : "(unset)";
    EXPECT_EQ(env_switch(kName, false), c.on_default_off) << label;
    EXPECT_EQ(env_exactly_one(kName), c.exactly_one) << label;
  }
  {
    ScopedEnv env(kName, "\xff");
    EXPECT_TRUE(env_switch(kName, true));
    EXPECT_EQ(env_unsigned(kName, 7), 7u);
  }
  const struct {
    const char* value;
    double want;
  } numbers[] = {{"3", 3.0}, {"0.5", 0.5}, {"1e1", 10.0}, {"inf", Inf}, {"x", 2.5}, {"", 2.5},
                 {" 3", 2.5}, {"0x10", 2.5}, {"3 ", 2.5}};
  for (const auto& c : numbers) {
    ScopedEnv env(kName, c.value);
    EXPECT_EQ(env_f64(kName, 2.5), c.want) << '"' << c.value << '"';
  }
  ScopedEnv nan_env(kName, "nan");
  EXPECT_TRUE(std::isnan(env_f64(kName, 2.5)));
}

}  // namespace
}  // namespace vellox
