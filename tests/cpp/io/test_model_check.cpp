/*
 * Checks find_structure_problem, the structural validator for VelloxModel, by damaging one part of
 * the make_model fixture at a time and matching the exact text it returns, where an empty string
 * means the model is sound. Each damaged model is also serialized and loaded through load_error,
 * which must report the same text after a prefix naming the path, so a load refuses exactly what
 * the validator refuses. The later tests show that the expected feature count depends on training
 * options through the self-score column, and that tree feature indices are compared only when bins
 * are present.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "io/model_check.h"
#include "io/model_file.h"
#include "io/test_support.h"
#include "tree/bins/binning_columns.h"

namespace vellox {
namespace {

using namespace io_test;

// A default-constructed model has neither trees nor bins and still passes, so emptiness alone is
// not a structural fault; dart_tree_weights may be empty as well as hold one weight per tree.
TEST(IoModelCheck, SoundModelsPass) {
  EXPECT_EQ(find_structure_problem(make_model()), "");
  EXPECT_EQ(find_structure_problem(VelloxModel{}), "");
  VelloxModel unweighted = make_model();  // every tree weighs 1.0
  unweighted.dart_tree_weights.clear();
  EXPECT_EQ(find_structure_problem(unweighted), "");
  // Switching to multiclass is sound once n_classes is nonzero; the broken-case table shows the
  // same switch with 0 classes refused.
  VelloxModel multi = make_model();
  multi.task = "multiclass";
  multi.n_classes = 2;
  EXPECT_EQ(find_structure_problem(multi), "");
}

TEST(IoModelCheck, BrokenStructureIsRefusedOnLoad) {
  // Each case pairs the exact expected message with a lambda that damages a fresh fixture; because
  // spoil is a plain function pointer, the lambdas must capture nothing.
  struct Case {
    const char* problem;
    void (*spoil)(VelloxModel&);
  };
  // The numbers in the messages come from the fixture: tree 0 has 11 nodes, there are 3 raw
  // columns, and the bins hold 4 features by 4 rows, so removing one entry gives counts such as 10
  // of 11 or 15 of 16. The overflow case sets n_rows to 2^63, and 4 × 2^63 = 2^65 does not fit in
  // 64 bits.
  const Case cases[] = {
      {"tree 0: node 0: left child 0 is not after its parent inside the tree",
       [](VelloxModel& m) { m.trees[0].left_children[0] = 0; }},
      {"tree 1: node 6: right child 11 is not after its parent inside the tree",
       [](VelloxModel& m) { m.trees[1].right_children[6] = 11; }},
      {"tree 0: node 5: left child 2 is not after its parent inside the tree",
       [](VelloxModel& m) { m.trees[0].left_children[5] = 2; }},
      {"tree 0: values has 10 entries, expected 11", [](VelloxModel& m) { m.trees[0].values.pop_back(); }},
      {"tree 0: oblique_weights has 21 entries, expected 22",
       [](VelloxModel& m) { m.trees[0].oblique_weights.pop_back(); }},
      {"tree 1: has no nodes", [](VelloxModel& m) { m.trees[1] = DecisionTree{}; }},
      {"tree 0: node 1: split feature 4 is outside 4 features", [](VelloxModel& m) { m.trees[0].split_features[1] = 4; }},
      {"tree 0: node 2: oblique feature outside 4 features",
       [](VelloxModel& m) { m.trees[0].oblique_features[5] = 9; }},
      {"tree 0: node 3: lookup-table feature outside 4 features",
       [](VelloxModel& m) { m.trees[0].cat_lookups[3]->feature = NO_FEATURE; }},
      {"tree 0: ramp_slopes has 21 entries but ramp_features 22",
       [](VelloxModel& m) { m.trees[0].ramp_slopes.pop_back(); }},
      {"tree 0: quad_pairs has 0 pairs, expected 1", [](VelloxModel& m) { m.trees[0].quad_pairs.clear(); }},
      {"tree 0: product-term pair (0, 4) is outside 4 features",
       [](VelloxModel& m) { m.trees[0].quad_pairs[0].second = 4; }},
      {"bins: bin_indices has 15 entries, expected 16", [](VelloxModel& m) { m.binned->bin_indices.pop_back(); }},
      {"bins: bin_edges has 3 entries, expected 4", [](VelloxModel& m) { m.binned->bin_edges.pop_back(); }},
      {"bins: n_features x n_rows overflows", [](VelloxModel& m) { m.binned->n_rows = uint64_t{1} << 63; }},
      {"bins: bin 4 of feature 1 is beyond its 3 edges", [](VelloxModel& m) { m.binned->bin_indices[5] = 4; }},
      {"bins: non_missing_offsets end at 3, expected 2",
       [](VelloxModel& m) {
         // Both parallel arrays lose one entry, so their lengths still agree and the check reaches
         // the offsets, whose last value 3 now exceeds the 2 remaining entries.
         m.binned->non_missing_row_indices.pop_back();
         m.binned->non_missing_bin_values.pop_back();
       }},
      {"bins: non-missing row 4 is outside 4 rows", [](VelloxModel& m) { m.binned->non_missing_row_indices[0] = 4; }},
      {"bins: cll_hash_bins has 12 entries, expected 16",
       [](VelloxModel& m) { m.binned->cll_hash_bins.resize(12); }},
      {"bins: synthesised columns from 4 (1 definitions) do not fit 4 features",
       [](VelloxModel& m) { m.binned->virtual_first_id = 4; }},
      {"bins: synthesised definition 0 reads a column past the engineered row",
       [](VelloxModel& m) { std::get<vdef::Ratio>(m.binned->virtual_defs[0]).j = 3; }},
      {"bins: synthesised definitions without a first synthesised column",
       [](VelloxModel& m) { m.binned->virtual_first_id = NO_VIRTUAL_FEATURES; }},
      {"bins: synthesised definition 0 has a different number of statistics and levels",
       [](VelloxModel& m) { m.binned->virtual_defs[0] = vdef::CatMeanBy{0, 1, {1.0, 2.0}, {0.5}, 0.0}; }},
      {"multiclass model with 0 classes", [](VelloxModel& m) { m.task = "multiclass"; }},
      {"categorical_interaction_pairs 0 names column 3, beyond the 3 raw columns",
       [](VelloxModel& m) {
         // The pair and its edge list are set together so the two lists stay the same length and
         // the out-of-range column 3 is what gets reported.
         m.categorical_interaction_pairs = {{0, 3}};
         m.categorical_interaction_edges = {{}};
       }},
      {"cfe_tuples 0 names column 5, beyond the 3 raw columns", [](VelloxModel& m) { m.cfe_tuples[0] = {1, 5}; }},
      {"ordered_ctr_triple_features 0 names column 3, beyond the 3 raw columns",
       [](VelloxModel& m) { m.ordered_ctr_triple_features[0][2] = 3; }},
      {"cfe_prior has 0 values, fewer than cfe_n_out 1", [](VelloxModel& m) { m.cfe_n_out = 1; }},
      {"cfe_tables 0: key -4 holds 0 sums, fewer than 2",
       [](VelloxModel& m) {
         // Raising cfe_n_out to 2 with a two-value prior passes the prior-length check, so the
         // fixture table entry under key -4, whose list of sums is empty, is what fails.
         m.cfe_n_out = 2;
         m.cfe_prior = {0.5, 0.5};
       }},
      {"cfe_resid_tables 0: key 1 holds 0 sums, fewer than 1",
       [](VelloxModel& m) { m.cfe_resid_tables = {CfeTable{{1, {1.0, {}}}}}; }},
      {"bins: 4 features, but the 3 raw columns, the engineered tables and the synthesised definitions make 6",
       [](VelloxModel& m) { m.ordered_ctr_features = {1}; }},
      {"numeric_interaction_pairs and numeric_interaction_edges differ in length",
       [](VelloxModel& m) { m.numeric_interaction_edges.push_back({-1.0, 0.0, 1.0}); }},
      {"dart_tree_weights holds 1 weights for 2 trees (expected none or one per tree)",
       [](VelloxModel& m) { m.dart_tree_weights.pop_back(); }},
      {"dart_tree_weights holds 3 weights for 2 trees (expected none or one per tree)",
       [](VelloxModel& m) { m.dart_tree_weights.push_back(1.0); }},
  };
  // Every case starts from a fresh fixture, so damage never accumulates. serialize_model writes
  // these broken models without complaint, and the refusal happens only on load.
  for (const auto& c : cases) {
    VelloxModel m = make_model();
    c.spoil(m);
    EXPECT_EQ(find_structure_problem(m), c.problem);
    // The path passed to the loader appears verbatim inside quotes in the prefix.
    EXPECT_EQ(load_error(serialize_model(m), "x/m.json"), std::string("deserialize model 'x/m.json': ") + c.problem);
  }
}

// The single-output loop appends the self-score column after every other
// column when the options ask for one; a load counts it exactly then.
TEST(IoModelCheck, TheSelfScoreColumnCountsWhenTheLoopAppendsIt) {
  // Both variants share the same 4 binned features. Only scored asks for self-score splits, so its
  // expected count is 3 raw columns plus the engineered and synthesised ones plus 1, giving 5,
  // while plain expects 4.
  VelloxModel plain = make_model();
  plain.task = "regression";
  plain.binned->is_categorical[1] = false;  // a categorical column rules the column out
  VelloxModel scored = plain;
  scored.self_score_splits = true;
  EXPECT_EQ(find_structure_problem(plain), "");
  EXPECT_EQ(find_structure_problem(scored),
            "bins: 4 features, but the 3 raw columns, the engineered tables, the synthesised definitions "
            "and the self-score column make 5");
  const std::vector<double> margins = {0.5, -1.0, 0.25, 2.0};
  // Passing 4, the current feature count, adds a fifth binned column built from the four margins
  // (one per row) to both models. After this, scored matches its expected 5 and plain has one
  // column too many.
  for (VelloxModel* m : {&plain, &scored}) replace_binned_column(*m->binned, std::nullopt, margins, 4);
  EXPECT_EQ(find_structure_problem(scored), "");
  // Saving and reloading scored succeeds, so the loader applies the same option-dependent count.
  EXPECT_EQ(load_error(serialize_model(scored), "x/m.json"), "");
  const std::string five = "bins: 5 features, but the 3 raw columns, the engineered tables and the "
                           "synthesised definitions make 4";
  EXPECT_EQ(find_structure_problem(plain), five);
  // Options under which the loop appends no column: the same bins are refused.
  VelloxModel leafwise = scored;
  // Only grow_policy differs from scored, so the count falling back to 4 isolates the grow policy
  // as a condition.
  leafwise.grow_policy = "leafwise";
  EXPECT_EQ(find_structure_problem(leafwise), five);
  VelloxModel multiclass = scored;
  // n_classes is set to 3 so the class-count check passes and only the column count fails.
  multiclass.task = "multiclass";
  multiclass.n_classes = 3;
  EXPECT_EQ(find_structure_problem(multiclass), five);
}

// With binned reset there is no feature count to compare against, so index 1000 is accepted. The
// same kind of index with bins present fails, as the split-feature case above shows.
TEST(IoModelCheck, TreeFeaturesAreCheckedOnlyAgainstPresentBins) {
  VelloxModel m = make_model();
  m.binned.reset();
  m.trees[0].split_features[1] = 1000;
  EXPECT_EQ(find_structure_problem(m), "");
}

}  // namespace
}  // namespace vellox
