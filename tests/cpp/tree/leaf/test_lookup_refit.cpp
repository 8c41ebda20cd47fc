/*
 * Checks the leaf-term refits in lookup_refit.h on a forty-row fixture and on one grown oblivious
 * tree. refit_cat_lookups is tested for the layout it leaves behind: two ramp slots and two
 * pair-feature entries per node, and one pair slope per node. It is also tested for whether a key
 * table or a ramp wins a leaf. refit_cat_lookup_values, refit_lookup_cells and rescore_cat_lookups
 * are tested for which cells and leaf values they rewrite and which they leave alone. Every test
 * builds its own Fixture, so edits to g or to the tree stay inside that test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_leaf_fixture.h"
#include "tree/grow/grow_oblivious.h"
#include "tree/leaf/lookup_refit.h"
#include "tree/tree_builder.h"

namespace vellox {
namespace {

using leaf_fixture::leaf_problem;
using leaf_fixture::LeafProblem;

// 40 rows: key feature 0 (two keys, alternating), numeric feature 1 (bins
// 0..7); g follows the key. A stump on feature 1 at bin 3.
struct Fixture {
  LeafProblem p;
  DecisionTree tree;
  // Each r % 8 bin gets 5 rows, and the split at bin 3 sends bins 0-3 (20 rows) to leaf 1. Inside
  // leaf 1 the even bins 0 and 2 hold key 0 and the odd bins hold key 1, so each key has 10 rows
  // there.
  Fixture() {
    std::vector<uint16_t> key, x;
    std::vector<double> g;
    for (uint16_t r = 0; r < 40; ++r) {
      key.push_back(r % 2);
      x.push_back(r % 8);
      // Key 0 rows get g = -1 and key 1 rows get +1, so each leaf's gradient sum is 0 and the
      // whole signal sits in the key.
      g.push_back(r % 2 ? 1.0 : -1.0);
    }
    p = leaf_problem({key}, {2}, {x}, 8, g);
    TreeBuilder b = tree_builder_with_capacity(3);
    add_node(b);
    SplitCandidate c;
    c.gain = 1.0;
    c.feature = 1;
    c.threshold_bin = 3;
    apply_split_to_node(b, 0, std::move(c), 0.0);
    b.values = {0.0, 0.1, -0.1};
    tree = tree_from_builder(std::move(b));
  }
};

TEST(RefitCatLookups, LaysTermsOutWithTwoRampSlotsAndFitsTables) {
  Fixture f;
  // A freshly built tree starts with one ramp slot per node.
  ASSERT_EQ(f.tree.ramp_k, 1u);
  const LookupFitParams params{1.0, 0.0, 1.0, 1.0, false};
  refit_cat_lookups(f.tree, f.p.data, f.p.g, f.p.h, f.p.rows, params, {}, nullptr);
  // Three nodes with two slots each give six ramp entries and six pair-feature entries. No ramp is
  // chosen here, so every slot stays NO_FEATURE with slope zero.
  EXPECT_EQ(f.tree.ramp_k, 2u);
  EXPECT_EQ(f.tree.ramp_slopes.size(), 6u);
  EXPECT_EQ(f.tree.ramp_features, std::vector<uint32_t>(6, NO_FEATURE));
  EXPECT_EQ(f.tree.leaf_pair_features.size(), 6u);
  EXPECT_EQ(f.tree.leaf_pair_slopes, std::vector<double>(3, 0.0));
  for (size_t leaf : {1, 2}) {
    ASSERT_TRUE(f.tree.cat_lookups[leaf].has_value());
    EXPECT_EQ(f.tree.cat_lookups[leaf]->feature, 0u);
    EXPECT_EQ(f.tree.cat_lookups[leaf]->default_value, f.tree.values[leaf]);
  }
  // Leaf 1 keeps its value 0.1; the refit adds a table here rather than moving the leaf.
  EXPECT_EQ(f.tree.values[1], 0.1);
}

TEST(RefitCatLookups, PadsAnObliviousTreeToTwoRampSlots) {
  const grow_fixture::RandomProblem p = grow_fixture::random_problem(400, 3, 8, 7);
  const std::vector<uint8_t> mask(3, 1);
  ObliviousParams op;
  op.max_depth = 2;
  op.rules.feature_mask = mask;
  DecisionTree t = grow_tree_oblivious(p.data, p.g, p.h, p.rows, op);
  ASSERT_EQ(t.ramp_k, 1u);
  ASSERT_TRUE(t.ramp_slopes.empty());
  // n is read before the call, so the expected sizes 2n and n use the grown tree's node count.
  const size_t n = t.n_nodes();
  // No rows reach the leaves: only the layout changes.
  refit_cat_lookups(t, p.data, p.g, p.h, {}, LookupFitParams{}, {}, nullptr);
  EXPECT_EQ(t.ramp_k, 2u);
  EXPECT_EQ(t.ramp_slopes, std::vector<double>(2 * n, 0.0));
  EXPECT_EQ(t.ramp_features, std::vector<uint32_t>(2 * n, NO_FEATURE));
  EXPECT_EQ(t.leaf_pair_features, std::vector<uint32_t>(2 * n, NO_FEATURE));
  EXPECT_EQ(t.leaf_pair_slopes, std::vector<double>(n, 0.0));
}

TEST(RefitCatLookups, KeepsTheFirstSlotsOfAnotherRampStride) {
  Fixture f;
  f.tree.ramp_k = 3;
  f.tree.ramp_slopes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  f.tree.ramp_features = {0, 1, 0, 1, 0, 1, 0, 1, 0};
  const LookupFitParams params{1.0, 0.0, 1.0, 1.0, false};
  // No rows: every leaf keeps its (re-laid) terms.
  refit_cat_lookups(f.tree, f.p.data, f.p.g, f.p.h, {}, params, {}, nullptr);
  // Node i held slots 3i to 3i+2 and only the first two survive. Slopes become {1,2 | 4,5 | 7,8}
  // and features become {0,1 | 1,0 | 0,1}.
  EXPECT_EQ(f.tree.ramp_slopes, (std::vector<double>{1, 2, 4, 5, 7, 8}));
  EXPECT_EQ(f.tree.ramp_features, (std::vector<uint32_t>{0, 1, 1, 0, 0, 1}));
}

TEST(RefitCatLookups, ARampLeavesTheSecondSlotEmpty) {
  Fixture f;
  // Without smoothing only ramps can win; g now rises with feature 1.
  for (size_t r = 0; r < 40; ++r) f.p.g[r] = 0.5 * (r % 8) - 1.0 + 0.1 * (r % 3);
  const LookupFitParams params{1.0, 0.0, 1.0, 0.0, false};
  refit_cat_lookups(f.tree, f.p.data, f.p.g, f.p.h, f.p.rows, params, {}, nullptr);
  // With two slots per node, entries 2 and 3 belong to leaf 1. The ramp takes the first slot on
  // feature 1, the second slot stays empty, and no table is kept.
  EXPECT_EQ(f.tree.ramp_features[2], 1u);
  EXPECT_NE(f.tree.ramp_slopes[2], 0.0);
  EXPECT_EQ(f.tree.ramp_features[3], NO_FEATURE);
  EXPECT_EQ(f.tree.ramp_slopes[3], 0.0);
  EXPECT_FALSE(f.tree.cat_lookups[1].has_value());
}

TEST(RefitCatLookupValues, RefitsCategoricalTablesAndLeavesNumericOnesAlone) {
  Fixture f;
  CatLookup cat;
  cat.feature = 0;
  cat.bin_values = {9.0, 9.0, 9.0};
  f.tree.cat_lookups[1] = cat;
  CatLookup num = cat;
  num.is_numeric = true;
  num.n_coarse_bins = 3;
  f.tree.cat_lookups[2] = num;
  refit_cat_lookup_values(f.tree, f.p.data, f.p.g, f.p.h, f.p.rows, 1.0, 0.0, 1.0);
  // Leaf 1: bins 0-3, 20 rows, G = 0: D = 0; keys 0 and 1 of 10 rows each.
  EXPECT_EQ(f.tree.values[1], 0.0);
  const CatLookup& t = *f.tree.cat_lookups[1];
  EXPECT_EQ(t.bin_values.size(), 3u);
  // Key 0 in leaf 1 has G = -10 over H = 10, giving -G / (H + 1) = 10/11; key 1 mirrors it at
  // -10/11.
  EXPECT_DOUBLE_EQ(t.bin_values[0], 10.0 / 11.0);
  EXPECT_DOUBLE_EQ(t.bin_values[1], -10.0 / 11.0);
  EXPECT_EQ(t.bin_values[2], 0.0);  // no rows: the leaf value
  // The numeric table on leaf 2 and that leaf's value are left as they were.
  EXPECT_EQ(f.tree.cat_lookups[2]->bin_values, (std::vector<double>{9.0, 9.0, 9.0}));
  EXPECT_EQ(f.tree.values[2], -0.1);
}

TEST(RefitLookupCells, BlendsNewSumsTowardTheDampedValueAndKeepsNodeValues) {
  Fixture f;
  for (size_t r = 0; r < 40; ++r) f.p.g[r] += 0.5;  // key 0: -0.5, key 1: 1.5
  CatLookup cat;
  cat.feature = 0;
  cat.bin_values = {9.0, 9.0, 9.0};
  cat.default_value = 9.0;
  f.tree.cat_lookups[1] = cat;
  CatLookup num = cat;
  num.is_numeric = true;
  num.n_coarse_bins = 3;
  f.tree.cat_lookups[2] = num;
  const double lambda = 1.0, l1 = 2.0, smooth = 3.0;
  refit_lookup_cells(f.tree, f.p.data, f.p.g, f.p.h, f.p.rows, lambda, l1, smooth, 1.0);
  // Leaf 1: 20 rows, G = 10, H = 20; each key has 10 rows.
  const double D = -(10.0 - l1) / (20.0 + lambda + lambda / std::sqrt(20.0));
  // cell blends a key's damped value -H G / (H + lambda) with D, weighted by smooth against H. For
  // key 0 this is (3D + 50/11) / 13, about 0.263, with D about -0.377.
  const auto cell = [&](double G, double H) { return (smooth * D - H * G / (H + lambda)) / (smooth + H); };
  const CatLookup& t = *f.tree.cat_lookups[1];
  EXPECT_NEAR(t.default_value, D, 1e-12);
  ASSERT_EQ(t.bin_values.size(), 3u);
  EXPECT_NEAR(t.bin_values[0], cell(-5.0, 10.0), 1e-12);
  EXPECT_NEAR(t.bin_values[1], cell(15.0, 10.0), 1e-12);
  EXPECT_EQ(t.bin_values[2], t.default_value);  // a key without rows
  EXPECT_EQ(t.feature, 0u);
  // Only the tables change; node values stay at their fixture settings.
  EXPECT_EQ(f.tree.values, (std::vector<double>{0.0, 0.1, -0.1}));
  EXPECT_EQ(f.tree.cat_lookups[2]->bin_values, (std::vector<double>{9.0, 9.0, 9.0}));
  // A table no row reaches keeps its cells.
  f.tree.cat_lookups[2] = cat;
  refit_lookup_cells(f.tree, f.p.data, f.p.g, f.p.h, {}, lambda, l1, smooth, 1.0);
  EXPECT_EQ(f.tree.cat_lookups[2]->bin_values, (std::vector<double>{9.0, 9.0, 9.0}));
}

// At 1e9 in the second numeric argument leaf 1 gets no table. At 0 it gets a two-cell table, and
// the leaf value stays 0.1 either way.
TEST(RescoreCatLookups, LargePenaltyLeavesEveryLeafAsItWas) {
  Fixture f;
  rescore_cat_lookups(f.tree, f.p.data, f.p.g, f.p.h, f.p.rows, 1.0, 1e9, 1.0, 1.0);
  EXPECT_FALSE(f.tree.cat_lookups[1].has_value());
  rescore_cat_lookups(f.tree, f.p.data, f.p.g, f.p.h, f.p.rows, 1.0, 0.0, 1.0, 1.0);
  ASSERT_TRUE(f.tree.cat_lookups[1].has_value());
  EXPECT_EQ(f.tree.cat_lookups[1]->bin_values.size(), 2u);  // one kept code + 1
  EXPECT_EQ(f.tree.values[1], 0.1);
}

}  // namespace
}  // namespace vellox
