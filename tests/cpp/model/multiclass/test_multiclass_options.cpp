#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/fit_pipeline.h"
#include "model/leaf_post_fixture.h"

namespace vellox {
namespace {

using leaf_post::default_model;

struct OptionCase {
  const char* name;
  std::function<void(VelloxModel&)> set;
};

// The options the multiclass loop reads but cannot train yet: a fit must
// refuse them rather than train a model that ignores them. Opening one for
// multiclass means building its step in the multiclass loop too.
TEST(MulticlassOptions, OptionsWithoutMulticlassMachineryAreRefused) {
  const std::vector<OptionCase> refused = {
      {"main_effect_interval", [](VelloxModel& m) { m.main_effect_interval = 2; }},
      {"main_effect_depth", [](VelloxModel& m) { m.main_effect_depth = 2; }},
      {"cat_lookup_smooth", [](VelloxModel& m) { m.cat_lookup_smooth = 1.0; }},
      {"adaptive_leaf_experts", [](VelloxModel& m) { m.adaptive_leaf_experts = true; }},
      {"adaptive_cat_lookup_smooth", [](VelloxModel& m) { m.adaptive_cat_lookup_smooth = true; }},
      {"leaf_linear", [](VelloxModel& m) { m.leaf_linear = true; }},
      {"n_leaf_splits", [](VelloxModel& m) { m.n_leaf_splits = 1; }},
  };
  for (const OptionCase& c : refused) {
    VelloxModel m = default_model();
    m.task = "multiclass";
    c.set(m);
    const char* name = first_unsupported_setting(m);
    EXPECT_STREQ(name, c.name);
  }
  const std::vector<OptionCase> trained = {
      {"label_smooth", [](VelloxModel& m) { m.label_smooth = 0.1; }},
      {"hierarchical_shrinkage", [](VelloxModel& m) { m.hierarchical_shrinkage = 0.5; }},
      // The per-tree feature schedules of the single-output loop: the multiclass
      // loop does not read them.
      {"colsample_bytree", [](VelloxModel& m) { m.colsample_bytree = 0.5; }},
      {"cyclic_features", [](VelloxModel& m) { m.cyclic_features = true; }},
      {"extra_trees", [](VelloxModel& m) { m.extra_trees = true; }},
      {"sparse_oblique_splits", [](VelloxModel& m) { m.sparse_oblique_splits = true; }},
      {"jit_catpair_enabled", [](VelloxModel& m) { m.jit_catpair_enabled = true; }},
      {"jensen_train_temp", [](VelloxModel& m) { m.jensen_train_temp = 2.0; }},
      {"multiclass_pair_sequence", [](VelloxModel& m) { m.multiclass_pair_sequence = true; }},
      {"fold_ordered", [](VelloxModel& m) { m.fold_ordered = 4; }},
      {"n_trees_per_round", [](VelloxModel& m) { m.n_trees_per_round = 3; }},
      {"ncl_lambda", [](VelloxModel& m) { m.ncl_lambda = 0.5; }},
      {"subsample_rate", [](VelloxModel& m) { m.subsample_rate = 0.5; }},
      {"use_bootstrap", [](VelloxModel& m) { m.use_bootstrap = true; }},
      {"honest", [](VelloxModel& m) { m.honest = true; }},
      {"class_weights", [](VelloxModel& m) { m.class_weights = {1.0, 2.0}; }},
      {"n_refine", [](VelloxModel& m) { m.n_refine = 2; }},
  };
  for (const OptionCase& c : trained) {
    VelloxModel m = default_model();
    m.task = "multiclass";
    c.set(m);
    EXPECT_EQ(first_unsupported_setting(m), nullptr) << c.name;
  }
}

// The multi-output rounds train options of their own, which the per-class
// and class-pair rounds refuse; they refuse what they still lack.
TEST(MulticlassOptions, MultiOutputRoundsTrainTheirOptions) {
  const std::vector<OptionCase> multi_output_only = {
      {"hetero_trees", [](VelloxModel& m) { m.hetero_trees = true; }},
      {"ordered_boost", [](VelloxModel& m) { m.ordered_boost = true; }},
      {"main_effect_interval", [](VelloxModel& m) { m.main_effect_interval = 2; }},
      {"main_effect_depth", [](VelloxModel& m) { m.main_effect_depth = 2; }},
  };
  for (const OptionCase& c : multi_output_only) {
    VelloxModel m = default_model();
    m.task = "multiclass";
    c.set(m);
    EXPECT_STREQ(first_unsupported_setting(m), c.name);
    m.multi_output_tree = true;
    EXPECT_EQ(first_unsupported_setting(m), nullptr) << c.name;
  }
  VelloxModel m = default_model();
  m.task = "multiclass";
  m.multiclass_coupled_leaves = true;
  EXPECT_EQ(first_unsupported_setting(m), nullptr);
  m.multi_output_tree = true;
  EXPECT_EQ(first_unsupported_setting(m), nullptr);
  for (const OptionCase& c : std::vector<OptionCase>{
           {"cat_lookup_smooth", [](VelloxModel& x) { x.cat_lookup_smooth = 1.0; }},
           {"adaptive_leaf_experts", [](VelloxModel& x) { x.adaptive_leaf_experts = true; }},
           {"adaptive_cat_lookup_smooth", [](VelloxModel& x) { x.adaptive_cat_lookup_smooth = true; }}}) {
    VelloxModel x = m;
    c.set(x);
    EXPECT_EQ(first_unsupported_setting(x), nullptr) << c.name;
  }
  // The per-leaf expert search is missing: experts with lookup smoothing
  // are refused, as are leaf models of the single-output loop.
  VelloxModel x = m;
  x.adaptive_leaf_experts = true;
  x.cat_lookup_smooth = 1.0;
  EXPECT_STREQ(first_unsupported_setting(x), "adaptive_leaf_experts");
  x = m;
  x.leaf_linear = true;
  EXPECT_STREQ(first_unsupported_setting(x), "leaf_linear");
}

}  // namespace
}  // namespace vellox
