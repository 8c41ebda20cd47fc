#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "model/leaf_post_fixture.h"
#include "model/multiclass/multiout_coupled.h"
#include "model/multiclass/multiout_experts.h"
#include "test_leaf_fixture.h"
#include "tree/leaf/lookup_refit.h"
#include "tree/tree_builder.h"
#include "tree/walk/walk_binned.h"

namespace vellox {
namespace {

using leaf_fixture::leaf_problem;
using leaf_fixture::LeafProblem;

DecisionTree single_leaf() {
  TreeBuilder b = tree_builder_with_capacity(1);
  add_node(b);
  return tree_from_builder(std::move(b));
}

// Class-major gradients of K classes: class k of row r is sign_r * scale_k,
// every hessian h.
struct ClassStats {
  std::vector<double> g, h;
};

ClassStats class_stats(const std::vector<double>& sign, uint64_t K, double h = 0.25) {
  ClassStats s;
  const size_t n = sign.size();
  s.g.resize(K * n);
  s.h.assign(K * n, h);
  for (uint64_t k = 0; k < K; ++k) {
    const double scale = k == 0 ? 1.0 : (k == 1 ? -1.0 : 0.3 * static_cast<double>(k));
    for (size_t r = 0; r < n; ++r) s.g[k * n + r] = sign[r] * scale;
  }
  return s;
}

std::vector<uint32_t> first_rows(uint32_t n) {
  std::vector<uint32_t> r(n);
  for (uint32_t i = 0; i < n; ++i) r[i] = i;
  return r;
}

bool same_expert(const std::optional<LeafLookupExpert>& e, const LeafLookupExpert& want) {
  return e && e->n_cells == want.n_cells && e->pair_stride == want.pair_stride &&
         e->triple_stride == want.triple_stride && e->feature == want.feature && e->feature2 == want.feature2 &&
         e->feature3 == want.feature3;
}

const ExpertSearchSettings kPlain{1.0, 0.0, 1.0};

TEST(LeafLookupExperts, NeedThreeClassesTwoKeyColumnsAndEightLeafRows) {
  // Column 0 carries the signal (4 values), column 1 is noise (3 values).
  std::vector<uint16_t> a, b;
  std::vector<double> sign;
  for (uint16_t r = 0; r < 60; ++r) {
    a.push_back(r % 4);
    b.push_back((r / 4) % 3);
    sign.push_back(r % 4 < 2 ? 1.0 : -1.0);
  }
  const LeafProblem p = leaf_problem({a, b}, {4, 3}, {}, 0, sign);
  const DecisionTree t = single_leaf();
  const ClassStats s3 = class_stats(sign, 3);
  const LeafExpertList all = select_leaf_lookup_experts(t, p.data, s3.g, s3.h, first_rows(60), 3, kPlain);
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0].has_value());
  EXPECT_EQ(all[0]->feature, 0u);
  // K = 2: never an expert.
  const ClassStats s2 = class_stats(sign, 2);
  EXPECT_FALSE(select_leaf_lookup_experts(t, p.data, s2.g, s2.h, first_rows(60), 2, kPlain)[0].has_value());
  // A 7-row leaf is below max(2K, 8) = 8; 8 rows are enough.
  EXPECT_FALSE(select_leaf_lookup_experts(t, p.data, s3.g, s3.h, first_rows(7), 3, kPlain)[0].has_value());
  EXPECT_TRUE(select_leaf_lookup_experts(t, p.data, s3.g, s3.h, first_rows(8), 3, kPlain)[0].has_value());
  // A single key column: nothing to choose between.
  const LeafProblem one = leaf_problem({a}, {4}, {}, 0, sign);
  EXPECT_FALSE(select_leaf_lookup_experts(t, one.data, s3.g, s3.h, first_rows(60), 3, kPlain)[0].has_value());
}

TEST(LeafLookupExperts, APairTyingTheBestSingleLosesToIt) {
  // Two copies of one binary key: the exact pair has the same cells.
  std::vector<uint16_t> a;
  std::vector<double> sign;
  for (uint16_t r = 0; r < 40; ++r) {
    a.push_back(r % 2);
    sign.push_back(r % 2 ? 1.0 : -1.0);
  }
  const LeafProblem p = leaf_problem({a, a}, {2, 2}, {}, 0, sign);
  const ClassStats s = class_stats(sign, 3);
  const LeafExpertList e = select_leaf_lookup_experts(single_leaf(), p.data, s.g, s.h, first_rows(40), 3, kPlain);
  EXPECT_TRUE(same_expert(e[0], {2, 0, 0, NO_FEATURE, 0, NO_FEATURE}));
}

TEST(LeafLookupExperts, WideColumnsPairIntoHashedCells) {
  // 20 x 20 = 400 > 256 values: the pair is hashed into clamp(rows / 10, 8, 32)
  // cells. The signal is the parity of a + b, which an even cell count keeps.
  std::vector<uint16_t> a, b;
  std::vector<double> sign;
  for (uint16_t r = 0; r < 400; ++r) {
    a.push_back(r % 20);
    b.push_back((r / 20 + 3 * r) % 20);
    sign.push_back((a.back() + b.back()) % 2 ? 1.0 : -1.0);
  }
  const LeafProblem p = leaf_problem({a, b}, {20, 20}, {}, 0, sign);
  const ClassStats s = class_stats(sign, 3);
  const LeafExpertList e = select_leaf_lookup_experts(single_leaf(), p.data, s.g, s.h, first_rows(200), 3, kPlain);
  EXPECT_TRUE(same_expert(e[0], {20, 0, 0, 1, 0, NO_FEATURE}));
  const LeafExpertList all = select_leaf_lookup_experts(single_leaf(), p.data, s.g, s.h, first_rows(400), 3, kPlain);
  EXPECT_TRUE(same_expert(all[0], {32, 0, 0, 1, 0, NO_FEATURE}));
}

TEST(LeafLookupExperts, AThreeWayKeyBecomesAnExactTripleThatTheCopiesRefit) {
  // The sign is the parity of three binary keys: no single column or pair
  // explains it. 96 rows reach max(16K, 48) = 48.
  std::vector<uint16_t> a, b, c;
  std::vector<double> sign;
  for (uint16_t r = 0; r < 96; ++r) {
    a.push_back(r & 1);
    b.push_back((r >> 1) & 1);
    c.push_back((r >> 2) & 1);
    sign.push_back((a.back() ^ b.back() ^ c.back()) ? -1.0 : 1.0);
  }
  const LeafProblem p = leaf_problem({a, b, c}, {2, 2, 2}, {}, 0, sign);
  const ClassStats s = class_stats(sign, 3);
  const LeafExpertList e = select_leaf_lookup_experts(single_leaf(), p.data, s.g, s.h, first_rows(96), 3, kPlain);
  ASSERT_TRUE(same_expert(e[0], {8, 2, 0, 1, 2, 2}));
  // 47 rows: no triple search.
  const LeafExpertList small =
      select_leaf_lookup_experts(single_leaf(), p.data, s.g, s.h, first_rows(47), 3, kPlain);
  ASSERT_TRUE(small[0].has_value());
  EXPECT_EQ(small[0]->feature3, NO_FEATURE);

  // Class 0's copy refits a table of the triple key.
  DecisionTree copy = single_leaf();
  const LookupFitParams params{1.0, 0.0, 1.0, 1.0, false};
  refit_cat_lookups(copy, p.data, std::span<const double>(s.g).subspan(0, 96),
                    std::span<const double>(s.h).subspan(0, 96), first_rows(96), params, e, nullptr);
  ASSERT_TRUE(copy.cat_lookups[0].has_value());
  const CatLookup& tab = *copy.cat_lookups[0];
  EXPECT_EQ(tab.feature3, 2u);
  EXPECT_EQ(tab.pair_stride, 2u);
  EXPECT_EQ(tab.triple_stride, 2u);
  ASSERT_EQ(tab.bin_values.size(), 8u);
  for (uint32_t r = 0; r < 8; ++r) {
    // g = -1 (odd parity) gives a positive cell, g = +1 a negative one.
    EXPECT_EQ(predict_value_binned(copy, p.data, r) > 0.0, sign[r] < 0.0) << r;
  }
}

TEST(JointLookupLeaves, LightCellsKeepTheCoupledValueAndSmoothingHalvesAtWeightS) {
  // Uniform probabilities: each row adds 3 * (1/3)(2/3) = 2/3 to its cell's
  // weight. Key values 0 and 1 hold 3 rows each (W = 2), value 2 one row.
  const uint64_t K = 3;
  const std::vector<uint16_t> key{0, 0, 0, 1, 1, 1, 2, 0, 1};
  const std::vector<double> labels{0, 1, 0, 2, 2, 1, 0, 0, 2};
  // Key value 0 gets a fourth row (row 7), so W = 8/3; value 1 too (row 8).
  const std::vector<uint16_t> other{0, 1, 0, 1, 0, 1, 0, 1, 0};
  const LeafProblem p = leaf_problem({key, other}, {3, 2}, {}, 0, std::vector<double>(9, 0.0));
  const std::vector<double> probs(9 * K, 1.0 / 3.0);
  const DecisionTree t = single_leaf();
  VelloxModel m = leaf_post::default_model();
  m.task = "multiclass";
  m.lambda_reg = 1.0;
  m.min_child_weight = 1.0;
  m.newton_decrement_cap = 100.0;
  const std::vector<uint32_t> rows = first_rows(9);
  const CoupledValues cv = coupled_node_values(m, t, p.data, labels, probs, 0.0, rows, K);
  LeafExpertList experts(1);
  experts[0] = LeafLookupExpert{3, 0, 0, NO_FEATURE, 0, NO_FEATURE};

  m.cat_lookup_smooth = 0.0;
  const JointLookupLeaves raw = fit_joint_lookup_leaves(m, t, p.data, labels, probs, cv, experts, rows, K);
  m.cat_lookup_smooth = 8.0 / 3.0;
  const JointLookupLeaves smooth = fit_joint_lookup_leaves(m, t, p.data, labels, probs, cv, experts, rows, K);
  ASSERT_EQ(raw.size(), K);
  double centred = 0.0;
  for (uint64_t k = 0; k < K; ++k) {
    ASSERT_TRUE(raw[k][0].has_value());
    const CatLookup& r = *raw[k][0];
    const CatLookup& s = *smooth[k][0];
    const double coupled = cv.values[k];
    EXPECT_EQ(r.default_value, coupled);
    EXPECT_EQ(r.bin_values[2], coupled);  // W = 2/3 below min_child_weight
    EXPECT_EQ(s.bin_values[2], coupled);
    for (int cell = 0; cell < 2; ++cell) {
      EXPECT_NEAR(s.bin_values[cell], 0.5 * (coupled + r.bin_values[cell]), 1e-14) << k << cell;
    }
    centred += r.bin_values[0];
  }
  EXPECT_NEAR(centred, 0.0, 1e-12);
  // Class 2 is over-represented in cell 1 (rows 3, 4, 8): its solution is positive.
  EXPECT_GT(raw[2][0]->bin_values[1], 0.0);
  // Fewer than two cells of enough weight: no tables.
  m.min_child_weight = 3.0;
  const JointLookupLeaves none = fit_joint_lookup_leaves(m, t, p.data, labels, probs, cv, experts, rows, K);
  for (uint64_t k = 0; k < K; ++k) EXPECT_FALSE(none[k][0].has_value());
  // Coupled values of another structure: nothing.
  const JointLookupLeaves mismatch =
      fit_joint_lookup_leaves(m, t, p.data, labels, probs, CoupledValues{}, experts, rows, K);
  EXPECT_FALSE(mismatch[0][0].has_value());

  // A copy taking a joint table drops its leaf terms.
  DecisionTree copy = single_leaf();
  copy.ramp_k = 2;
  copy.ramp_features = {1, 0};
  copy.ramp_slopes = {0.5, 0.25};
  copy.leaf_pair_features = {0, 1};
  copy.leaf_pair_slopes = {0.1};
  set_joint_lookup(copy, 0, *raw[1][0]);
  EXPECT_EQ(copy.ramp_features, (std::vector<uint32_t>{NO_FEATURE, NO_FEATURE}));
  EXPECT_EQ(copy.ramp_slopes, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(copy.leaf_pair_features, (std::vector<uint32_t>{NO_FEATURE, NO_FEATURE}));
  EXPECT_EQ(copy.leaf_pair_slopes, (std::vector<double>{0.0}));
  EXPECT_DOUBLE_EQ(predict_value_binned(copy, p.data, 3), raw[1][0]->bin_values[1]);
}

// Sample weights weigh a row's statistics in the coupled values and the
// joint tables (its count stays): rows of weight 0, or of a weight that
// counts as 0, can be relabelled without changing either, and weights of 1
// change nothing at all.
TEST(JointLookupLeaves, SampleWeightsWeighCoupledValuesAndTables) {
  const uint64_t K = 3;
  const std::vector<uint16_t> key{0, 0, 0, 1, 1, 1, 2, 0, 1, 0};
  const std::vector<uint16_t> other{0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  const LeafProblem p = leaf_problem({key, other}, {3, 2}, {}, 0, std::vector<double>(10, 0.0));
  std::vector<double> probs;
  for (int r = 0; r < 10; ++r) probs.insert(probs.end(), {0.2 + 0.05 * r, 0.5 - 0.05 * r, 0.3});
  const std::vector<double> labels{0, 1, 0, 2, 2, 1, 0, 0, 2, 1};
  std::vector<double> relabelled = labels;
  relabelled[2] = 2;
  relabelled[4] = 0;
  relabelled[9] = 0;
  const std::vector<double> weights{1.0, 2.0, 0.0, 1.5, -1.0, 1.0, 3.0, 1.0, 0.5, std::nan("")};
  const std::vector<double> ones(10, 1.0);
  const DecisionTree t = single_leaf();
  VelloxModel m = leaf_post::default_model();
  m.task = "multiclass";
  m.min_child_weight = 0.5;
  m.newton_decrement_cap = 100.0;
  m.cat_lookup_smooth = 1.0;
  LeafExpertList experts(1);
  experts[0] = LeafLookupExpert{3, 0, 0, NO_FEATURE, 0, NO_FEATURE};
  const std::vector<uint32_t> rows = first_rows(10);
  const auto fit = [&](const std::vector<double>& y, std::optional<std::span<const double>> w) {
    const CoupledValues cv = coupled_node_values(m, t, p.data, y, probs, 0.0, rows, K, w);
    const JointLookupLeaves joint = fit_joint_lookup_leaves(m, t, p.data, y, probs, cv, experts, rows, K, w);
    std::vector<double> out = cv.values;
    for (uint64_t k = 0; k < K; ++k) {
      EXPECT_TRUE(joint[k][0].has_value());
      if (joint[k][0]) out.insert(out.end(), joint[k][0]->bin_values.begin(), joint[k][0]->bin_values.end());
    }
    EXPECT_EQ(cv.counts, std::vector<uint32_t>{10});
    return out;
  };
  const std::vector<double> weighted = fit(labels, std::span<const double>(weights));
  EXPECT_EQ(fit(relabelled, std::span<const double>(weights)), weighted);
  EXPECT_NE(fit(labels, std::nullopt), weighted);
  EXPECT_NE(fit(relabelled, std::nullopt), fit(labels, std::nullopt));
  EXPECT_EQ(fit(labels, std::span<const double>(ones)), fit(labels, std::nullopt));
}

}  // namespace
}  // namespace vellox
