/*
 * Tests the categorical fold-evidence encoding: counting and dealing folds, applying fitted tables
 * to new rows, and fitting tables together with out-of-fold training columns. Apply tests build a
 * VelloxModel by hand from tuples, tables keyed by hash_tuple_keys, and a prior. Each expected
 * column is recomputed as n / (1.32 a + n) times the gap between the smoothed mean (s + a p) / (a
 * + n) and the prior p, where a is cfe_smooth. Fit tests fit seeded data, then compare the tables
 * with a grouping of the training rows and each column with a brute-force sum over rows in other
 * folds. The last test requires the same bits on any worker count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "model/encodings/cat_fold_evidence.h"
#include "model/encodings/fold_evidence_columns.h"
#include "model/encodings/tuple_keys.h"
#include "util/parallel.h"
#include "util/rng.h"

namespace vellox {
namespace {

// Stands for a missing value; the apply test expects a NaN cell to get zero evidence.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Logit with the probability clamped to [1e-6, 0.999999], so lg(0) and lg(1) stay finite; lg(0.5)
// = 0.
double lg(double v) {
  const double c = std::min(std::max(v, 1e-6), 0.999999);
  return std::log(c / (1.0 - c));
}

// The hash key of one value seen as a one-column tuple over column 0. The tests also use it for
// tuples over other single columns, so they rely on a single-column key depending only on the
// value.
int64_t key1(double v) { return hash_tuple_keys(std::vector<double>{v}, 1, 1, std::vector<uint64_t>{0})[0]; }

// A binary model holding one-column tuples over columns 0..k-1 of a 1-D fit.
VelloxModel table_model(const std::string& task, std::vector<std::vector<uint64_t>> tuples,
                        std::vector<CfeTable> tables, std::vector<double> prior) {
  // cfe_smooth 20 is the a in every expected value below. cfe_n_out follows the prior length: one
  // entry for regression and binary, one per class for multiclass.
  VelloxModel m;
  m.task = task;
  m.cfe_smooth = 20.0;
  m.cfe_tuples = std::move(tuples);
  m.cfe_tables = std::move(tables);
  m.cfe_n_out = prior.size();
  m.cfe_prior = std::move(prior);
  return m;
}

TEST(CatFoldEvidence, FoldCountsAndDeal) {
  struct Case {
    uint64_t asked, rows, folds;
  };
  // Pinned pairs of (asked, rows) to the fold count. Asking 0 or 1 fold still gives 2, 20 asked on
  // 100 rows gives 12, and 5 asked on 15 rows gives 2.
  for (const Case c : {Case{20, 100, 12}, Case{5, 1000, 5}, Case{0, 1000, 2}, Case{1, 1000, 2},
                       Case{40, 10000, 16}, Case{5, 40, 5}, Case{5, 15, 2}}) {
    EXPECT_EQ(cfe_fold_count(c.asked, c.rows), c.folds) << c.asked << " " << c.rows;
  }
  // Every fold gets floor or ceil of n / k rows; the deal is the seed's.
  const std::vector<uint8_t> fold = cfe_fold_assignment(7, 103, 5);
  // 103 = 5 × 20 + 3, so three folds get 21 rows and two get 20. The same seed must repeat the
  // deal, and seed 8 must change it.
  std::vector<int> sizes(5, 0);
  for (const uint8_t f : fold) sizes[f] += 1;
  EXPECT_EQ(sizes, (std::vector<int>{21, 21, 21, 20, 20}));
  EXPECT_EQ(cfe_fold_assignment(7, 103, 5), fold);
  EXPECT_NE(cfe_fold_assignment(8, 103, 5), fold);
  // The deal is the slice shuffle's: 13 rows into 5 folds, pinned.
  EXPECT_EQ(cfe_fold_assignment(7, 13, 5), (std::vector<uint8_t>{0, 4, 1, 1, 3, 0, 3, 2, 2, 1, 2, 0, 4}));
}

TEST(CatFoldEvidence, AppliedEvidenceValues) {
  // D = 1, p = 0.5, a = 20, entry (4, [2]): m1 = p, so A = 0 while C = ln 5.
  VelloxModel m = table_model("binary", {{0}}, {CfeTable{{key1(1.0), {4.0, {2.0}}}}}, {0.5});
  m.cfe_counter = true;
  m.cfe_dual_prior = true;
  m.cfe_aggmax = false;
  const ColumnList cols = apply_cat_fold_evidence(m, std::vector<double>{1.0, 2.0, kNaN}, 3, 1);
  // A, B, C, combined, order-1 mean.
  ASSERT_EQ(cols.size(), 5u);
  EXPECT_EQ(cols[0], (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(cols[1], (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(cols[2], (std::vector<double>{std::log(5.0), 0.0, 0.0}));  // unseen and NaN: 0
  EXPECT_EQ(cols[3], (std::vector<double>{0.0, 0.0, 0.0}));            // base lg(0.5) = 0
  EXPECT_EQ(cfe_fold_count(5, 40), 5u);

  // Logit kind: every target 1 on a large count reaches the cap 3.605.
  VelloxModel capped = table_model("binary", {{0}}, {CfeTable{{key1(1.0), {1e6, {1e6}}}}}, {0.5});
  const double a = capped.cfe_smooth;
  const ColumnList c2 = apply_cat_fold_evidence(capped, std::vector<double>{1.0}, 1, 1);
  EXPECT_EQ(c2[0][0], 1e6 / (1.32 * a + 1e6) * 3.605);
  // Difference kind: unclamped m - p.
  VelloxModel diff = table_model("regression", {{0}}, {CfeTable{{key1(1.0), {3.0, {30.0}}}}}, {2.0});
  const ColumnList c3 = apply_cat_fold_evidence(diff, std::vector<double>{1.0, 5.0}, 2, 1);
  const double m1 = (30.0 + a * 2.0) / (a + 3.0);
  EXPECT_EQ(c3[0][0], 3.0 / (1.32 * a + 3.0) * (m1 - 2.0));
  EXPECT_EQ(c3[1][0], 2.0 + c3[0][0]);  // combined: base p + sum / 1
  EXPECT_EQ(c3[1][1], 2.0);              // no tuple knows the key: the base value
}

TEST(CatFoldEvidence, NineColumnLayout) {
  // Three single columns and one pair, aggmax on: A1 A2 A3 A(pair), combined,
  // order-1 mean, order-1 max, order-2 mean, order-2 max.
  const std::vector<double> x = {1.0, 2.0, 3.0, 2.0, 1.0, 1.0};  // 2 rows x 3 columns
  const int64_t pair_key = hash_tuple_keys(x, 2, 3, std::vector<uint64_t>{0, 1})[0];
  VelloxModel m = table_model(
      "regression", {{0}, {1}, {2}, {0, 1}},
      {CfeTable{{key1(1.0), {5.0, {10.0}}}}, CfeTable{{key1(2.0), {2.0, {-3.0}}}},
       CfeTable{{key1(3.0), {7.0, {1.0}}}, {key1(1.0), {1.0, {9.0}}}}, CfeTable{{pair_key, {4.0, {4.0}}}}},
      {0.5});
  EXPECT_EQ(cat_fold_evidence_column_count(m), 9u);
  const ColumnList cols = apply_cat_fold_evidence(m, x, 2, 3);
  ASSERT_EQ(cols.size(), 9u);
  const double a = 20.0;
  const auto ev = [&](double n, double s) { return n / (1.32 * a + n) * ((s + a * 0.5) / (a + n) - 0.5); };
  const double r0[4] = {ev(5, 10), ev(2, -3), ev(7, 1), ev(4, 4)};
  const double r1[4] = {0.0, 0.0, ev(1, 9), 0.0};
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(cols[t][0], r0[t]);
    EXPECT_EQ(cols[t][1], r1[t]);
  }
  // The sum is built from 0.0 in tuple order, so floating-point equality with the code's own sum
  // can hold. Combined divides all four terms by 4^0.723; the order-1 mean divides the three
  // singles by 3^0.723.
  const double sum0 = ((0.0 + r0[0]) + r0[1]) + r0[2];
  EXPECT_EQ(cols[4][0], 0.5 + (sum0 + r0[3]) / std::pow(4.0, 0.723));
  EXPECT_EQ(cols[5][0], 0.5 + sum0 / std::pow(3.0, 0.723));
  EXPECT_EQ(cols[6][0], std::max({r0[0], r0[1], r0[2]}));
  // Only one pair tuple exists, so the order-2 mean is 0.5 + r0[3] / 1 and the order-2 max is
  // r0[3].
  EXPECT_EQ(cols[7][0], 0.5 + r0[3]);
  EXPECT_EQ(cols[8][0], r0[3]);
  EXPECT_EQ(cols[8][1], 0.0);
}

TEST(CatFoldEvidence, MulticlassApplication) {
  // D = 3: per class the mean column and the max column.
  VelloxModel m = table_model("multiclass", {{0}, {1}},
                              {CfeTable{{key1(1.0), {4.0, {3.0, 1.0, 0.0}}}},
                               CfeTable{{key1(1.0), {2.0, {0.0, 0.0, 2.0}}}}},
                              {0.5, 0.3, 0.2});
  const ColumnList cols = apply_cat_fold_evidence(m, std::vector<double>{1.0, 1.0}, 1, 2);
  ASSERT_EQ(cols.size(), 6u);
  const double a = 20.0;
  // Per class d, the prior is p[d] and the sum is that class's target sum. For class 0 of table 0:
  // m1 = (3 + 20 × 0.5) / 24 ≈ 0.542, and the logit gap is clamped to ±3.605.
  const auto ev = [&](double n, double s, double p, double cap) {
    const double m1 = (s + a * p) / (a + n);
    return n / (1.32 * a + n) * std::clamp(lg(m1) - lg(p), -cap, cap);
  };
  const double p[3] = {0.5, 0.3, 0.2};
  const double s0[3] = {3.0, 1.0, 0.0};
  const double s1[3] = {0.0, 0.0, 2.0};
  for (int d = 0; d < 3; ++d) {
    const double e0 = ev(4, s0[d], p[d], 3.605);
    const double e1 = ev(2, s1[d], p[d], 3.605);
    // Class d owns columns 2d (the mean, around lg(p[d])) and 2d + 1 (the max of the two
    // evidences).
    EXPECT_EQ(cols[2 * d][0], lg(p[d]) + (e0 + e1) / std::pow(2.0, 0.723)) << d;
    EXPECT_EQ(cols[2 * d + 1][0], std::max(e0, e1)) << d;
  }
}

TEST(CatFoldEvidence, ResidualColumns) {
  VelloxModel m = table_model("regression", {{0}}, {}, {});
  m.cfe_resid_tables = {CfeTable{{key1(1.0), {10.0, {5.0}}}}};
  m.cfe_resid_prior = 0.1;
  // No fold evidence fitted (cfe_n_out 0): only the residual group.
  EXPECT_TRUE(apply_cat_fold_evidence(m, std::vector<double>{1.0}, 1, 1).empty());
  const ColumnList cols = apply_cfe_residuals(m, std::vector<double>{1.0, 2.0}, 2, 1);
  ASSERT_EQ(cols.size(), 2u);
  // n = 10, s = 5, prior 0.1: (5 + 20 × 0.1) / 30 ≈ 0.233, gap ≈ 0.133, shrink 10 / 36.4 ≈ 0.275,
  // so r ≈ 0.0366. The unseen value 2.0 gets 0 evidence and the bare prior.
  const double r = (10.0 / (1.32 * 20.0 + 10.0)) * ((2.0 + 5.0) / 30.0 - 0.1);
  EXPECT_EQ(cols[0][0], r);
  EXPECT_EQ(cols[0][1], 0.0);
  EXPECT_EQ(cols[1][0], 0.1 + r);
  EXPECT_EQ(cols[1][1], 0.1);
  EXPECT_EQ(cfe_residual_column_count(m), 2u);
  // The divisor counts every tuple, also those beyond the residual tables.
  m.cfe_tuples = {{0}, {0}, {0}};
  const ColumnList three = apply_cfe_residuals(m, std::vector<double>{1.0}, 1, 1);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[1][0], 0.1 + r / std::pow(3.0, 0.723));
}

// ---- fitting ----

struct Data {
  // Row-major values: cols cells per row, rows rows.
  std::vector<double> x;
  std::vector<double> y;
  uint64_t rows = 0, cols = 0;
};

// Column 0: a strong category, 1: a weaker one, 2: noise codes, 3: numeric.
Data make_data(uint64_t rows, uint64_t seed, bool multiclass = false) {
  // Regression target: 0.5 × c0, plus 1 when c1 is 2, plus uniform noise, so column 2 never
  // affects y. The multiclass label is c0, or c0 + 1 for about 30% of rows, modulo 3.
  Data d;
  d.rows = rows;
  d.cols = 4;
  Rng rng(seed);
  for (uint64_t i = 0; i < rows; ++i) {
    const double c0 = static_cast<double>(rng.uniform_below(4));
    const double c1 = static_cast<double>(rng.uniform_below(3));
    const double c2 = static_cast<double>(rng.uniform_below(5));
    d.x.insert(d.x.end(), {c0, c1, c2, rng.uniform_f64()});
    const double noise = rng.uniform_f64();
    if (multiclass) {
      d.y.push_back(static_cast<double>((static_cast<uint64_t>(c0) + (noise < 0.3 ? 1 : 0)) % 3));
    } else {
      d.y.push_back(c0 * 0.5 + (c1 == 2.0 ? 1.0 : 0.0) + noise);
    }
  }
  return d;
}

VelloxModel fit_model(const std::string& task) {
  // The first three columns are categorical. Seed 11 is the seed the fit tests pass to
  // cfe_fold_assignment to rebuild the deal.
  VelloxModel m;
  m.task = task;
  m.cat_fold_evidence = true;
  m.cat_features = {true, true, true, false};
  m.seed = 11;
  return m;
}

TEST(CatFoldEvidence, FitDoesNothingWithoutItsInputs) {
  const Data d = make_data(60, 1);
  struct Case {
    const char* what;
    uint64_t rows;
    void (*edit)(VelloxModel&);
  };
  const Case cases[] = {
      {"39 rows", 39, [](VelloxModel&) {}},
      {"switched off", 60, [](VelloxModel& m) { m.cat_fold_evidence = false; }},
      {"no categorical column", 60, [](VelloxModel& m) { m.cat_features = {false, false, false}; }},
      {"categorical flag beyond the columns", 60, [](VelloxModel& m) { m.cat_features = {false, false, false, false, true}; }},
  };
  // Each case pre-fills one tuple, a prior and cfe_n_out. A fit that does nothing must return no
  // columns and must clear all of them.
  for (const Case& c : cases) {
    VelloxModel m = fit_model("regression");
    m.cfe_tuples = {{0}};
    m.cfe_prior = {1.0};
    m.cfe_n_out = 1;
    c.edit(m);
    EXPECT_TRUE(fit_cat_fold_evidence(m, d.x, d.y, c.rows, d.cols).empty()) << c.what;
    EXPECT_TRUE(m.cfe_tuples.empty() && m.cfe_tables.empty() && m.cfe_prior.empty()) << c.what;
    EXPECT_EQ(m.cfe_n_out, 0u) << c.what;
  }
  // Constant categorical columns: every single score is 0.
  Data flat = d;
  // Setting the three categorical cells of every row to 3.0 leaves one category per column, so no
  // tuple carries signal.
  for (uint64_t i = 0; i < flat.rows; ++i) flat.x[i * 4] = flat.x[i * 4 + 1] = flat.x[i * 4 + 2] = 3.0;
  VelloxModel m = fit_model("regression");
  EXPECT_TRUE(fit_cat_fold_evidence(m, flat.x, flat.y, flat.rows, flat.cols).empty());
}

// The fitted tables are the grouping of the training rows, and each tuple's
// A column is the out-of-fold evidence from the other folds' rows.
TEST(CatFoldEvidence, FitTablesAndOutOfFoldColumns) {
  Data d = make_data(200, 3);
  // Row 5's key is MISSING_TUPLE_KEY in tuples using column 0. It is left out of the groups, and
  // the check below expects 0 evidence (n = 0).
  d.x[5 * 4 + 0] = kNaN;   // row 5 has no key in tuples with column 0
  d.x[7 * 4 + 1] = 99.0;   // a code of one row: only one fold knows it
  VelloxModel m = fit_model("regression");
  // cfe_max_pairs 0 forbids two-column tuples only; the size check below still allows triples.
  m.cfe_max_pairs = 0;
  const ColumnList cols = fit_cat_fold_evidence(m, d.x, d.y, d.rows, d.cols);
  ASSERT_FALSE(m.cfe_tuples.empty());
  EXPECT_EQ(m.cfe_n_out, 1u);
  for (const auto& t : m.cfe_tuples) EXPECT_NE(t.size(), 2u);  // no pairs, triples still considered
  EXPECT_EQ(cols.size(), cat_fold_evidence_column_count(m));
  double mean = 0.0;
  for (const double v : d.y) mean += v;
  EXPECT_EQ(m.cfe_prior, (std::vector<double>{mean / 200.0}));

  // Rebuilds the fold deal the test assumes the fit used: seed 11 with 5 folds asked for 200 rows.
  const std::vector<uint8_t> fold = cfe_fold_assignment(11, 200, cfe_fold_count(5, 200));
  const double a = 20.0, p = m.cfe_prior[0];
  for (size_t t = 0; t < m.cfe_tuples.size(); ++t) {
    const std::vector<int64_t> keys = hash_tuple_keys(d.x, d.rows, d.cols, m.cfe_tuples[t]);
    std::map<int64_t, std::pair<double, double>> groups;
    for (uint64_t i = 0; i < d.rows; ++i) {
      if (keys[i] == MISSING_TUPLE_KEY) continue;
      groups[keys[i]].first += 1.0;
      groups[keys[i]].second += d.y[i];
    }
    ASSERT_EQ(m.cfe_tables[t].size(), groups.size());
    for (const auto& [k, g] : groups) {
      const auto& entry = m.cfe_tables[t].at(k);
      EXPECT_EQ(entry.first, g.first);
      EXPECT_NEAR(entry.second[0], g.second, 1e-9);
    }
    // Brute force: for each row, count and sum the targets of rows with the same key in other
    // folds. n = 0 gives 0 evidence.
    for (uint64_t i = 0; i < d.rows; ++i) {
      double n = 0.0, s = 0.0;
      for (uint64_t j = 0; j < d.rows; ++j) {
        if (keys[i] != MISSING_TUPLE_KEY && keys[j] == keys[i] && fold[j] != fold[i]) {
          n += 1.0;
          s += d.y[j];
        }
      }
      const double want = n / (1.32 * a + n) * ((s + a * p) / (a + n) - p);
      EXPECT_NEAR(cols[t][i], want, 1e-12) << t << " " << i;
    }
  }
  // The lone code: counted in the table, no evidence for its own row.
  const auto only = std::find(m.cfe_tuples.begin(), m.cfe_tuples.end(), std::vector<uint64_t>{1});
  ASSERT_NE(only, m.cfe_tuples.end());
  const size_t t1 = static_cast<size_t>(only - m.cfe_tuples.begin());
  // Row 7 holds the only 99 in column 1, so the table counts it once while its own row sees no
  // other-fold rows and gets 0.
  EXPECT_EQ(m.cfe_tables[t1].at(key1(99.0)).first, 1.0);
  EXPECT_EQ(cols[t1][7], 0.0);
}

// B and C columns of the fit: the wide-prior evidence and ln(1 + n) of the
// other folds' rows.
TEST(CatFoldEvidence, FitDualPriorAndCounterColumns) {
  const Data d = make_data(120, 4);
  VelloxModel m = fit_model("regression");
  m.cfe_dual_prior = true;
  m.cfe_counter = true;
  // With all multi-column tuples forbidden, the layout is A, B and C for each single tuple, plus
  // three shared columns.
  m.cfe_max_pairs = m.cfe_max_triples = m.cfe_max_quads = 0;
  const ColumnList cols = fit_cat_fold_evidence(m, d.x, d.y, d.rows, d.cols);
  ASSERT_FALSE(m.cfe_tuples.empty());
  EXPECT_EQ(cols.size(), 3 * m.cfe_tuples.size() + 3);
  const std::vector<uint8_t> fold = cfe_fold_assignment(11, d.rows, cfe_fold_count(5, d.rows));
  const double a = 20.0, p = m.cfe_prior[0];
  const std::vector<int64_t> keys = hash_tuple_keys(d.x, d.rows, d.cols, m.cfe_tuples[0]);
  for (uint64_t i = 0; i < d.rows; ++i) {
    double n = 0.0, s = 0.0;
    for (uint64_t j = 0; j < d.rows; ++j) {
      if (keys[j] == keys[i] && fold[j] != fold[i]) {
        n += 1.0;
        s += d.y[j];
      }
    }
    // B uses 16a both as the shrink constant and as the prior weight in the mean. C is ln(1 + n)
    // over the same other-fold rows.
    EXPECT_NEAR(cols[1][i], n / (16 * a + n) * ((s + 16 * a * p) / (16 * a + n) - p), 1e-12) << i;
    EXPECT_EQ(cols[2][i], std::log(1.0 + n)) << i;
  }
}

TEST(CatFoldEvidence, MulticlassFit) {
  const Data d = make_data(150, 5, true);
  VelloxModel m = fit_model("multiclass");
  const ColumnList cols = fit_cat_fold_evidence(m, d.x, d.y, d.rows, d.cols);
  EXPECT_EQ(m.cfe_n_out, 3u);
  ASSERT_EQ(cols.size(), 6u);
  std::vector<double> share(3, 0.0);
  // The prior is each class's share of the 150 labels. Labels are one-hot per class, so each
  // entry's class sums add up to its count.
  for (const double v : d.y) share[static_cast<size_t>(v)] += 1.0;
  for (double& s : share) s /= 150.0;
  EXPECT_EQ(m.cfe_prior, share);
  for (const auto& [key, entry] : m.cfe_tables[0]) {
    EXPECT_EQ(entry.second.size(), 3u);
    EXPECT_EQ(entry.second[0] + entry.second[1] + entry.second[2], entry.first);
  }
  // Labels 0 only: one class, nothing fitted.
  VelloxModel one = fit_model("multiclass");
  // All labels 0 leave a single class, so the fit returns no columns.
  const std::vector<double> zeros(150, 0.0);
  EXPECT_TRUE(fit_cat_fold_evidence(one, d.x, zeros, d.rows, d.cols).empty());
}

TEST(CatFoldEvidence, FitIsTheSameOnAnyThreadCount) {
  for (const char* task : {"regression", "binary", "multiclass"}) {
    Data d = make_data(300, 9, std::string(task) != "regression");
    if (std::string(task) == "binary") {
      // Binary targets threshold the regression target at 0.5.
      for (double& v : d.y) v = v > 0.5 ? 1.0 : 0.0;
    }
    VelloxModel one = fit_model(task), many = fit_model(task);
    // One and four workers must give exactly equal columns, tuples and tables, compared with
    // EXPECT_EQ on doubles rather than within a tolerance.
    const ColumnList a = WorkerPool(1).run([&] { return fit_cat_fold_evidence(one, d.x, d.y, d.rows, d.cols); });
    const ColumnList b = WorkerPool(4).run([&] { return fit_cat_fold_evidence(many, d.x, d.y, d.rows, d.cols); });
    EXPECT_EQ(a, b) << task;
    EXPECT_EQ(one.cfe_tuples, many.cfe_tuples) << task;
    EXPECT_EQ(one.cfe_tables, many.cfe_tables) << task;
    EXPECT_FALSE(a.empty()) << task;
    // Prediction-time columns have the training layout and the same bits on
    // any thread count.
    const ColumnList applied = WorkerPool(1).run([&] { return apply_cat_fold_evidence(one, d.x, d.rows, d.cols); });
    EXPECT_EQ(applied.size(), a.size()) << task;
    EXPECT_EQ(WorkerPool(4).run([&] { return apply_cat_fold_evidence(one, d.x, d.rows, d.cols); }), applied)
        << task;
  }
}

}  // namespace
}  // namespace vellox
