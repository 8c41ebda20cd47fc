#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tree/walk/synth/ltso_columns.h"
#include "tree/walk/synth/ltso_stages.h"
#include "tree/walk/synth_test_env.h"
#include "tree/walk/virtual_features.h"
#include "util/stderr_text.h"
#include "util/stable_sort.h"

namespace vellox {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Deterministic values in [0, 1).
std::vector<double> uniform(size_t n, uint64_t seed) {
  std::vector<double> v(n);
  uint64_t s = seed * 2862933555777941757ULL + 3037000493ULL;
  for (double& x : v) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    x = static_cast<double>(s >> 11) / 9007199254740992.0;
  }
  return v;
}

template <class Kind>
const Kind& as(const SearchCandidate& c) {
  return std::get<Kind>(c.def);
}

// Two numeric columns over 40 rows, x1 = x0 / 2, and a step target: both
// split at the step (19.5 and 9.75); x0 has the larger variance.
struct TwoFeatures {
  std::vector<std::vector<double>> cols{std::vector<double>(40), std::vector<double>(40)};
  std::vector<double> y = std::vector<double>(40);
  std::vector<std::vector<double>> eval_cols{{30.0, NaN, 4.0}, {2.0, 1.0, 0.0}};
  std::vector<double> eval_y{1.0, -1.0, -1.0};
  LtsoHoldout holdout{eval_cols, eval_y};
  TwoFeatures() {
    for (size_t r = 0; r < 40; ++r) {
      cols[0][r] = static_cast<double>(r);
      cols[1][r] = static_cast<double>(r) / 2.0;
      y[r] = r < 20 ? -1.0 : 1.0;
    }
  }
  SearchData data() const { return SearchData{cols, y, &holdout}; }
};

TEST(SynthSearch, HandCheckedCandidateListForTwoFeatures) {
  const TwoFeatures d;
  LtsoSwitches sw;
  sw.walsh = false;
  const std::vector<uint64_t> numeric{1, 0};  // ranking, not list order, decides
  const auto c = ltso_candidates(d.data(), numeric, {}, LtsoSettings{}, sw);
  ASSERT_EQ(c.size(), 10u);
  const double eps = 0.001 * std::sqrt(133.25 / 4.0);  // spread of 0, 0.5, ..., 19.5
  EXPECT_EQ(as<vdef::HingePos>(c[0]).i, 0u);
  EXPECT_EQ(as<vdef::HingePos>(c[0]).threshold, 19.5);
  EXPECT_EQ(as<vdef::HingeNeg>(c[1]).threshold, 19.5);
  EXPECT_EQ(as<vdef::Ratio>(c[2]).i, 0u);
  EXPECT_EQ(as<vdef::Ratio>(c[2]).j, 1u);
  EXPECT_DOUBLE_EQ(as<vdef::Ratio>(c[2]).eps_floor, eps);
  EXPECT_EQ(as<vdef::Diff>(c[3]).i, 0u);
  EXPECT_EQ(as<vdef::HingePos>(c[4]).i, 1u);
  EXPECT_EQ(as<vdef::HingePos>(c[4]).threshold, 9.75);
  EXPECT_EQ(as<vdef::HingeNeg>(c[5]).i, 1u);
  const vdef::GatedAbove& g0 = as<vdef::GatedAbove>(c[6]);
  EXPECT_EQ(std::tie(g0.gate_i, g0.value_j, g0.threshold), std::make_tuple(0u, 1u, 19.5));
  EXPECT_EQ(as<vdef::GatedBelow>(c[7]).gate_i, 0u);
  const vdef::GatedAbove& g1 = as<vdef::GatedAbove>(c[8]);
  EXPECT_EQ(std::tie(g1.gate_i, g1.value_j, g1.threshold), std::make_tuple(1u, 0u, 9.75));
  EXPECT_EQ(as<vdef::GatedBelow>(c[9]).value_j, 0u);

  // Hinge columns are winsorised: the largest of 40 values is clipped to the
  // second largest (rank floor(39 * 0.999) = 38).
  EXPECT_EQ(c[0].train[39], 18.5);
  EXPECT_EQ(c[0].train[10], 0.0);
  EXPECT_EQ(c[3].train[39], 19.5);  // differences are not clipped
  // Held-out columns: the definition over the held-out columns, a missing
  // operand as NaN, clipped like the training column where the kind says so.
  ASSERT_TRUE(c[3].eval);
  EXPECT_EQ((*c[3].eval)[0], 28.0);
  EXPECT_TRUE(std::isnan((*c[3].eval)[1]));
  // Hinge values 10.5, NaN, 0: two finite values clip to the lower one.
  ASSERT_TRUE(c[0].eval);
  EXPECT_EQ(*c[0].eval, (std::vector<double>{0.0, 0.0, 0.0}));
  // Only i ranked above j: never (1, 0) for ratios and differences.
  for (const SearchCandidate& k : c) {
    if (const auto* r = std::get_if<vdef::Ratio>(&k.def)) {
      EXPECT_EQ(r->i, 0u);
    }
  }
}

TEST(SynthSearch, VarianceRankingIsStableAndPutsConstantsLast) {
  const std::vector<std::vector<double>> cols{
      {1.0, NaN, NaN}, {0.0, 2.0, 4.0}, {5.0, 5.0, 5.0}, {2.0, 4.0, 0.0}, {0.0, 1.0, 2.0}};
  EXPECT_EQ(variance_top_list(cols, std::vector<uint64_t>{0, 1, 2, 3, 4}, 16),
            (std::vector<uint64_t>{1, 3, 4, 0, 2}));
  EXPECT_EQ(variance_top_list(cols, std::vector<uint64_t>{4, 3, 1}, 2), (std::vector<uint64_t>{3, 1}));
}

TEST(SynthSearch, FeatureWithoutThresholdStillPairsUp) {
  // 20 rows: no split threshold, so no hinges or gates; ratio and difference remain.
  std::vector<std::vector<double>> cols{std::vector<double>(20), std::vector<double>(20, 3.0)};
  std::vector<double> y(20);
  for (size_t r = 0; r < 20; ++r) cols[0][r] = y[r] = static_cast<double>(r);
  LtsoSwitches sw;
  sw.walsh = false;
  const auto c = ltso_candidates(SearchData{cols, y, nullptr}, std::vector<uint64_t>{0, 1}, {},
                                 LtsoSettings{}, sw);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(as<vdef::Ratio>(c[0]).eps_floor, 1e-6);  // constant denominator column
  EXPECT_FALSE(c[0].eval);
  EXPECT_TRUE(std::holds_alternative<vdef::Diff>(c[1].def));
}

TEST(SynthSearch, PerCategoryStatisticsAreSmoothedTowardTheOverallMean) {
  // Category 1.0 has one row, category 2.0 (also as -0.0 and +0.0 for 0.0) three.
  const std::vector<std::vector<double>> cols{{5.0, 1.0, 3.0, 7.0, 9.0},
                                              {2.0, 1.0, 2.0, 2.0, NaN}};
  const std::vector<double> y(5, 0.0);
  LtsoSwitches sw;
  sw.walsh = false;
  const auto c = ltso_candidates(SearchData{cols, y, nullptr}, std::vector<uint64_t>{0},
                                 std::vector<uint64_t>{1}, LtsoSettings{}, sw);
  ASSERT_EQ(c.size(), 3u);
  const auto& mean = as<vdef::CatMeanBy>(c[0]);
  EXPECT_EQ(mean.levels, (std::vector<double>{1.0, 2.0}));
  const double m = 4.0;                     // mean of 5, 1, 3, 7
  const double s = std::sqrt(20.0 / 4.0);   // their spread
  EXPECT_DOUBLE_EQ(mean.values[0], (10.0 * m + 1.0) / 11.0);
  EXPECT_DOUBLE_EQ(mean.values[1], (10.0 * m + 15.0) / 13.0);
  EXPECT_EQ(mean.default_, m);
  const auto& sd = as<vdef::CatStdBy>(c[2]);
  EXPECT_DOUBLE_EQ(sd.values[0], 10.0 * s / 11.0);
  EXPECT_DOUBLE_EQ(sd.values[1], (10.0 * s + std::sqrt(8.0 / 3.0) * 3.0) / 13.0);
  EXPECT_EQ(sd.default_, s);
  EXPECT_TRUE(std::isnan(c[0].train[4]));  // a missing code
  EXPECT_EQ(as<vdef::CatDevBy>(c[1]).means, mean.values);

  // 129 distinct codes: the column is passed over; 128 are used.
  for (const size_t codes : {128u, 129u}) {
    std::vector<std::vector<double>> wide{std::vector<double>(codes), std::vector<double>(codes)};
    for (size_t r = 0; r < codes; ++r) wide[0][r] = wide[1][r] = static_cast<double>(r % codes);
    const auto w = ltso_candidates(SearchData{wide, std::vector<double>(codes, 0.0), nullptr},
                                   std::vector<uint64_t>{0}, std::vector<uint64_t>{1},
                                   LtsoSettings{}, sw);
    EXPECT_EQ(w.size(), codes == 128 ? 3u : 0u) << codes;
  }
}

// Three numeric columns (variance x0 > x1 > x2) over 64 rows and a target
// that is the product of the signs of x0 and x1 around 0.5.
struct ThreeFeatures {
  std::vector<std::vector<double>> cols;
  std::vector<double> y;
  ThreeFeatures() {
    cols = {uniform(64, 1), uniform(64, 2), uniform(64, 3)};
    for (double& v : cols[0]) v *= 4.0;
    for (double& v : cols[1]) v *= 2.0;
    for (size_t r = 0; r < 64; ++r) {
      y.push_back((cols[0][r] > 2.0 ? 1.0 : -1.0) * (cols[1][r] > 1.0 ? 1.0 : -1.0));
    }
  }
};

size_t count_kind(const std::vector<SearchCandidate>& c, size_t tag) {
  size_t n = 0;
  for (const auto& k : c) n += k.def.index() == tag;
  return n;
}

TEST(SynthSearch, WalshBeamsFollowTheEnvironment) {
  const ThreeFeatures d;
  const std::vector<uint64_t> numeric{0, 1, 2};
  const auto walsh_only = [&](const char* pair, const char* triple) {
    ScopedEnv p("VELLOX_LTSO_WALSH_PAIR_BEAM", pair);
    ScopedEnv t("VELLOX_LTSO_WALSH_TRIPLE_BEAM", triple);
    ScopedEnv only("VELLOX_LTSO_WALSH_ONLY", "");
    return ltso_candidates(SearchData{d.cols, d.y, nullptr}, numeric, {}, LtsoSettings{},
                           read_ltso_switches());
  };
  const auto all = walsh_only(nullptr, nullptr);
  EXPECT_EQ(all.size(), count_kind(all, 14) + count_kind(all, 15));  // only Walsh kinds
  EXPECT_GE(count_kind(all, 14), 2u);
  const auto& best = as<vdef::Walsh2>(all[0]);
  EXPECT_EQ(std::tie(best.i, best.j), std::make_tuple(0u, 1u));
  for (const double v : all[0].train) EXPECT_EQ(std::fabs(v), 1.0);
  EXPECT_EQ(count_kind(all, 15), 1u);  // one triple, reached from every pair, kept once
  const auto one = walsh_only("0", "0");
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(as<vdef::Walsh2>(one[0]).i, 0u);
  EXPECT_EQ(walsh_only("8x", "-1").size(), all.size());  // bad text: the defaults
  {
    ScopedEnv off("VELLOX_LTSO_WALSH", "OFF");
    EXPECT_EQ(walsh_only(nullptr, nullptr).size(), 0u);
  }
  // Two features: pairs only.
  const auto two = ltso_candidates(SearchData{d.cols, d.y, nullptr}, std::vector<uint64_t>{0, 1},
                                   {}, LtsoSettings{}, LtsoSwitches{.walsh_only = true});
  EXPECT_EQ(count_kind(two, 15), 0u);
}

TEST(SynthSearch, SignColumnsUseTheMedianAndCountEqualityAsMinusOne) {
  // 21 rows (below 32): thresholds are the medians 10 and 10.
  std::vector<std::vector<double>> cols(3, std::vector<double>(21));
  std::vector<double> y(21);
  for (size_t r = 0; r < 21; ++r) {
    cols[0][r] = static_cast<double>(r);
    cols[1][r] = static_cast<double>((r * 8) % 21) * 0.5 + 5.0;
    cols[2][r] = cols[0][r] * 0.01;  // same signs as column 0
    y[r] = (r > 10 ? 1.0 : -1.0) * (cols[1][r] > 10.0 ? 1.0 : -1.0) + 0.01 * static_cast<double>(r);
  }
  const auto c = ltso_candidates(SearchData{cols, y, nullptr}, std::vector<uint64_t>{0, 1, 2}, {},
                                 LtsoSettings{}, LtsoSwitches{.walsh_only = true});
  ASSERT_FALSE(c.empty());
  for (const SearchCandidate& k : c) {
    if (const auto* w = std::get_if<vdef::Walsh2>(&k.def)) {
      // Columns 0 and 2 cut at their medians give identical signs: never paired.
      EXPECT_FALSE(w->i == 0 && w->j == 2);
      if (w->i == 0) {
        EXPECT_EQ(w->threshold_i, 10.0);
        // Row 10 sits on the threshold: sign -1, as the stored definition computes it.
        const std::vector<double> row{cols[0][10], cols[1][10], cols[2][10]};
        EXPECT_EQ(k.train[10], eval_virtual_feature(k.def, row));
        EXPECT_EQ(k.train[10], -1.0 * (cols[1][10] > w->threshold_j ? 1.0 : -1.0));
      }
    }
  }
}

// ---- acceptance --------------------------------------------------------------

struct Accepting {
  std::vector<double> x = uniform(200, 7), y, ex = uniform(100, 8), ey;
  std::vector<std::vector<double>> cols, eval_cols;
  LtsoHoldout holdout;
  Accepting() {
    const auto noise = uniform(300, 9);
    // Centred near 0, as the fit pipeline's targets are.
    for (size_t r = 0; r < 200; ++r) y.push_back(x[r] + 0.3 * noise[r] - 0.65);
    for (size_t r = 0; r < 100; ++r) ey.push_back(ex[r] + 0.3 * noise[200 + r] - 0.65);
    holdout = LtsoHoldout{eval_cols, ey};
  }
  SearchCandidate cand(double train_sign, double eval_sign) const {
    SearchCandidate c;
    for (const double v : x) c.train.push_back(train_sign * v);
    c.eval = std::vector<double>();
    for (const double v : ex) c.eval->push_back(eval_sign * v);
    c.def = vdef::Identity{0};
    return c;
  }
};

std::string captured_accept(const SearchData& data, std::vector<SearchCandidate> cands,
                            const LtsoSettings& settings, size_t& n_accepted,
                            LtsoSwitches sw = LtsoSwitches{.debug = true}) {
  testing::internal::CaptureStderr();
  n_accepted = accept_candidates(data, cands, settings, sw).size();
  return testing::internal::GetCapturedStderr();
}

TEST(SynthSearch, HonestAcceptanceRejectsFlippedSignsAndCopies) {
  const Accepting d;
  const SearchData data{d.cols, d.y, &d.holdout};
  size_t n = 0;
  // The copy ties with the first and loses the tie, then is redundant; the
  // flipped candidate fails the held-out sign check.
  const std::string err = captured_accept(
      data, {d.cand(1, 1), d.cand(-1, 1), d.cand(1, 1)}, LtsoSettings{}, n);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(err.find("[LTSO:accept] op=identity score="), 0u) << err;
  EXPECT_NE(err.find("\n[LTSO:summary] candidates=3 accepted=1 honest_eval=true honest_rejected=1 "
                     "threshold="),
            std::string::npos)
      << err;
  // A limit of 0 accepts nothing but still reports.
  LtsoSettings none;
  none.max_accept = 0;
  EXPECT_EQ(captured_accept(data, {d.cand(1, 1)}, none, n).rfind("[LTSO:summary] candidates=1 accepted=0 ", 0),
            0u);
  EXPECT_EQ(n, 0u);
  // Under the Walsh-only switch the limit is at least 1 and at most its own limit.
  const std::string walsh = captured_accept(data, {d.cand(1, 1)}, none, n,
                                           LtsoSwitches{.debug = true, .walsh_only = true});
  EXPECT_NE(walsh.find("accepted=1"), std::string::npos) << walsh;
  EXPECT_EQ(n, 1u);
  // No candidates: no line at all.
  EXPECT_EQ(captured_accept(data, {}, LtsoSettings{}, n), "");
}

TEST(SynthSearch, NoEvalThresholdIsTheNullQuantileAtIndexFourteenOfSixteen) {
  const Accepting d;
  std::vector<SearchCandidate> cands;
  for (uint64_t k = 0; k < 16; ++k) {
    SearchCandidate c;
    c.train = uniform(200, 100 + k);
    c.def = vdef::Identity{0};
    cands.push_back(std::move(c));
  }
  // The reference: the same fixed-seed shuffle, the null scores sorted.
  XorShift64 rng;
  std::vector<double> shuffled = d.y;
  rng.shuffle(shuffled);
  std::vector<double> nulls;
  for (const auto& c : cands) nulls.push_back(std::fabs(finite_correlation(c.train, shuffled)));
  stable_sort_fixed(std::span(nulls), [](double a, double b) { return a < b; });
  size_t n = 0;
  const std::string err =
      captured_accept(SearchData{d.cols, d.y, nullptr}, cands, LtsoSettings{}, n);
  EXPECT_NE(err.find("honest_eval=false honest_rejected=0 threshold=" + fixed6_text(nulls[14]) + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(fixed6_text(nulls[14]), fixed6_text(nulls[15]));
}

TEST(SynthSearch, SearchNeedsHeldOutRowsUnlessAllowed) {
  const ThreeFeatures d;
  const std::vector<uint64_t> numeric{0, 1, 2};
  ScopedEnv debug("VELLOX_LTSO_DEBUG", nullptr);
  for (const char* allow : {static_cast<const char*>(nullptr), "true", "1"}) {
    ScopedEnv env("VELLOX_LTSO_ALLOW_NO_EVAL", allow);
    const auto got = ltso_search(d.cols, numeric, {}, d.y, LtsoSettings{}, nullptr);
    EXPECT_EQ(got.empty(), allow == nullptr || std::string(allow) != "1") << (allow ? allow : "unset");
  }
  ScopedEnv env("VELLOX_LTSO_ALLOW_NO_EVAL", "1");
  LtsoSettings off;
  off.enabled = false;
  EXPECT_TRUE(ltso_search(d.cols, numeric, {}, d.y, off, nullptr).empty());
  const auto got = ltso_search(d.cols, numeric, {}, d.y, LtsoSettings{}, nullptr);
  ASSERT_FALSE(got.empty());
  // The sign product of x0 and x1 is the target itself.
  EXPECT_TRUE(std::holds_alternative<vdef::Walsh2>(got[0].def) ||
              std::holds_alternative<vdef::GatedAbove>(got[0].def) ||
              std::holds_alternative<vdef::GatedBelow>(got[0].def));
}

}  // namespace
}  // namespace vellox
