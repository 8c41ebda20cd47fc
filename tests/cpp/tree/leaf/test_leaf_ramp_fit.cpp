/*
 * Tests the ramp and pair-product leaf fits against hand-computed references and pins the row and
 * feature counts at which fit_cat_lookup returns these shapes. grid_problem supplies a 4 x 3 grid
 * with a product term, shared by several of these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_leaf_fixture.h"
#include "tree/leaf/leaf_lookup_fit.h"
#include "tree/leaf/leaf_ramp_fit.h"

namespace vellox {
namespace {

using leaf_fixture::leaf_problem;
using leaf_fixture::LeafProblem;

TEST(FitLeafRamp, OneFeatureRampHasTheCentredNewtonCoefficients) {
  // Feature 0: bins 0..9 of 10 edges, one row missing; g falls with the bin.
  const std::vector<uint16_t> x{0, 1, 2, 3, 4, 5, 6, 7, 8, MISSING_BIN};
  const std::vector<double> g{2.0, 1.7, 1.1, 0.9, 0.2, -0.1, -0.8, -1.2, -1.5, 0.3};
  const LeafProblem p = leaf_problem({}, {}, {x}, 10, g);
  const double lambda = 2.0, D = 0.4;
  const std::optional<LeafRamp> ramp = fit_leaf_ramp(p.data, p.leaf(), lambda, D);
  ASSERT_TRUE(ramp.has_value());
  // Literal reference: x = bin / 10, the missing row at x = 0 (it counts in G and H).
  double sxh = 0, sxg = 0, sxxh = 0, G = 0, H = 0;
  for (size_t r = 0; r < x.size(); ++r) {
    const double xr = x[r] == MISSING_BIN ? 0.0 : x[r] / 10.0;
    sxh += xr;
    sxg += xr * g[r];
    sxxh += xr * xr;
    G += g[r];
    H += 1.0;
  }
  const double mean = sxh / H;
  // Centred second moment of x: with unit hessians, sum x^2 minus (sum x)^2 / H.
  const double V = sxxh - sxh * sxh / H;
  const double Gc = sxg - G * mean;
  // Damped Newton slope on the centred x, with lambda added to the variance.
  const double beta = -Gc / (lambda + V);
  EXPECT_EQ(ramp->k, 1u);
  EXPECT_EQ(ramp->feature2, UINT64_MAX);
  // The fit's slope is per bin, while the reference x is bin / 10, so the reference beta is
  // divided by 10.
  EXPECT_NEAR(ramp->slope, beta / 10.0, 1e-12);
  // The intercept puts the ramp at D at the mean x.
  EXPECT_NEAR(ramp->intercept, D - mean * beta, 1e-12);
  EXPECT_NEAR(ramp->score, 0.5 * Gc * Gc / (lambda + V) * 10.0 / 18.0, 1e-12);
}

TEST(FitLeafRamp, FeatureWithOneDistinctBinOrTooFewRowsGivesNoRamp) {
  const std::vector<double> g{1, -1, 1, -1, 1, -1, 1, -1};
  const LeafProblem flat = leaf_problem({}, {}, {std::vector<uint16_t>(8, 3)}, 8, g);
  // All eight rows sit in bin 3, so the feature has one distinct bin.
  EXPECT_FALSE(fit_leaf_ramp(flat.data, flat.leaf(), 1.0, 0.0).has_value());
  const std::vector<uint16_t> five{0, 1, 2, 3, 4, MISSING_BIN, MISSING_BIN, MISSING_BIN};
  const LeafProblem few = leaf_problem({}, {}, {five}, 8, g);
  // Only five of the eight rows have a bin; the other three are missing.
  EXPECT_FALSE(fit_leaf_ramp(few.data, few.leaf(), 1.0, 0.0).has_value());
}

// Rows 0..n-1 of a 4 x 3 grid (b1 = r % 4, b2 = r / 4 % 3) with main effects
// and a strong product term.
LeafProblem grid_problem(size_t n) {
  std::vector<uint16_t> a, b;
  std::vector<double> g;
  for (size_t r = 0; r < n; ++r) {
    a.push_back(r % 4);
    b.push_back((r / 4) % 3);
    // The product term is centred at the mean bins, 1.5 for a over 0..3 and 1.0 for b over 0..2.
    g.push_back(-(a.back() + b.back()) - 6.0 * (a.back() - 1.5) * (b.back() - 1.0));
  }
  return leaf_problem({}, {}, {a, b}, 4, g);
}

TEST(FitCatLookup, RampNeedsEightRowsAndProductTwelve) {
  const LookupFitParams params{0.1, 0.0, 1.0, 0.0, false};
  const auto kind = [&](size_t n) {
    const LeafProblem p = grid_problem(n);
    // The variant index identifies the fitted kind: 0 means no fit and 3 means LeafPairProduct.
    return fit_cat_lookup(p.data, p.leaf(), 0.0, params, std::nullopt, nullptr).index();
  };
  EXPECT_EQ(kind(7), 0u);   // nothing
  EXPECT_NE(kind(11), 3u);  // no pair product below 12 rows
  EXPECT_EQ(kind(12), 3u);  // LeafPairProduct
}

TEST(FitLeafPairProduct, TermsReproduceTheLeafMeanAtTheDefault) {
  const LeafProblem p = grid_problem(24);
  const double D = -0.7;
  const std::optional<LeafPairProduct> q = fit_leaf_pair_product(p.data, p.leaf(), 0.1, D);
  ASSERT_TRUE(q.has_value());
  // Hessian-weighted mean output over the rows equals D.
  double sum = 0;
  for (const uint32_t r : p.rows) {
    // Bins are stored column by column, so feature 1 of row r sits n_rows entries after feature 0.
    const double b1 = p.data.bin_indices[r], b2 = p.data.bin_indices[p.data.n_rows + r];
    sum += q->intercept + q->slope * b1 + q->slope2 * b2 + q->pair_slope * b1 * b2;
  }
  // All hessians are 1, so the plain mean over the 24 rows is the hessian-weighted mean.
  EXPECT_NEAR(sum / 24.0, D, 1e-12);
  EXPECT_GT(q->score, 0.0);
}

TEST(FitCatLookup, ElevenEligibleFeaturesSkipThePairProduct) {
  const LeafProblem base = grid_problem(24);
  std::vector<std::vector<uint16_t>> cols;
  for (size_t f = 0; f < 11; ++f) {
    std::vector<uint16_t> c(24);
    // Even f copies grid column a and odd f copies column b, giving eleven eligible features that
    // repeat two columns.
    for (size_t r = 0; r < 24; ++r) c[r] = base.data.bin_indices[(f % 2) * 24 + r];
    cols.push_back(c);
  }
  const LeafProblem p = leaf_problem({}, {}, cols, 4, base.g);
  const LookupFitParams params{0.1, 0.0, 1.0, 0.0, false};
  EXPECT_NE(fit_cat_lookup(p.data, p.leaf(), 0.0, params, std::nullopt, nullptr).index(), 3u);
}

}  // namespace
}  // namespace vellox
