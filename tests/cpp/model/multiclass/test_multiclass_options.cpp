/*
 * Checks that first_unsupported_setting accepts multiclass models with each listed option set on
 * its own. It covers both the per-class rounds and the multi-output rounds. A non-null result
 * fails the case, and the name streamed after the check tells which option was refused. Every case
 * starts from the same default model, so options are checked one at a time, apart from the few
 * combinations built explicitly at the end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/fit/fit_pipeline.h"
#include "model/leaf_post_fixture.h"

namespace vellox {
namespace {

using leaf_post::default_model;

// Pairs a label for failure messages with a setter applied to a fresh model.
struct OptionCase {
  const char* name;
  std::function<void(VelloxModel&)> set;
};

// The multiclass loop trains every option (an option it reads is built; one
// it does not read is ignored), so none of these is refused.
TEST(MulticlassOptions, PerClassRoundsTakeEveryOption) {
  // The cases include options the per-class loop reads and options it never reads. Both kinds must
  // be accepted rather than refused.
  const std::vector<OptionCase> trained = {
      {"label_smooth", [](VelloxModel& m) { m.label_smooth = 0.1; }},
      {"colsample_bytree", [](VelloxModel& m) { m.colsample_bytree = 0.5; }},
      // The cyclic feature schedule of the single-output loop: the multiclass
      // loop does not read it.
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
      {"ordered_boost", [](VelloxModel& m) { m.ordered_boost = true; }},
      {"main_effect_interval", [](VelloxModel& m) { m.main_effect_interval = 2; }},
      {"main_effect_depth", [](VelloxModel& m) { m.main_effect_depth = 2; }},
      {"hierarchical_shrinkage", [](VelloxModel& m) { m.hierarchical_shrinkage = 0.5; }},
      {"cat_lookup_smooth", [](VelloxModel& m) { m.cat_lookup_smooth = 1.0; }},
      {"adaptive_leaf_experts", [](VelloxModel& m) { m.adaptive_leaf_experts = true; }},
      {"adaptive_cat_lookup_smooth", [](VelloxModel& m) { m.adaptive_cat_lookup_smooth = true; }},
      {"n_leaf_splits", [](VelloxModel& m) { m.n_leaf_splits = 1; }},
      {"leaf_linear", [](VelloxModel& m) { m.leaf_linear = true; }},
      // Options of the single-output loop the multiclass loop never reads.
      {"leaf_quadratic", [](VelloxModel& m) { m.leaf_quadratic = true; }},
      {"leaf_correction", [](VelloxModel& m) { m.leaf_correction = 2; }},
      // Only the multi-output rounds read it.
      {"hetero_trees", [](VelloxModel& m) { m.hetero_trees = true; }},
      // Settings a loaded file may carry.
      {"diversity_penalty", [](VelloxModel& m) { m.diversity_penalty = 0.5; }},
      {"ramp", [](VelloxModel& m) { m.ramp = true; }},
  };
  // Each case starts from default_model with only the task changed, so one option never masks
  // another.
  for (const OptionCase& c : trained) {
    VelloxModel m = default_model();
    m.task = "multiclass";
    c.set(m);
    EXPECT_EQ(first_unsupported_setting(m), nullptr) << c.name;
  }
}

// The multi-output rounds train options of their own and refuse what they
// still lack.
TEST(MulticlassOptions, MultiOutputRoundsTrainTheirOptions) {
  // The base model with hetero_trees and multi_output_tree together must pass on its own first.
  // Otherwise every layered case below would fail for the base model's sake.
  VelloxModel m = default_model();
  m.task = "multiclass";
  m.hetero_trees = true;
  m.multi_output_tree = true;
  EXPECT_EQ(first_unsupported_setting(m), nullptr);
  const std::vector<OptionCase> trained = {
      {"multiclass_coupled_leaves", [](VelloxModel& x) { x.multiclass_coupled_leaves = true; }},
      {"ordered_boost", [](VelloxModel& x) { x.ordered_boost = true; }},
      {"main_effect_interval", [](VelloxModel& x) { x.main_effect_interval = 2; }},
      {"colsample_bytree", [](VelloxModel& x) { x.colsample_bytree = 0.5; }},
      {"cat_lookup_smooth", [](VelloxModel& x) { x.cat_lookup_smooth = 1.0; }},
      {"adaptive_leaf_experts", [](VelloxModel& x) { x.adaptive_leaf_experts = true; }},
      {"adaptive_cat_lookup_smooth", [](VelloxModel& x) { x.adaptive_cat_lookup_smooth = true; }},
      {"hierarchical_shrinkage", [](VelloxModel& x) { x.hierarchical_shrinkage = 0.5; }},
      {"extra_trees", [](VelloxModel& x) { x.extra_trees = true; }},
      {"jit_catpair_enabled", [](VelloxModel& x) { x.jit_catpair_enabled = true; }},
  };
  // Each case copies the multi-output base model and adds one option.
  for (const OptionCase& c : trained) {
    VelloxModel x = m;
    c.set(x);
    EXPECT_EQ(first_unsupported_setting(x), nullptr) << c.name;
  }
  // Experts with lookup smoothing and linear refinement train too.
  VelloxModel x = m;
  x.adaptive_leaf_experts = true;
  x.cat_lookup_smooth = 1.0;
  x.multiclass_joint_cll = true;
  EXPECT_EQ(first_unsupported_setting(x), nullptr);
  // Resetting to the base model tests linear refinement without the expert and lookup settings of
  // the previous check.
  x = m;
  x.leaf_linear = true;
  EXPECT_EQ(first_unsupported_setting(x), nullptr);
}

}  // namespace
}  // namespace vellox
