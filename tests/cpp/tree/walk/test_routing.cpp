/*
 * Routes every split kind (numeric, categorical mask, interval mask on a numeric column, oblique
 * and categorical pair) through the binned and raw walkers over one shared four-column layout.
 * Each case gives the side the binned walk must take and the raw answer, which can blend both
 * children when the raw value does not decide. The checks also cover mask bits beyond the listed
 * bins, the three-way pair route, raw category matching, and feature or row indices outside the
 * data, which throw InternalError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tree/walk/routing.h"
#include "tree/walk/walk_binned.h"
#include "tree/walk/walk_raw.h"
#include "tree_fixtures.h"

namespace vellox {
namespace {

using testing::cat_pair_split;
using testing::cat_split;
using testing::make_bins;
using testing::numeric_split;
using testing::oblique_split;
using testing::stump;

// Raw rows use NaN as a missing value. Each case chooses the missing side through the split's
// missing flag.
const double NaN = std::nan("");

// Columns: 0 numeric (edges 1..8), 1 categorical (codes 2, 3, 5, 9),
// 2 categorical (codes 10, 20, 30), 3 numeric (edges 0, 10, 20).
const std::vector<std::vector<double>> kEdges = {
    {1, 2, 3, 4, 5, 6, 7, 8}, {2, 3, 5, 9}, {10, 20, 30}, {0, 10, 20}};
// Marks columns 1 and 2 categorical, so their bins index into the code lists instead of the edge
// lists.
const std::vector<bool> kCat = {false, true, true, false};

// One routing case: a split, a raw row over the four columns, and the expected answers.
struct RouteCase {
  std::string name;
  SplitCandidate split;
  std::vector<double> row;
  char binned;  // 'L' or 'R'
  char raw;     // 'L', 'R' or 'B' (both children blended)
};

// Pair node maps: codes 2, 3, 5, 9 -> buckets 0, 1, 7, 2; codes 10, 20, 30 ->
// buckets 7, 0, 1. Cells 63 (7, 7) and 8 (1, 0) go left with k = 8.
SplitCandidate pair(uint8_t k, bool missing_left = true) {
  // Cells are numbered bucketA * k + bucketB, so with k = 8 code 5 (bucket 7) and code 10 (bucket
  // 7) give 7*8+7 = 63, and code 3 (bucket 1) with code 20 (bucket 0) gives 8.
  return cat_pair_split(1, 2, {0, 1, 7, 2}, {7, 0, 1}, (uint64_t{1} << 63) | (uint64_t{1} << 8),
                        k, missing_left);
}

// Worked cells: code 2 (bucket 0) with code 20 (bucket 0) gives cell 0, which is not in the mask,
// so it goes right. With k = 9, codes 5 and 10 give 7*9+7 = 70, past the 64-bit mask, so the
// binned walk falls to the missing side and the raw walk blends.
std::vector<RouteCase> route_cases() {
  return {
      {"numeric bin 5 of t=5", numeric_split(0, 5), {6, 2, 10, 0}, 'L', 'L'},
      {"numeric bin 0", numeric_split(0, 5), {0.5, 2, 10, 0}, 'L', 'L'},
      {"numeric bin 6", numeric_split(0, 5), {6.5, 2, 10, 0}, 'R', 'R'},
      {"numeric above all edges", numeric_split(0, 5), {99, 2, 10, 0}, 'R', 'R'},
      {"numeric missing left", numeric_split(0, 5, true), {NaN, 2, 10, 0}, 'L', 'L'},
      {"numeric missing right", numeric_split(0, 5, false), {NaN, 2, 10, 0}, 'R', 'R'},
      {"numeric bin beyond edges", numeric_split(0, 20), {99, 2, 10, 0}, 'L', 'L'},
      {"categorical code 3 in mask", cat_split(1, {0b1010}), {0, 3, 10, 0}, 'L', 'L'},
      {"categorical code 9 in mask", cat_split(1, {0b1010}), {0, 9, 10, 0}, 'L', 'L'},
      {"categorical code 2 not in mask", cat_split(1, {0b1010}), {0, 2, 10, 0}, 'R', 'R'},
      {"categorical code 5 not in mask", cat_split(1, {0b1010}), {0, 5, 10, 0}, 'R', 'R'},
      {"categorical unknown code", cat_split(1, {0b1010}, false), {0, 4, 10, 0}, 'R', 'B'},
      {"categorical near code 3", cat_split(1, {0b1010}, false), {0, 2.7, 10, 0}, 'R', 'L'},
      {"categorical missing", cat_split(1, {0b1010}, true), {0, NaN, 10, 0}, 'L', 'L'},
      {"categorical empty mask", cat_split(1, {}), {0, 3, 10, 0}, 'R', 'R'},
      {"interval split near edge 3", cat_split(0, {0b100}), {2.7, 2, 10, 0}, 'L', 'L'},
      {"interval split between edges", cat_split(0, {0b100}), {2.3, 2, 10, 0}, 'L', 'B'},
      {"interval split above edges", cat_split(0, {0b100}), {100, 2, 10, 0}, 'R', 'B'},
      {"oblique 4 * 0.5 <= 2", oblique_split(0, NO_FEATURE, 0.5f, 0.0f, 2.0f), {5, 2, 10, 0},
       'L', 'L'},
      {"oblique 5 * 0.5 > 2", oblique_split(0, NO_FEATURE, 0.5f, 0.0f, 2.0f), {6, 2, 10, 0}, 'R',
       'R'},
      {"oblique first missing", oblique_split(0, NO_FEATURE, 0.5f, 0.0f, 2.0f, false),
       {NaN, 2, 10, 0}, 'R', 'R'},
      {"oblique two features", oblique_split(0, 3, 0.5f, 1.0f, 3.0f), {5, 2, 10, 5}, 'L', 'L'},
      {"oblique two features over", oblique_split(0, 3, 0.5f, 1.0f, 3.0f), {5, 2, 10, 15}, 'R',
       'R'},
      {"oblique second missing", oblique_split(0, 3, 0.5f, 1.0f, 3.0f, false), {1, 2, 10, NaN},
       'R', 'R'},
      {"pair cell 63", pair(8), {0, 5, 10, 0}, 'L', 'L'},
      {"pair cell 8", pair(8), {0, 3, 20, 0}, 'L', 'L'},
      {"pair cell 0", pair(8), {0, 2, 20, 0}, 'R', 'R'},
      {"pair cell 70 with k=9", pair(9, false), {0, 5, 10, 0}, 'R', 'B'},
      {"pair k=0", pair(0, true), {0, 3, 20, 0}, 'L', 'B'},
      {"pair first missing", pair(8, false), {0, NaN, 20, 0}, 'R', 'R'},
      {"pair second missing", pair(8, false), {0, 3, NaN, 0}, 'R', 'B'},
      {"pair second unknown", pair(8, true), {0, 3, 25, 0}, 'L', 'B'},
  };
}

// Each case gets a one-row binned dataset built from its raw row, then the split test, the leaf
// index, and the binned and raw predictions are checked against the same expected side.
TEST(Routing, EveryKindOnBinnedAndRawRows) {
  for (RouteCase& rc : route_cases()) {
    SCOPED_TRACE(rc.name);
    const BinnedData d = make_bins(kEdges, kCat, rc.row, 1);
    const bool left = rc.binned == 'L';
    EXPECT_EQ(split_goes_left(rc.split, d, 0), left);
    // Leaf values are -1 (left child, node 1) and 1 (right child, node 2). The blend -0.5 equals
    // (30*(-1) + 10*1) / 40, the leaf values weighted by the stump's last two arguments.
    const DecisionTree t = stump(rc.split, -1.0, 1.0, 30, 10);
    EXPECT_EQ(leaf_index_binned(t, d, 0), left ? 1u : 2u);
    // Predicts from the bin matrix with stride 1 at row 0.
    EXPECT_EQ(predict_value_bins(t, d.bin_indices, 1, 0, {}), left ? -1.0 : 1.0);
    const double expected_raw = rc.raw == 'L' ? -1.0 : rc.raw == 'R' ? 1.0 : -0.5;
    EXPECT_EQ(predict_raw(t, d, rc.row), expected_raw);
    // The leaf-index walk sends unknown categories right and undecided pairs
    // to the missing side.
    const uint32_t raw_leaf = leaf_index_raw(t, d, rc.row);
    if (rc.raw != 'B') {
      EXPECT_EQ(raw_leaf, rc.raw == 'L' ? 1u : 2u);
    } else if (rc.split.is_cat_pair) {
      EXPECT_EQ(raw_leaf, rc.split.missing_goes_left ? 1u : 2u);
    } else {
      // Blended cases that are not pairs, including interval masks on numeric columns, always get
      // the right child from the leaf-index walk.
      EXPECT_EQ(raw_leaf, 2u);
    }
  }
}

// With the default stump, leaf 1 holds -1 and leaf 2 holds 1.
TEST(Routing, CategoricalMaskOnDirectBins) {
  const DecisionTree t = stump(cat_split(0, {0b1010}));
  // Bins 1 and 3 left, 0 and 2 right, 64 and above right (beyond the mask).
  const std::vector<std::pair<uint16_t, uint32_t>> cases = {
      {1, 1}, {3, 1}, {0, 2}, {2, 2}, {64, 2}, {65, 2}, {MISSING_BIN, 1}};
  // MISSING_BIN goes to leaf 1, the split's default missing side here.
  for (const auto& [bin, leaf] : cases) {
    const std::vector<uint16_t> bins{bin};
    EXPECT_EQ(leaf_index_bins(t, bins, 1, 0), leaf) << bin;
    EXPECT_EQ(predict_value_rowbins_plain(t, bins, 1, 0), leaf == 1 ? -1.0 : 1.0) << bin;
  }
}

TEST(Routing, CatPairRoutesAnswerThreeWays) {
  const DecisionTree t8 = stump(pair(8));
  const DecisionTree t9 = stump(pair(9));
  // Feature-major bins of two rows; the pair reads features 1 and 2:
  // row 0 (bin 2, bin 0) -> cell 63; row 1 (bin 0, bin 1) -> cell 0.
  const std::vector<uint16_t> bins = {0, 0, 2, 0, 0, 1, 0, 0};
  // Row 0 reads bin 2 of feature 1 (bucket 7) and bin 0 of feature 2 (bucket 7), which gives cell
  // 63, in the mask.
  EXPECT_EQ(cat_pair_route_bins(t8, 0, bins, 2, 0), ROUTE_LEFT);
  EXPECT_EQ(cat_pair_route_bins(t8, 0, bins, 2, 1), ROUTE_RIGHT);
  // The same row under k = 9 gives cell 70, which no mask bit covers.
  EXPECT_EQ(cat_pair_route_bins(t9, 0, bins, 2, 0), ROUTE_UNDECIDED);
  const std::vector<uint16_t> beyond = {0, 0, 4, 0, 0, 0, 0, 0};  // bin 4 beyond map A
  // Map A has four entries, so bin 4 has no bucket.
  EXPECT_EQ(cat_pair_route_bins(t8, 0, beyond, 2, 0), ROUTE_UNDECIDED);
  // Raw: 4.8 matches code 5 within 0.5; 4.4 matches nothing.
  EXPECT_EQ(cat_pair_route_raw(t8, 0, kEdges, std::vector<double>{0, 4.8, 10, 0}), ROUTE_LEFT);
  EXPECT_EQ(cat_pair_route_raw(t8, 0, kEdges, std::vector<double>{0, 4.4, 10, 0}),
            ROUTE_UNDECIDED);
  // A raw NaN on the second feature leaves the route undecided even though missing goes left; the
  // caller settles it.
  EXPECT_EQ(cat_pair_route_raw(t8, 0, kEdges, std::vector<double>{0, 5, NaN, 0}),
            ROUTE_UNDECIDED);
}

// The expectations fit a check of only the first code not below the value: 2.3 finds 3, which is
// 0.7 away, so there is no match even though code 2 is 0.3 away.
TEST(Routing, RawCategoryMatchWithinHalf) {
  const std::vector<double> codes = {2, 3};
  EXPECT_EQ(category_match(codes, 2.7), std::optional<size_t>(1));
  EXPECT_EQ(category_match(codes, 1.8), std::optional<size_t>(0));
  EXPECT_FALSE(category_match(codes, 2.3).has_value());
  EXPECT_FALSE(category_match(codes, 3.6).has_value());
  EXPECT_FALSE(category_match(codes, NaN).has_value());
  EXPECT_FALSE(edge_lower_bound({}, 1.0).has_value());
  // A value above every code gives the list's length (2), while an empty list gives no position at
  // all.
  EXPECT_EQ(edge_lower_bound(codes, 9.0), std::optional<size_t>(2));
}

TEST(Routing, FeatureOutsideTheBinsIsAFault) {
  const BinnedData d = make_bins(kEdges, kCat, {1, 2, 10, 0}, 1);
  // Feature 9 lies past the four columns, and row 1 lies past the single binned row.
  EXPECT_THROW(split_goes_left(numeric_split(9, 0), d, 0), InternalError);
  EXPECT_THROW(split_goes_left(numeric_split(0, 0), d, 1), InternalError);
  // The binned leaf walk does not accept a split on the score pseudo-feature.
  const DecisionTree t = stump(numeric_split(SCORE_FEATURE, 0));
  EXPECT_THROW(leaf_index_binned(t, d, 0), InternalError);
}

}  // namespace
}  // namespace vellox
