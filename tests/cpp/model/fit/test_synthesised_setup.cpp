/*
 * Exercises the synthesised-feature setup. It checks edges taken from quantile positions of a
 * derived column, the appending of such a column to BinnedData with its missing bin and
 * bookkeeping arrays, the binning of evaluation rows with the training edges, and the hash-based
 * hold-out split. register_synthesised_features is then run on hinge-shaped data under several
 * tasks, parameters and environment settings, to see when features are accepted and how many.
 * Finally, every stored bin is compared with eval_virtual_feature followed by virtual_value_bin,
 * for both training and evaluation rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/fit/eval_set_build.h"
#include "model/params.h"
#include "model/fit/synthesised_setup.h"
#include "tree/bins/binning.h"
#include "tree/walk/synth_test_env.h"
#include "tree/walk/virtual_features.h"
#include "util/errors.h"

namespace vellox {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

TEST(SynthesisedSetup, EdgesAtThirtyOneQuantilePositions) {
  std::vector<double> hundred(100);
  for (size_t i = 0; i < 100; ++i) hundred[i] = static_cast<double>(100 - i);  // 1..100, any order
  // The sorted values are 1..100, and edge k is the value at sorted position floor(99k/32). For
  // example, k = 1 gives position 3 and value 4, and k = 11 gives position 34 and value 35.
  const std::vector<double> e = synthesised_edges(hundred);
  ASSERT_EQ(e.size(), 31u);
  for (size_t k = 1; k <= 31; ++k) EXPECT_EQ(e[k - 1], std::floor(99.0 * k / 32.0) + 1.0) << k;
  EXPECT_EQ((std::vector<double>(e.begin(), e.begin() + 11)),
            (std::vector<double>{4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 35}));
  // Equal neighbours collapse; non-finite values are not counted; the
  // largest value is an edge only when position 31/32 of the order reaches it.
  EXPECT_EQ(synthesised_edges(std::vector<double>{1.0, 1.0, 1.0, 2.0, NaN, Inf}),
            (std::vector<double>{1.0}));
  // Two equal values collapse to one edge.
  EXPECT_EQ(synthesised_edges(std::vector<double>{3.0, 3.0}), (std::vector<double>{3.0}));
  // A single finite value gives the edge 0.0, not the value itself.
  EXPECT_EQ(synthesised_edges(std::vector<double>{7.0, NaN}), (std::vector<double>{0.0}));
}

BinnedData two_column_bins(const std::vector<double>& x, uint64_t n_rows) {
  // Two raw columns, up to 64 bins and no categorical columns.
  return binned_data_from_columns(x, n_rows, 2, 64, {}, 0);
}

TEST(SynthesisedSetup, AppendedColumnTakesTheMissingBinForNonFiniteValues) {
  const std::vector<double> x{0, 1, 2, 3, 4, 5, 6, 7};
  BinnedData bins = two_column_bins(x, 4);
  // Index the first appended column must get, checked against virtual_first_id.
  const uint64_t before = bins.n_features;
  // One finite value: edges [0.0], finite rows in bin 0, NaN and inf missing.
  append_synthesised_column(bins, std::vector<double>{5.0, NaN, Inf, -Inf}, vdef::Identity{0});
  // virtual_first_id records where synthesised columns begin, while n_raw_features keeps counting
  // only the original columns.
  EXPECT_EQ(bins.virtual_first_id, before);
  EXPECT_EQ(bins.n_features, before + 1);
  EXPECT_EQ(bins.n_raw_features, before);
  EXPECT_EQ(bins.bin_edges.back(), (std::vector<double>{0.0}));
  EXPECT_EQ((std::vector<uint16_t>(bins.bin_indices.end() - 4, bins.bin_indices.end())),
            (std::vector<uint16_t>{0, MISSING_BIN, MISSING_BIN, MISSING_BIN}));
  EXPECT_TRUE(bins.feature_has_missing.back());
  // Only the 5.0 row is non-missing. Per-column arrays grow with each appended column: four
  // hash-bin slots each, and non_missing_offsets keeps one more entry than n_features.
  EXPECT_EQ(bins.feature_non_missing_count.back(), 1u);
  EXPECT_EQ(bins.cll_is_categorical.size(), before + 1);
  EXPECT_EQ(bins.cll_hash_bins.size(), (before + 1) * 4);
  EXPECT_EQ(bins.cll_n_bins.back(), 1u);
  EXPECT_EQ(bins.non_missing_offsets.size(), before + 2);
  EXPECT_EQ(bins.virtual_defs.size(), 1u);
  // A second column keeps the first synthesised index.
  append_synthesised_column(bins, std::vector<double>{1.0, 2.0, 3.0, 4.0}, vdef::Identity{1});
  EXPECT_EQ(bins.virtual_first_id, before);
  // Four finite values reach only sorted positions 0 to 2, so 4.0 is not an edge.
  EXPECT_EQ(bins.bin_edges.back(), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(bins.bin_indices.back(), 2);  // above every edge: the last bin
  // A column that does not hold one value per training row throws InternalError.
  EXPECT_THROW(append_synthesised_column(bins, std::vector<double>{1.0}, vdef::Identity{0}),
               InternalError);
}

TEST(SynthesisedSetup, EvaluationBinsUseTheTrainingEdges) {
  BinnedData bins = two_column_bins({0, 1, 2, 3, 4, 5, 6, 7}, 4);
  // Evaluation bins start as two raw columns for three rows, filled with 7 so any write would
  // show; keys holds 6 entries.
  std::vector<uint16_t> eval_bins(3 * bins.n_features, 7), keys(6, 1);
  bin_virtual_features(bins, eval_bins, &keys, std::vector<double>{1, 2, 3, 4, 5, 6}, 3, 2);
  EXPECT_EQ(eval_bins.size(), 3 * bins.n_features);  // no definitions: untouched
  // Edges come from the given values {1, 3, 5, 7}: four values reach sorted positions 0 to 2,
  // which gives (1, 3, 5).
  append_synthesised_column(bins, std::vector<double>{1.0, 3.0, 5.0, 7.0},
                            vdef::Diff{1, 0});
  // Rows (x0, x1): differences 3 (equal to an edge), 9 (above all), NaN, -inf.
  const std::vector<double> ex{0, 3, -1, 8, NaN, 1, Inf, 1};
  bin_virtual_features(bins, eval_bins, &keys, ex, 4, 2);
  const std::vector<double>& e = bins.bin_edges.back();
  ASSERT_EQ(e, (std::vector<double>{1.0, 3.0, 5.0}));
  // A value takes the slot of the first edge not below it, capped at the last slot. So 3 equals
  // edge 3 and gets 1, while 9 is above every edge and gets 2. NaN and -inf take MISSING_BIN.
  EXPECT_EQ((std::vector<uint16_t>(eval_bins.end() - 4, eval_bins.end())),
            (std::vector<uint16_t>{1, 2, MISSING_BIN, MISSING_BIN}));
  // One key per evaluation row is appended, 6 + 4 = 10, and the last one is 0.
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(keys.back(), 0);
  // Five declared rows with only eight values and no key vector are rejected with InternalError.
  EXPECT_THROW(bin_virtual_features(bins, eval_bins, nullptr, ex, 5, 2), InternalError);
}

TEST(SynthesisedSetup, HashSplitHoldsOutAboutAFifth) {
  for (const uint64_t seed : {0ULL, 11ULL}) {
    uint64_t held = 0;
    // Over 1000 rows, roughly one row in five is held out for each seed.
    for (uint64_t i = 0; i < 1000; ++i) held += synthesis_holdout_row(seed, i) ? 1 : 0;
    EXPECT_GT(held, 150u);
    EXPECT_LT(held, 250u);
  }
  // Row 0 with seed 0 hashes to 0: held out.
  EXPECT_TRUE(synthesis_holdout_row(0, 0));
  // A row is held out when its hash, shifted right by 32 bits, is divisible by 5.
  EXPECT_EQ(synthesis_holdout_row(0, 1), ((0x5851F42D4C957F2DULL >> 32) % 5) == 0);
}

// Rows with a hinge in column 0 and noise columns.
struct HingeData {
  std::vector<double> x, y;
  uint64_t n_rows, n_cols = 3;
  // Column 2 is an integer code from 0 to 5. y rises linearly once column 0 passes 0.2, plus a
  // little of column 1.
  explicit HingeData(uint64_t n, uint64_t salt = 1) : n_rows(n) {
    // salt shifts the generator's start, so two HingeData of the same size differ.
    uint64_t s = 0x12345 + salt;
    const auto next = [&] {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      // Each call advances the linear congruential state and returns a double built from its high
      // bits.
      return static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0;
    };
    for (uint64_t r = 0; r < n; ++r) {
      const double a = next(), b = next(), c = next();
      x.insert(x.end(), {a, b, std::floor((c + 1.0) * 3.0)});
      y.push_back(3.0 * std::fmax(a - 0.2, 0.0) + 0.05 * b);
    }
  }
};

VelloxModel ltso_model(const char* task = "regression") {
  VelloxModel m;
  normalise_parameters(m);
  m.task = task;
  m.jit_ltso_enabled = true;
  return m;
}

// Bins the data fresh, runs registration and returns how many columns were appended.
uint64_t registered(const VelloxModel& m, const HingeData& d, EvalSet* eval = nullptr) {
  BinnedData bins = binned_data_from_columns(d.x, d.n_rows, d.n_cols, 64, m.cat_features, 0);
  const uint64_t before = bins.n_features;
  register_synthesised_features(m, bins, eval, d.x, d.y, d.n_rows, d.n_cols);
  return bins.n_features - before;
}

TEST(SynthesisedSetup, GatesAndHoldOutChoice) {
  ScopedEnv debug("VELLOX_LTSO_DEBUG", nullptr);
  // 600 rows are enough for a hash hold-out, while 159 rows are not.
  const HingeData big(600), small(159);
  EXPECT_GE(registered(ltso_model(), big), 1u);  // hash split
  EXPECT_LE(registered(ltso_model(), big), 3u);
  HingeData labels(600);
  // Thresholding the labels gives binary data that still admits a feature.
  for (double& v : labels.y) v = v > 0.3 ? 1.0 : 0.0;
  EXPECT_GE(registered(ltso_model("binary"), labels), 1u);
  EXPECT_EQ(registered(ltso_model(), small), 0u);  // no hold-out, no permission
  {
    ScopedEnv allow("VELLOX_LTSO_ALLOW_NO_EVAL", "1");
    EXPECT_GE(registered(ltso_model(), small), 1u);
  }
  // poisson and rank register no features.
  for (const char* task : {"poisson", "rank"}) EXPECT_EQ(registered(ltso_model(task), big), 0u);
  VelloxModel off = ltso_model();
  off.jit_ltso_enabled = false;
  EXPECT_EQ(registered(off, big), 0u);
  VelloxModel all_cat = ltso_model();
  all_cat.cat_features = {true, true, true};
  // With every column categorical, no numeric column is left to build from.
  EXPECT_EQ(registered(all_cat, big), 0u);
  // Limits from the environment: mixed data takes the mixed limit.
  VelloxModel mixed = ltso_model();
  mixed.cat_features = {false, false, true};
  {
    // A limit of 0 stops every feature on all-numeric data but does not affect data that has a
    // categorical column.
    ScopedEnv limit("VELLOX_LTSO_NUMERIC_MAX_ACCEPT", "0");
    EXPECT_EQ(registered(ltso_model(), big), 0u);
    EXPECT_GE(registered(mixed, big), 1u);
  }
  // None of these texts lets more than one feature through.
  for (const char* text : {"5 ", "-5", "", "99999999999999999999"}) {
    ScopedEnv limit("VELLOX_LTSO_MIXED_MAX_ACCEPT", text);
    EXPECT_LE(registered(mixed, big), 1u) << '"' << text << '"';
  }
  // "+0" reads as a zero limit and blocks every feature.
  ScopedEnv limit("VELLOX_LTSO_MIXED_MAX_ACCEPT", "+0");
  EXPECT_EQ(registered(mixed, big), 0u);
  // One raw column: nothing.
  const HingeData one(600);
  std::vector<double> x1(600), y1 = one.y;
  for (size_t r = 0; r < 600; ++r) x1[r] = one.x[r * 3];
  BinnedData b1 = binned_data_from_columns(x1, 600, 1, 64, {}, 0);
  // A single raw column gives no virtual definitions at all.
  register_synthesised_features(ltso_model(), b1, nullptr, x1, y1, 600, 1);
  EXPECT_EQ(b1.virtual_defs.size(), 0u);
}

TEST(SynthesisedSetup, TrainingAndEvaluationBinsComeFromTheRowEvaluator) {
  ScopedEnv debug("VELLOX_LTSO_DEBUG", nullptr);
  const HingeData d(500), e(200, 2);
  const VelloxModel m = ltso_model();
  BinnedData bins = binned_data_from_columns(d.x, d.n_rows, d.n_cols, 64, m.cat_features, 0);
  // The evaluation set is built before registration, so registering must also extend its bins.
  EvalSet eval = build_eval_set(m, bins, EncodingEdges{}, e.x, e.y, e.n_rows, e.n_cols, false);
  const uint64_t raw = bins.n_features;
  register_synthesised_features(m, bins, &eval, d.x, d.y, d.n_rows, d.n_cols);
  ASSERT_GE(bins.virtual_defs.size(), 1u);
  // Evaluation bins are column-major with one column per feature, including the appended ones.
  ASSERT_EQ(eval.bins.size(), bins.n_features * e.n_rows);
  for (size_t k = 0; k < bins.virtual_defs.size(); ++k) {
    const uint64_t f = raw + k;
    const auto& edges = bins.bin_edges[f];
    for (uint64_t r = 0; r < d.n_rows; ++r) {
      const double v = eval_virtual_feature(bins.virtual_defs[k],
                                            std::span<const double>(d.x).subspan(r * 3, 3));
      // Each training bin must equal a fresh evaluation of the definition on the raw row, followed
      // by virtual_value_bin with the stored edges.
      ASSERT_EQ(bins.bin_indices[f * d.n_rows + r], virtual_value_bin(edges, v)) << k << " " << r;
    }
    for (uint64_t r = 0; r < e.n_rows; ++r) {
      const double v = eval_virtual_feature(bins.virtual_defs[k],
                                            std::span<const double>(e.x).subspan(r * 3, 3));
      ASSERT_EQ(eval.bins[f * e.n_rows + r], virtual_value_bin(edges, v)) << k << " " << r;
    }
  }
}

}  // namespace
}  // namespace vellox
