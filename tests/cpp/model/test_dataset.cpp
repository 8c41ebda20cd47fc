/*
 * Tests for building a training dataset. They check how many bin edges a column gets for its row
 * count, which arguments the payload keeps as given, how split_pessimism is clamped, how an
 * evaluation set is binned against the training edges, and the exact text, type and order of
 * argument errors. Each case starts from distinct_args, where every value is distinct and so fills
 * as many bins as the count allows, then moves the args into build_dataset. expect_error runs a
 * callable and needs one exception type with exact message text; no throw, or any other
 * std::exception, is recorded as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/dataset.h"
#include "tree/bins/bin_rows.h"
#include "util/errors.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// rows x cols of distinct values (column c of row r: r * cols + c).
DatasetArgs distinct_args(uint64_t rows, uint64_t cols) {
  DatasetArgs a;
  a.n_rows = rows;
  a.n_cols = cols;
  a.x.resize(rows * cols);
  for (uint64_t i = 0; i < a.x.size(); ++i) a.x[i] = static_cast<double>(i);
  a.y.assign(rows, 1.0);
  return a;
}

template <class Error>
void expect_error(const std::function<void()>& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "expected: " << text;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type: " << e.what();
  }
}

TEST(Dataset, BinCountIsLimitedByRows) {
  struct Case { uint64_t rows, num_bins, used; };
  // The cases mark the row limit: 131 rows give 32 bins and 132 give 33. Fewer rows, or none, stay
  // at 32. num_bins caps the count, so 2000 rows give 256 or 64, and num_bins 0 gives 0.
  for (const Case& c : {Case{100, 256, 32}, Case{2000, 256, 256}, Case{2000, 64, 64}, Case{131, 256, 32},
                        Case{132, 256, 33}, Case{0, 256, 32}, Case{5000, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, num_bins " << c.num_bins);
    EXPECT_EQ(dataset_bin_count(c.num_bins, c.rows), c.used);
    // Zero rows or zero bins are checked only through dataset_bin_count, since build_dataset
    // rejects a matrix with no rows.
    if (c.rows == 0 || c.num_bins == 0) continue;
    DatasetArgs a = distinct_args(c.rows, 1);
    a.num_bins = c.num_bins;
    const DatasetPayload p = build_dataset(std::move(a));
    EXPECT_EQ(p.binned.bin_edges[0].size(), c.used);  // distinct values fill every bin
    // Only the edge count is limited; the payload keeps the num_bins it was given.
    EXPECT_EQ(p.num_bins, c.num_bins);                // kept as given
  }
}

TEST(Dataset, PayloadAndProperties) {
  DatasetArgs a = distinct_args(50, 3);
  a.max_cat_bins = 7;
  a.split_pessimism = 0.25;
  const std::vector<double> x = a.x;
  const DatasetPayload p = build_dataset(std::move(a));
  EXPECT_EQ(p.n_rows, 50u);
  EXPECT_EQ(p.n_features_raw, 3u);
  EXPECT_EQ(p.n_features(), 3u);
  EXPECT_FALSE(p.has_eval());
  EXPECT_EQ(p.x, x);
  EXPECT_EQ(p.y, std::vector<double>(50, 1.0));
  EXPECT_EQ(p.cat_features, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(p.max_cat_bins, 7u);
  EXPECT_EQ(p.binned.split_pessimism, 0.25);
  EXPECT_EQ(p.binned.n_rows, 50u);
}

TEST(Dataset, SplitPessimismIsNotNegative) {
  // -0.0 is included because the stored value must be +0.0; the signbit check tells the two zeros
  // apart.
  for (double v : {-1.0, kNaN, -0.0}) {
    DatasetArgs a = distinct_args(4, 1);
    a.split_pessimism = v;
    const DatasetPayload p = build_dataset(std::move(a));
    EXPECT_EQ(p.binned.split_pessimism, 0.0);
    EXPECT_FALSE(std::signbit(p.binned.split_pessimism));
  }
}

TEST(Dataset, EvaluationSetUsesTheTrainingEdges) {
  DatasetArgs a = distinct_args(40, 2);
  // Column 1 cycles through codes 0..3 and is declared categorical, so its edges are those four
  // codes.
  for (uint64_t r = 0; r < 40; ++r) a.x[r * 2 + 1] = static_cast<double>(r % 4);  // codes 0..3
  a.cat_features = {false, true};
  a.eval_x_given = a.eval_y_given = true;
  a.eval_n_rows = 3;
  a.eval_n_cols = 2;
  // Row-major input: the three rows are (-5, 2), (35, 7) and (NaN, 1).
  a.eval_x = {-5, 2, 35, 7, kNaN, 1};  // code 7 was never seen
  a.eval_y = {0.5, 1.5, 2.5};
  const DatasetPayload p = build_dataset(std::move(a));
  ASSERT_TRUE(p.has_eval());
  const EvalSet& ev = *p.eval_set;
  EXPECT_EQ(ev.n_eval_rows, 3u);
  EXPECT_EQ(ev.eval_y, (std::vector<double>{0.5, 1.5, 2.5}));
  EXPECT_EQ(ev.eval_x.size(), 6u);
  // The evaluation bins must match what bin_columns_parallel gives with the training edges and
  // categorical flags.
  EXPECT_EQ(ev.bins, bin_columns_parallel(ev.eval_x, 3, 2, p.binned.bin_edges, p.binned.is_categorical));
  // Feature-major: column 0 is rows (-5, 35, NaN), column 1 codes (2, 7, 1).
  EXPECT_EQ(ev.bins[0], 0);            // below the smallest edge
  EXPECT_EQ(ev.bins[2], MISSING_BIN);  // NaN
  EXPECT_EQ(ev.bins[3], 2);            // code 2
  EXPECT_EQ(ev.bins[4], MISSING_BIN);  // a code training never saw
  // Numeric column 0 gives key 0 to every row. Categorical column 1 gives its bin, with the unseen
  // code as MISSING_BIN.
  EXPECT_EQ(ev.lookup_keys, (std::vector<uint16_t>{0, 0, 0, 2, MISSING_BIN, 1}));
}

TEST(Dataset, ChecksAndTheirOrder) {
  // y length first.
  expect_error<ValueError>([] {
    DatasetArgs a = distinct_args(5, 2);
    a.y.resize(4);
    // A bad cat_features and eval_x_given are also set, to show that the y length error is raised
    // before them.
    a.cat_features = {true};
    a.eval_x_given = true;
    build_dataset(std::move(a));
  }, "y length (4) must equal X rows (5)");
  // Then cat_features length (a non-empty list of another width).
  expect_error<ValueError>([] {
    DatasetArgs a = distinct_args(5, 2);
    a.cat_features = {true, false, true};
    a.eval_x_given = true;
    build_dataset(std::move(a));
  }, "cat_features length (3) must equal X width (2)");
  // Only after binning: exactly one of eval_x / eval_y.
  for (bool x_given : {true, false}) {
    expect_error<ValueError>([x_given] {
      DatasetArgs a = distinct_args(5, 2);
      a.eval_x_given = x_given;
      a.eval_y_given = !x_given;
      // The type error is set but not raised, because the pairing check comes first when only one
      // side is given.
      a.eval_type_error = "not raised: only one side given";
      build_dataset(std::move(a));
    }, "eval_x and eval_y must be provided together");
  }
  // Both given: the caller's type error comes before the shape checks.
  expect_error<TypeError>([] {
    DatasetArgs a = distinct_args(5, 2);
    a.eval_x_given = a.eval_y_given = true;
    a.eval_type_error = "'list' object is not an instance of 'ndarray'";
    // A width of 3 would fail the shape check, but the caller's type error is reported first.
    a.eval_n_cols = 3;
    build_dataset(std::move(a));
  }, "'list' object is not an instance of 'ndarray'");
  expect_error<ValueError>([] {
    DatasetArgs a = distinct_args(5, 2);
    a.eval_x_given = a.eval_y_given = true;
    a.eval_n_rows = 2;
    a.eval_n_cols = 3;
    a.eval_x.assign(6, 0.0);
    a.eval_y.assign(1, 0.0);
    build_dataset(std::move(a));
  }, "eval_x width (3) must equal X width (2)");
  expect_error<ValueError>([] {
    DatasetArgs a = distinct_args(5, 2);
    a.eval_x_given = a.eval_y_given = true;
    a.eval_n_rows = 2;
    a.eval_n_cols = 2;
    a.eval_x.assign(4, 0.0);
    a.eval_y.assign(3, 0.0);
    build_dataset(std::move(a));
  }, "eval_y length (3) must equal eval_x rows (2)");
}

TEST(Dataset, EdgeShapes) {
  // No rows, in the training matrix or the evaluation set, train no model.
  expect_error<ValueError>([] { build_dataset(distinct_args(0, 3)); }, "x must have at least one row");
  expect_error<ValueError>(
      [] {
        DatasetArgs a = distinct_args(4, 3);
        a.eval_x_given = a.eval_y_given = true;
        a.eval_n_cols = 3;
        build_dataset(std::move(a));
      },
      "eval_x must have at least one row");
  // No columns.
  const DatasetPayload q = build_dataset(distinct_args(4, 0));
  EXPECT_EQ(q.n_features(), 0u);
  EXPECT_EQ(q.binned.non_missing_offsets, (std::vector<uint64_t>{0}));
}

}  // namespace
}  // namespace vellox
