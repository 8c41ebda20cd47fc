#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "model/post/refine_leaf_fit.h"
#include "tree_fixtures.h"

namespace vellox {
namespace {

struct Data {
  BinnedData bins;
  std::vector<double> x;
  uint64_t n = 0;
};

TEST(RefineLeafFit, TermModesAndQuadraticGate) {
  std::mt19937_64 rng(1);
  Data d;
  d.n = 50;
  d.x = testing::random_rows(rng, 50, 3);
  d.bins = testing::make_bins(testing::even_edges(3, 10), {}, d.x, 50);
  d.bins.is_categorical = {false, true};  // feature 2 lies beyond the list: numeric
  VelloxModel m;
  struct Case {
    const char* name;
    bool linear, quadratic, ramp, searched;
    uint64_t n_rows;
    RefineTerms::Mode mode;
    uint64_t k;
    size_t pairs;
    bool empty_slots;
  };
  const Case cases[] = {
      {"nothing", false, false, false, false, 50, RefineTerms::Mode::None, 0, 0, false},
      {"ramp", false, false, true, false, 50, RefineTerms::Mode::Ramp, 2, 0, false},
      {"linear", true, false, true, false, 50, RefineTerms::Mode::Linear, 2, 0, false},
      {"quadratic needs linear", false, true, false, false, 50, RefineTerms::Mode::None, 0, 0,
       false},
      {"linear quadratic", true, true, false, false, 50, RefineTerms::Mode::Linear, 2, 1, false},
      {"searched pairs, 4,999 rows", true, true, false, true, 4999, RefineTerms::Mode::Linear, 2,
       1, false},
      {"searched pairs, 5,000 rows", true, true, false, true, 5000, RefineTerms::Mode::Linear, 2,
       0, false},
      {"unsearched, 5,000 rows", true, true, false, false, 5000, RefineTerms::Mode::Linear, 2, 1,
       false},
  };
  for (const Case& c : cases) {
    m.leaf_linear = c.linear;
    m.leaf_quadratic = c.quadratic;
    m.ramp = c.ramp;
    m.ramp_k = 2;
    m.auto_interactions = c.searched;
    m.numeric_interaction_pairs = {{0, 2}};
    const RefineTerms t = refine_terms(m, d.bins, c.n_rows);
    EXPECT_EQ(t.mode, c.mode) << c.name;
    EXPECT_EQ(t.k, c.k) << c.name;
    EXPECT_EQ(t.pairs.size(), c.pairs) << c.name;
    EXPECT_EQ(t.empty_ramp_slots, c.empty_slots) << c.name;
  }
  EXPECT_EQ(refine_terms(m, d.bins, 50).numeric, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(refine_terms(m, d.bins, 50).scale, (std::vector<double>{10.0, 10.0, 10.0}));

  // leaf_linear without a numeric feature falls back to ramp mode with empty slots.
  d.bins.is_categorical = {true, true, true};
  m.leaf_linear = true;
  m.ramp = true;
  const RefineTerms fallback = refine_terms(m, d.bins, 50);
  EXPECT_EQ(fallback.mode, RefineTerms::Mode::Ramp);
  EXPECT_TRUE(fallback.empty_ramp_slots);
}

// One leaf's fit on hand-made rows: feature 0 with bins 0..9 (scale 10).
struct LeafCase {
  Data d;
  std::vector<uint32_t> rows;
  std::vector<uint8_t> eligible;
  std::vector<double> g, h;
};

LeafCase leaf_case(size_t n, size_t n_cols) {
  LeafCase c;
  c.d.n = n;
  for (size_t r = 0; r < n; ++r) {
    for (size_t f = 0; f < n_cols; ++f) c.d.x.push_back(5.0 + 10.0 * static_cast<double>((r + 3 * f) % 10));
  }
  c.d.bins = testing::make_bins(testing::even_edges(n_cols, 10), {}, c.d.x, n);
  for (size_t r = 0; r < n; ++r) {
    c.rows.push_back(static_cast<uint32_t>(r));
    c.eligible.push_back(1);
    // g = 0.5 - 0.1 * bin of feature 0: a slope of 0.1 per bin, 1 per scaled unit.
    c.g.push_back(0.5 - 0.1 * static_cast<double>(c.d.bins.bin_indices[r]));
    c.h.push_back(1.0);
  }
  return c;
}

TEST(RefineLeafFit, LeafFitForms) {
  VelloxModel m;
  m.ramp = true;
  m.ramp_k = 2;
  LeafFitSettings s{1.0, 0.0, 0.0};
  {
    // One kept slot, no pairs: the single-slope form, per raw bin, at any row count.
    LeafCase c = leaf_case(2, 2);
    const RefineTerms terms = refine_terms(m, c.d.bins, c.d.n);
    std::vector<double> slopes(2, 0.0), quad;
    LeafFitScratch scratch;
    const std::vector<uint32_t> slots = {0, NO_FEATURE};
    const double v = fit_refined_leaf({c.rows, c.eligible, c.g, c.h}, s, terms, c.d.bins, slots,
                                      false, slopes, quad, scratch);
    // Rows at bins 0 and 1: x = 0, 0.1; g = 0.5, 0.4; ridge value -0.9 / 3.
    // Slope b = -(Sgx - Sg mu) / (Sxx - Sx mu) = 1 per scaled unit -> 0.1 per bin.
    EXPECT_NEAR(slopes[0], 0.1, 1e-12);
    EXPECT_EQ(slopes[1], 0.0);
    EXPECT_NEAR(v, -0.3 - 0.05 * 1.0, 1e-12);
  }
  {
    // Two kept slots and 2 rows: too few for the joint form, ridge value only.
    LeafCase c = leaf_case(2, 2);
    const RefineTerms terms = refine_terms(m, c.d.bins, c.d.n);
    std::vector<double> slopes(2, 0.0), quad;
    LeafFitScratch scratch;
    const std::vector<uint32_t> slots = {0, 1};
    const double v = fit_refined_leaf({c.rows, c.eligible, c.g, c.h}, s, terms, c.d.bins, slots,
                                      false, slopes, quad, scratch);
    EXPECT_DOUBLE_EQ(v, -0.9 / 3.0);
    EXPECT_EQ(slopes, (std::vector<double>{0.0, 0.0}));
  }
  {
    // Joint form with 30 rows and a tiny ridge recovers the slope of feature 0
    // and none on feature 1.
    LeafCase c = leaf_case(30, 2);
    const RefineTerms terms = refine_terms(m, c.d.bins, c.d.n);
    std::vector<double> slopes(2, 0.0), quad;
    LeafFitScratch scratch;
    const std::vector<uint32_t> slots = {0, 1};
    LeafFitSettings tiny{1.0, 0.0, 1e-9};
    fit_refined_leaf({c.rows, c.eligible, c.g, c.h}, tiny, terms, c.d.bins, slots, false, slopes,
                     quad, scratch);
    EXPECT_NEAR(slopes[0], 0.1, 1e-6);
    EXPECT_NEAR(slopes[1], 0.0, 1e-6);
  }
  {
    // A feature constant over the leaf with no ridge: the solve fails and
    // the leaf keeps its ridge value with zero slopes.
    LeafCase c = leaf_case(30, 2);
    for (size_t r = 0; r < 30; ++r) c.d.bins.bin_indices[30 + r] = 4;
    const RefineTerms terms = refine_terms(m, c.d.bins, c.d.n);
    std::vector<double> slopes(2, 0.0), quad;
    LeafFitScratch scratch;
    const std::vector<uint32_t> slots = {1, 0};
    double sg = 0.0;
    for (double g : c.g) sg += g;
    LeafFitSettings none{1.0, 0.0, 0.0};
    // Slot 0 holds the constant feature: the joint system is singular.
    const double v = fit_refined_leaf({c.rows, c.eligible, c.g, c.h}, none, terms, c.d.bins, slots,
                                      false, slopes, quad, scratch);
    EXPECT_EQ(v, -sg / 31.0);
    EXPECT_EQ(slopes, (std::vector<double>{0.0, 0.0}));
  }
  {
    // l1 above |Sg| makes the ridge value exactly 0; a lookup leaf keeps no slopes.
    LeafCase c = leaf_case(30, 2);
    const RefineTerms terms = refine_terms(m, c.d.bins, c.d.n);
    std::vector<double> slopes(2, 0.0), quad;
    LeafFitScratch scratch;
    const std::vector<uint32_t> slots = {0, NO_FEATURE};
    LeafFitSettings l1{1.0, 100.0, 0.0};
    EXPECT_EQ(fit_refined_leaf({c.rows, c.eligible, c.g, c.h}, l1, terms, c.d.bins, slots, true,
                               slopes, quad, scratch),
              0.0);
    EXPECT_EQ(slopes, (std::vector<double>{0.0, 0.0}));
    // No eligible row: value 0.
    std::fill(c.eligible.begin(), c.eligible.end(), 0);
    EXPECT_EQ(fit_refined_leaf({c.rows, c.eligible, c.g, c.h}, s, terms, c.d.bins, slots, false,
                               slopes, quad, scratch),
              0.0);
    EXPECT_EQ(slopes, (std::vector<double>{0.0, 0.0}));
  }
}

}  // namespace
}  // namespace vellox
