/*
 * Checks that build_engineered_matrix puts the engineered columns after each row's raw values, and
 * that engineered_column_count agrees with the width it reports. Each test builds a VelloxModel by
 * hand and sets only the fields that one encoding reads. It then compares the matrix with values
 * worked out from the interaction formulas, or with the output of calling apply_ordered_ctr,
 * apply_cat_fold_evidence and apply_cfe_residuals directly. Rows are row-major, and each row spans
 * the raw columns followed by the engineered ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/encodings/cat_fold_evidence.h"
#include "model/encodings/engineered_matrix.h"
#include "model/encodings/ordered_ctr.h"
#include "model/encodings/tuple_keys.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(EngineeredMatrix, WithoutEngineeredColumnsACopy) {
  const std::vector<double> x = {1.0, kNaN, 3.0, 4.0};
  // With no interaction pairs and no encodings, the matrix is the input unchanged, NaN included,
  // at the raw width.
  const EngineeredMatrix e = build_engineered_matrix(VelloxModel{}, x, 2, 2);
  EXPECT_EQ(e.width, 2u);
  ASSERT_EQ(e.values.size(), 4u);
  EXPECT_TRUE(std::isnan(e.values[1]));
  EXPECT_EQ(e.values[3], 4.0);
  EXPECT_FALSE(has_engineered_columns(VelloxModel{}));
  // Zero rows still report the raw width and hold no values.
  const EngineeredMatrix empty = build_engineered_matrix(VelloxModel{}, {}, 0, 3);
  EXPECT_EQ(empty.width, 3u);
  EXPECT_TRUE(empty.values.empty());
  VelloxModel pairs;
  pairs.numeric_interaction_pairs = {{0, 1}, {1, 2}};
  const EngineeredMatrix none = build_engineered_matrix(pairs, {}, 0, 3);
  // The width counts one product column per numeric pair even when there are no rows: 3 raw
  // columns plus 2 pairs gives 5.
  EXPECT_EQ(none.width, 5u);
  EXPECT_TRUE(none.values.empty());
}

TEST(EngineeredMatrix, InteractionCodes) {
  struct Case {
    double a, b, product, code;
  };
  // Codes for pair {0,1} follow the formula rebuilt in the ColumnOrder test. The first value is
  // truncated toward zero and multiplied by 67, then XORed with the second times 97, and masked to
  // 8 bits. For (1, 2), 67 XOR 194 is 129, and (1.9, 2.7) truncates to the same 129. A negative
  // input wraps: -1 gives -67, masked to 189. A NaN in either value makes both columns NaN, while
  // infinity still yields a finite code.
  const Case cases[] = {
      {1.0, 2.0, 2.0, 129.0},    {2.0, 1.0, 2.0, 231.0},   {-1.0, 0.0, -0.0, 189.0},
      {0.0, 0.0, 0.0, 0.0},      {1.9, 2.7, 1.9 * 2.7, 129.0}, {3.0, -2.0, -6.0, 247.0},
      {0.0, kInf, kNaN, 159.0},  {2.0, kNaN, kNaN, kNaN},  {kNaN, 1.0, kNaN, kNaN},
  };
  VelloxModel m;
  m.numeric_interaction_pairs = {{0, 1}};
  m.categorical_interaction_pairs = {{0, 1}};
  // NaN never compares equal, so an expected NaN is matched with isnan.
  const auto same = [](double got, double want) { return std::isnan(want) ? std::isnan(got) : got == want; };
  for (const Case& c : cases) {
    const EngineeredMatrix e = build_engineered_matrix(m, std::vector<double>{c.a, c.b}, 1, 2);
    ASSERT_EQ(e.width, 4u);
    EXPECT_TRUE(same(e.values[2], c.product)) << c.a << " " << c.b << ": " << e.values[2];
    EXPECT_TRUE(same(e.values[3], c.code)) << c.a << " " << c.b << ": " << e.values[3];
  }
}

// The binding order: raw, numeric products, categorical codes, ordered
// statistics, fold evidence, residuals; row r's engineered values start at
// r * width + n_cols.
TEST(EngineeredMatrix, ColumnOrder) {
  VelloxModel m;
  m.task = "regression";
  m.numeric_interaction_pairs = {{0, 2}};
  m.categorical_interaction_pairs = {{1, 0}};
  m.ordered_ctr_prior = 0.5;
  m.ordered_ctr_features = {1};
  m.ordered_ctr_maps = {OrderedCtrMap{{2, 0.75}}};
  m.ordered_ctr_count_maps = {OrderedCtrMap{{2, 1.25}}};
  m.cfe_tuples = {{1}};
  // Key of category 2 on a one-column tuple, so the fold tables below match row 0, whose column 1
  // holds 2.0.
  const int64_t key2 = hash_tuple_keys(std::vector<double>{2.0}, 1, 1, std::vector<uint64_t>{0})[0];
  m.cfe_tables = {CfeTable{{key2, {3.0, {6.0}}}}};
  m.cfe_prior = {1.0};
  m.cfe_n_out = 1;
  m.cfe_aggmax = false;
  m.cfe_resid_tables = {CfeTable{{key2, {3.0, {0.3}}}}};
  m.cfe_resid_prior = 0.0;
  const std::vector<double> x = {1.5, 2.0, 4.0, -1.0, 7.0, 0.5};
  const uint64_t k = engineered_column_count(m, 3);
  // One product, one categorical code, then seven columns from the three applied groups, which the
  // check on the group sizes below confirms.
  EXPECT_EQ(k, 1u + 1u + 2u + 3u + 2u);
  const EngineeredMatrix e = build_engineered_matrix(m, x, 2, 3);
  ASSERT_EQ(e.width, 3 + k);
  ASSERT_EQ(e.values.size(), 2 * e.width);

  std::vector<std::vector<double>> want(2);
  for (uint64_t r = 0; r < 2; ++r) {
    const double* row = x.data() + r * 3;
    auto& w = want[r];
    w.assign(row, row + 3);
    w.push_back(row[0] * row[2]);
    // Expected code for pair {1,0}: column 1 is the first member, so it gets the 67 multiplier.
    w.push_back(static_cast<double>(((static_cast<uint64_t>(static_cast<int64_t>(row[1])) * 67) ^
                                     (static_cast<uint64_t>(static_cast<int64_t>(row[0])) * 97)) & 255));
  }
  const ColumnList ctr = apply_ordered_ctr(m, x, 2, 3);
  const ColumnList cfe = apply_cat_fold_evidence(m, x, 2, 3);
  const ColumnList res = apply_cfe_residuals(m, x, 2, 3);
  ASSERT_EQ(ctr.size() + cfe.size() + res.size(), k - 2);
  // The group order must follow the binding order: ordered statistics, then fold evidence, then
  // residuals.
  for (const ColumnList* group : {&ctr, &cfe, &res}) {
    for (const auto& col : *group) {
      for (uint64_t r = 0; r < 2; ++r) want[r].push_back(col[r]);
    }
  }
  for (uint64_t r = 0; r < 2; ++r) {
    const std::vector<double> got(e.values.begin() + r * e.width, e.values.begin() + (r + 1) * e.width);
    EXPECT_EQ(got, want[r]) << r;
  }
  // Index 5 is the first ordered statistic, after 3 raw columns, one product and one code.
  EXPECT_EQ(e.values[5], 0.75);        // row 0: statistic of code 2
  EXPECT_EQ(e.values[e.width + 5], 0.5);  // row 1: unseen code 7, the prior
  // Index 7 comes after the 5 raw and interaction columns and the 2 ordered columns.
  EXPECT_NE(e.values[7], 0.0);         // row 0's fold evidence column
}

}  // namespace
}  // namespace vellox
