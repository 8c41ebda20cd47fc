/*
 * Tests the encoding driver that adds derived columns before boosting. It covers how residual
 * probe folds are counted and dealt and the residual evidence value. It checks how a categorical
 * column with too many codes is demoted, so that all its present values share one bin. It runs
 * fit_encodings on seeded rows and checks its residual tables and the gates that skip the probe.
 * It checks that evaluation rows bin the way prediction does, and that a second fit with the
 * options off clears every table it built. The shared helpers build rows, configure a model with
 * two categorical columns, and run fit_encodings on two workers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "model/fit_fixture.h"
#include "model/fit/encoding_driver.h"
#include "model/encodings/tuple_keys.h"
#include "model/fit/eval_set_build.h"
#include "model/fit/fit_pipeline.h"
#include "model/params.h"
#include "tree/bins/bin_rows.h"
#include "tree/bins/binning.h"
#include "util/parallel.h"

namespace vellox {
namespace {

// Marks missing categorical codes in the generated rows.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pins the fold count for a few argument pairs. The results stay between 2 and 16 in these cases.
TEST(EncodingDriver, ResidualProbeFolds) {
  EXPECT_EQ(residual_probe_folds(5, 80), 5u);
  EXPECT_EQ(residual_probe_folds(40, 80), 10u);
  EXPECT_EQ(residual_probe_folds(1, 10000), 2u);
  EXPECT_EQ(residual_probe_folds(40, 10000), 16u);
  EXPECT_EQ(residual_probe_folds(5, 8), 2u);
}

// 103 rows dealt over 4 folds give 25 full rounds and 3 left over, so the first three folds hold
// 26 rows and the last holds 25.
TEST(EncodingDriver, FoldsDealThePermutationRoundRobin) {
  const std::vector<uint32_t> fold = residual_probe_fold_of_rows(3, 103, 4);
  std::vector<uint64_t> sizes(4, 0);
  for (uint32_t f : fold) ++sizes[f];
  EXPECT_EQ(sizes, (std::vector<uint64_t>{26, 26, 26, 25}));
  // The same first argument repeats the assignment exactly, while a different one (4 instead of 3)
  // changes it.
  EXPECT_EQ(fold, residual_probe_fold_of_rows(3, 103, 4));
  EXPECT_NE(fold, residual_probe_fold_of_rows(4, 103, 4));
}

TEST(EncodingDriver, ResidualEvidenceValue) {
  // cfe_smooth 20, prior 0.1, a group of 10 rows summing to 3.0, of which 2
  // rows summing to 0.5 lie in the row's own fold.
  EXPECT_EQ(residual_evidence_value(20.0, 0.1, 8.0, 2.5), 0.014119601328903653);
  // A group present in only one fold gives nothing.
  EXPECT_EQ(residual_evidence_value(20.0, 0.1, 0.0, 0.0), 0.0);
}

// One numeric column and one declared-categorical column of `codes` codes.
BinnedData categorical_bins(uint64_t codes, uint64_t n, std::vector<double>& x) {
  // Two columns per row, stored row-major. Column 0 is the row index, and column 1 cycles through
  // the codes, with NaN on every 17th row. Only column 1 is declared categorical.
  x.clear();
  for (uint64_t r = 0; r < n; ++r) {
    x.push_back(static_cast<double>(r));
    x.push_back(r % 17 == 0 ? kNaN : static_cast<double>(r % codes));
  }
  return binned_data_from_columns(x, n, 2, 256, {false, true}, 256);
}

TEST(EncodingDriver, DemotionNeutralisesWideCategoricalColumns) {
  // With the limit of 64 passed below, a column of 70 codes is demoted and one of 60 is kept.
  for (const auto& [codes, demoted] : {std::pair<uint64_t, bool>{70, true}, {60, false}}) {
    std::vector<double> x;
    BinnedData bins = categorical_bins(codes, 700, x);
    ASSERT_TRUE(bins.is_categorical[1]);
    const std::vector<double> before = bins.bin_edges[1];
    // Demotion clears cll_is_categorical but leaves is_categorical set.
    demote_raw_categorical(bins, {false, true}, 2, 64);
    EXPECT_EQ(bins.cll_is_categorical[1], !demoted) << codes;
    EXPECT_TRUE(bins.is_categorical[1]);
    EXPECT_EQ(demoted_columns(bins, {false, true}, 2).size(), demoted ? 1u : 0u);
    if (!demoted) {
      EXPECT_EQ(bins.bin_edges[1], before);
      EXPECT_EQ(new_row_categorical(bins, {false, true}, 2), bins.is_categorical);
      continue;
    }
    // A demoted column keeps a single edge at 0.0.
    EXPECT_EQ(bins.bin_edges[1], std::vector<double>{0.0});
    for (uint64_t r = 0; r < 700; ++r) {
      // bin_indices is stored column by column, so column 1 starts at 700. Present codes take bin
      // 0 and NaN rows take MISSING_BIN.
      ASSERT_EQ(bins.bin_indices[700 + r], r % 17 == 0 ? MISSING_BIN : 0) << r;
    }
    // The compact list of non-missing values for column 1 also holds only bin 0.
    for (uint64_t i = bins.non_missing_offsets[1]; i < bins.non_missing_offsets[2]; ++i) {
      EXPECT_EQ(bins.non_missing_bin_values[i], 0);
    }
    // New rows bin the same way, codes never kept included: every value but
    // NaN takes bin 0, while the numeric column keeps its own rule.
    const std::vector<double> rows = {1.0, 5.0, 2.0, kNaN, 3.0, 1e9, 4.0, -3.0, 5.0, 0.0};
    const std::vector<bool> flags = new_row_categorical(bins, {false, true}, 2);
    // Neither column is flagged categorical for new rows, so the demoted column is binned against
    // its one edge without the categorical path.
    EXPECT_EQ(flags, (std::vector<bool>{false, false}));
    const std::vector<uint16_t> got = bin_columns_parallel(rows, 5, 2, bins.bin_edges, flags);
    // The output is column-major, so the second column's five bins start at index 5.
    const std::vector<uint16_t> column(got.begin() + 5, got.end());
    EXPECT_EQ(column, (std::vector<uint16_t>{0, MISSING_BIN, 0, 0, 0}));
    // The numeric column bins the same under the new flags as under the stored ones.
    EXPECT_EQ(got[0], bin_columns_parallel(rows, 5, 2, bins.bin_edges, bins.is_categorical)[0]);
  }
}

struct Rows {
  std::vector<double> x, y;
  uint64_t n = 0, cols = 3;
};

// Column 1 has six codes, with NaN on every 23rd row, and column 2 has four codes. The label
// depends on code 3 of column 1 and code 1 of column 2. The seed is fixed, so equal n gives equal
// rows.
Rows encoding_rows(uint64_t n) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Rows d;
  d.n = n;
  for (uint64_t r = 0; r < n; ++r) {
    const double a = u(rng);
    const double c1 = r % 23 == 0 ? kNaN : static_cast<double>(rng() % 6);
    const double c2 = static_cast<double>(rng() % 4);
    d.x.insert(d.x.end(), {a, c1, c2});
    d.y.push_back(a + (c1 == 3.0 ? 1.0 : 0.0) + (c2 == 1.0 ? -0.7 : 0.0) + 0.2 * u(rng));
  }
  return d;
}

// Marks columns 1 and 2 as categorical and turns on fold evidence. The task is left to the caller.
VelloxModel encoding_model(const std::string& task) {
  VelloxModel m;
  normalise_parameters(m);
  m.task = task;
  m.cat_features = {false, true, true};
  m.cat_fold_evidence = true;
  return m;
}

// fit_encodings runs on two workers and may append columns to bins and tables to m. Both are
// changed in place.
EncodingEdges run(VelloxModel& m, BinnedData& bins, const Rows& d) {
  EncodingEdges e;
  WorkerPool pool(2);
  pool.run([&] { e = fit_encodings(m, bins, d.x, d.y, d.n, d.cols, 32); });
  return e;
}

TEST(EncodingDriver, ResidualTablesGroupTheRowsOfEachTuple) {
  const Rows d = encoding_rows(400);
  VelloxModel m = encoding_model("regression");
  m.cfe_residual_rounds = 2;
  BinnedData bins = binned_data_from_columns(d.x, d.n, d.cols, 32, m.cat_features, 32);
  const EncodingEdges e = run(m, bins, d);
  const size_t tuples = m.cfe_tuples.size();
  ASSERT_GT(tuples, 0u);
  // Every column beyond the raw ones is either a fold-evidence column or a residual column.
  EXPECT_EQ(e.fold_evidence.size(), bins.n_features - d.cols - e.residuals.size());
  EXPECT_EQ(e.residuals.size(), tuples + 1);
  ASSERT_EQ(m.cfe_resid_tables.size(), tuples);
  for (size_t t = 0; t < tuples; ++t) {
    const std::vector<int64_t> keys = hash_tuple_keys(d.x, d.n, d.cols, m.cfe_tuples[t]);
    double rows = 0.0;
    // Across a table, keys are never MISSING_TUPLE_KEY and each entry holds one value. The
    // entries' row counts add up to the rows whose tuple key is present.
    for (const auto& [key, entry] : m.cfe_resid_tables[t]) {
      EXPECT_NE(key, MISSING_TUPLE_KEY);
      ASSERT_EQ(entry.second.size(), 1u);
      rows += entry.first;
    }
    uint64_t finite = 0;
    for (int64_t k : keys) finite += k != MISSING_TUPLE_KEY ? 1 : 0;
    EXPECT_EQ(rows, static_cast<double>(finite));
  }
  // Same inputs, same columns and tables (whatever the map order).
  VelloxModel again = encoding_model("regression");
  again.cfe_residual_rounds = 2;
  BinnedData bins2 = binned_data_from_columns(d.x, d.n, d.cols, 32, again.cat_features, 32);
  run(again, bins2, d);
  EXPECT_EQ(bins.bin_indices, bins2.bin_indices);
  EXPECT_EQ(m.cfe_resid_prior, again.cfe_resid_prior);
}

TEST(EncodingDriver, ResidualProbeGates) {
  struct Case {
    uint64_t rows, rounds;
    std::string task;
    bool runs;
  };
  // The probe is skipped with 0 rounds, with 79 rows and for poisson. It runs with 80 rows and for
  // binary.
  const std::vector<Case> cases = {{400, 0, "regression", false}, {79, 2, "regression", false},
                                   {80, 2, "regression", true},   {400, 2, "poisson", false},
                                   {400, 2, "binary", true}};
  for (const Case& c : cases) {
    Rows d = encoding_rows(c.rows);
    // Any task other than regression gets 0/1 labels by thresholding at 0.5.
    if (c.task != "regression") {
      for (double& v : d.y) v = v > 0.5 ? 1.0 : 0.0;
    }
    VelloxModel m = encoding_model(c.task);
    m.cfe_residual_rounds = c.rounds;
    // Tables and a prior are filled in beforehand. A run that skips the probe must therefore clear
    // them and reset the prior to 0.
    m.cfe_resid_tables = {CfeTable{{1, {2.0, {1.0}}}}};  // a loaded model's tables
    m.cfe_resid_prior = 0.5;
    BinnedData bins = binned_data_from_columns(d.x, d.n, d.cols, 32, m.cat_features, 32);
    const EncodingEdges e = run(m, bins, d);
    EXPECT_EQ(!e.residuals.empty(), c.runs) << c.rows << " " << c.task;
    EXPECT_EQ(!m.cfe_resid_tables.empty(), c.runs) << c.rows << " " << c.task;
    if (!c.runs) {
      EXPECT_EQ(m.cfe_resid_prior, 0.0);
    }
  }
}

TEST(EncodingDriver, EvaluationRowsBinLikePrediction) {
  // Unseen categorical interaction codes are missing; a demoted column's
  // present values all take bin 0.
  std::vector<double> x;
  BinnedData bins = categorical_bins(70, 700, x);
  demote_raw_categorical(bins, {false, true}, 2, 64);
  VelloxModel m;
  normalise_parameters(m);
  m.cat_features = {false, true};
  m.categorical_interaction_pairs = {{0, 1}};
  m.categorical_interaction_edges = {{0.0, 67.0}};
  const std::vector<double> ex = {0.0, 0.0, 1.0, 0.0, 1.0, 99.0, 2.0, kNaN};
  // Four evaluation rows of two columns, all with label 0. The interaction column becomes the
  // third column, ev.bins column 2.
  const EvalSet ev =
      build_eval_set(m, bins, EncodingEdges{}, ex, {0, 0, 0, 0}, 4, 2, false);
  // ev.bins is column-major with 4 rows per column.
  const auto col = [&](uint64_t c, uint64_t r) { return ev.bins[c * 4 + r]; };
  EXPECT_EQ(col(1, 0), 0);
  // The second row's raw code is 99, but after demotion any present value still takes bin 0.
  EXPECT_EQ(col(1, 2), 0);
  EXPECT_EQ(col(1, 3), MISSING_BIN);
  EXPECT_EQ(col(2, 0), 0);            // code 0
  EXPECT_EQ(col(2, 1), 1);            // code 67
  EXPECT_EQ(col(2, 2), MISSING_BIN);  // unseen code
  EXPECT_EQ(col(2, 3), MISSING_BIN);  // NaN
}

}  // namespace
}  // namespace vellox

namespace vellox {
namespace {

TEST(EncodingDriver, ASecondFitWithTheOptionsOffEmptiesEveryTable) {
  const Rows d = encoding_rows(600);
  VelloxModel m = encoding_model("binary");
  m.auto_cat_interactions = true;
  m.auto_interactions = true;
  m.cfe_residual_rounds = 2;
  m.ordered_ctr = true;
  std::vector<double> y = d.y;
  for (double& v : y) v = v > 0.5 ? 1.0 : 0.0;
  // Both fits train the same m, so the second starts from everything the first stored.
  const auto fit = [&] { run_fit(m, d.x, d.n, d.cols, y, 5); };
  fit();
  EXPECT_FALSE(m.cfe_tuples.empty());
  EXPECT_FALSE(m.cfe_resid_tables.empty());
  EXPECT_FALSE(m.ordered_ctr_features.empty());
  EXPECT_GT(m.n_features, d.cols);
  EXPECT_EQ(m.n_features, m.binned->n_features);
  // With every encoding option off, the refit must drop all interaction pairs, edges, tables and
  // ordered features. It must also shrink n_features back to the raw column count.
  m.auto_cat_interactions = m.auto_interactions = m.cat_fold_evidence = m.ordered_ctr = false;
  fit();
  EXPECT_TRUE(m.numeric_interaction_pairs.empty() && m.categorical_interaction_pairs.empty());
  EXPECT_TRUE(m.numeric_interaction_edges.empty() && m.categorical_interaction_edges.empty());
  EXPECT_TRUE(m.cfe_tuples.empty() && m.cfe_tables.empty() && m.cfe_resid_tables.empty());
  EXPECT_TRUE(m.ordered_ctr_features.empty());
  EXPECT_EQ(m.cfe_resid_prior, 0.0);
  EXPECT_EQ(m.n_features, d.cols);
}

}  // namespace
}  // namespace vellox
