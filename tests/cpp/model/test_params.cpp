/*
 * Tests for the parameter rules of VelloxModel: the constructor signature text, what
 * normalise_parameters stores for each float, integer and byte parameter with a rule, that
 * parameters without a rule are stored as set, that the defaults are fixed points of
 * normalisation, and the fixed values of hidden and learned fields. Each case pairs a member
 * pointer with a given and a stored value. A test sets the member on a fresh model, normalises it
 * and compares the result. Coverage is cross-checked against params.def through the VX_PARAM
 * X-macro, where a normalise column starting with "keep" marks a parameter without a rule. Field
 * counts come from model_fields.def through VX_FIELD.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/params.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

TEST(Params, SignatureStartsWithLearningRateThenMaxDepth) {
  const std::string sig = constructor_signature();
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(sig.rfind("VelloxModel(learning_rate=0.3, max_depth=6, subsample_rate=1.0, ", 0), 0u);
  EXPECT_NE(sig.find("seed=None"), std::string::npos);
  EXPECT_NE(sig.find("task=..."), std::string::npos);
  EXPECT_TRUE(sig.ends_with(", jit_ltso_enabled=False)"));
}

// Same value, NaN equal to NaN.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

struct F64Case {
  const char* param;
  double VelloxModel::*field;
  double given;
  double stored;
};
struct U64Case {
  const char* param;
  uint64_t VelloxModel::*field;
  uint64_t given;
  uint64_t stored;
};
struct U8Case {
  const char* param;
  uint8_t VelloxModel::*field;
  uint8_t given;
  uint8_t stored;
};

// Expands to the parameter's name as a string and its member pointer, filling the first two fields
// of a case.
#define F(name) #name, &VelloxModel::name

// max(v, lo) with NaN to lo.
void at_least(std::vector<F64Case>& out, const char* p, double VelloxModel::*f, double lo) {
  // Below lo, -inf and NaN all become lo; a value above lo and +inf are kept.
  out.push_back({p, f, lo - 1.0, lo});
  out.push_back({p, f, -kInf, lo});
  out.push_back({p, f, kNaN, lo});
  out.push_back({p, f, lo + 2.5, lo + 2.5});
  out.push_back({p, f, kInf, kInf});
}

// Clamp into [lo, hi] with NaN kept.
void clamp_keep(std::vector<F64Case>& out, const char* p, double VelloxModel::*f, double lo, double hi) {
  // Out-of-range values and infinities go to the nearer bound, NaN stays NaN, and the midpoint is
  // kept.
  out.push_back({p, f, lo - 0.5, lo});
  out.push_back({p, f, -kInf, lo});
  out.push_back({p, f, hi + 0.5, hi});
  out.push_back({p, f, kInf, hi});
  out.push_back({p, f, kNaN, kNaN});
  out.push_back({p, f, (lo + hi) / 2, (lo + hi) / 2});
}

// The construction-time rules of the constructor parameter tables.
std::vector<F64Case> f64_cases() {
  std::vector<F64Case> c;
  for (auto [p, f] : {std::pair{F(thermal)}, {F(gain_penalty)}, {F(split_pessimism)},
                      {F(cat_audit_strength)}, {F(split_contrast_penalty)}, {F(signal_gate)},
                      {F(lambda_schedule)}, {F(max_delta_step)}, {F(newton_decrement_cap)},
                      {F(ncl_lambda)}, {F(residual_focus_redescend_tau)}, {F(leaf_mad_clip)},
                      {F(leaf_adaptive_blend_kappa)}, {F(leaf_eb_scale)}, {F(hierarchical_shrinkage)},
                      {F(cat_offset_smooth)}, {F(corrective_lambda)}}) {
    at_least(c, p, f, 0.0);
  }
  at_least(c, F(cfe_smooth), 1e-6);
  at_least(c, F(adam_eps), 1e-12);
  at_least(c, F(jit_catpair_gain_margin), 1.0);
  // A value between 0 and the bound 1.0 is raised to 1.0 as well.
  c.push_back({F(jit_catpair_gain_margin), 0.5, 1.0});

  clamp_keep(c, F(leaf_var_shrink), 0, 5);
  // Values further outside [0, 5] than the generic cases go to the bounds too.
  c.push_back({F(leaf_var_shrink), 7.0, 5.0});
  c.push_back({F(leaf_var_shrink), -3.0, 0.0});
  clamp_keep(c, F(lookahead_alpha), 0, 2);
  clamp_keep(c, F(label_smooth), 0, 0.5);
  clamp_keep(c, F(rank_mix_alpha), 0, 1);
  clamp_keep(c, F(rank_mix_start_frac), 0, 1);
  clamp_keep(c, F(rank_pair_temperature), 0.05, 20);
  clamp_keep(c, F(binary_focus_gamma), 0, 4);
  clamp_keep(c, F(binary_focus_end_frac), 0, 1);
  clamp_keep(c, F(jensen_train_temp), 0.5, 5);
  clamp_keep(c, F(dart_rate), 0, 0.9);
  c.push_back({F(dart_rate), 1.0, 0.9});
  c.push_back({F(dart_rate), -0.5, 0.0});
  clamp_keep(c, F(sign_confidence_gamma), 0, 5);
  clamp_keep(c, F(goss_top_rate), 0, 0.99);
  clamp_keep(c, F(goss_other_rate), 0, 0.99);
  clamp_keep(c, F(cyclic_partner_min_pressure_ratio), 0, 10);
  clamp_keep(c, F(grad_momentum), 0, 0.99);
  clamp_keep(c, F(adam_beta2), 0, 0.9999);
  clamp_keep(c, F(ortho_alpha), 0, 2);
  clamp_keep(c, F(residual_focus_alpha), 0, 4);
  clamp_keep(c, F(leaf_trim_pct), 0, 0.49);
  clamp_keep(c, F(leaf_median_blend), 0, 1);
  clamp_keep(c, F(leaf_sibling_smooth), 0, 0.5);
  clamp_keep(c, F(soft_leaf_bandwidth), -1, 5);
  clamp_keep(c, F(soft_predict_bandwidth), 0, 5);
  c.push_back({F(soft_predict_bandwidth), 7.0, 5.0});
  clamp_keep(c, F(corrective_blend), 0, 1);
  clamp_keep(c, F(corrective_audit_fraction), 0, 0.5);

  // Maximum-number with 1, then minimum-number with 8: NaN becomes 1.
  c.push_back({F(residual_focus_max_scale), kNaN, 1.0});
  c.push_back({F(residual_focus_max_scale), 0.5, 1.0});
  c.push_back({F(residual_focus_max_scale), 100.0, 8.0});
  c.push_back({F(residual_focus_max_scale), 3.0, 3.0});
  c.push_back({F(residual_focus_max_scale), -kInf, 1.0});
  c.push_back({F(residual_focus_max_scale), kInf, 8.0});
  return c;
}

std::vector<U64Case> u64_cases() {
  // Each parameter gets one value its rule changes and one it keeps. fold_ordered keeps 0, raises
  // 1 to 2 and caps anything above 16 at 16.
  return {
      {F(vertical_init_cycles), 0, 1},      {F(vertical_init_cycles), 3, 3},
      {F(n_trees_per_round), 0, 1},         {F(n_trees_per_round), kU64Max, kU64Max},
      {F(cfe_demote_min_card), 1, 2},       {F(cfe_demote_min_card), 100, 100},
      {F(leaf_eb_min_trees), 4, 5},         {F(leaf_eb_min_trees), 6, 6},
      {F(jit_catpair_top_k), 0, 2},         {F(jit_catpair_top_k), 9, 9},
      {F(jit_catpair_min_node_rows), 3, 16}, {F(jit_catpair_min_node_rows), 17, 17},
      {F(cfe_max_pairs), 65, 64},           {F(cfe_max_pairs), 0, 0},
      {F(cfe_max_triples), kU64Max, 64},    {F(cfe_max_triples), 64, 64},
      {F(cfe_max_quads), 100, 64},          {F(cfe_max_quads), 1, 1},
      {F(cat_offset_passes), 9, 4},         {F(cat_offset_passes), 4, 4},
      {F(soft_leaf_passes), 7, 6},          {F(soft_leaf_passes), 0, 0},
      {F(main_effect_depth), 0, 1},         {F(main_effect_depth), 9, 4},
      {F(main_effect_depth), 3, 3},         {F(cyclic_partner_bins), 1, 2},
      {F(cyclic_partner_bins), 33, 32},     {F(cyclic_partner_bins), 20, 20},
      {F(corrective_blocks), 0, 1},         {F(corrective_blocks), 1000, 256},
      {F(corrective_blocks), 256, 256},     {F(fold_ordered), 0, 0},
      {F(fold_ordered), 1, 2},              {F(fold_ordered), 2, 2},
      {F(fold_ordered), 16, 16},            {F(fold_ordered), 17, 16},
      {F(fold_ordered), kU64Max, 16},
  };
}

std::vector<U8Case> u8_cases() {
  // complement_debias_mode is capped at 3, and jit_catpair_k_buckets is held in [2, 8].
  return {
      {F(complement_debias_mode), 9, 3},   {F(complement_debias_mode), 255, 3},
      {F(complement_debias_mode), 2, 2},   {F(jit_catpair_k_buckets), 1, 2},
      {F(jit_catpair_k_buckets), 0, 2},    {F(jit_catpair_k_buckets), 200, 8},
      {F(jit_catpair_k_buckets), 5, 5},
  };
}

TEST(ParamsNormalise, FloatRules) {
  for (const F64Case& c : f64_cases()) {
    VelloxModel m;
    // Only the tested member is set; every other field keeps its default.
    m.*c.field = c.given;
    normalise_parameters(m);
    EXPECT_TRUE(same(m.*c.field, c.stored)) << c.param << " given " << c.given << " stored "
                                            << m.*c.field << ", want " << c.stored;
  }
}

TEST(ParamsNormalise, IntegerRules) {
  for (const U64Case& c : u64_cases()) {
    VelloxModel m;
    m.*c.field = c.given;
    normalise_parameters(m);
    EXPECT_EQ(m.*c.field, c.stored) << c.param << " given " << c.given;
  }
  for (const U8Case& c : u8_cases()) {
    VelloxModel m;
    m.*c.field = c.given;
    normalise_parameters(m);
    EXPECT_EQ(int(m.*c.field), int(c.stored)) << c.param << " given " << int(c.given);
  }
}

// The upper bounds must be the exact decimals 0.99, 0.9999 and 0.49, compared bit-exactly, and the
// lower bound 0.05 likewise.
TEST(ParamsNormalise, BoundsAreTheExactDecimals) {
  VelloxModel m;
  m.goss_top_rate = 1.0;
  m.adam_beta2 = 1.0;
  m.leaf_trim_pct = 1.0;
  m.rank_pair_temperature = 0.0;
  normalise_parameters(m);
  EXPECT_EQ(m.goss_top_rate, 0.99);
  EXPECT_EQ(m.adam_beta2, 0.9999);
  EXPECT_EQ(m.leaf_trim_pct, 0.49);
  EXPECT_EQ(m.rank_pair_temperature, 0.05);
}

// Every parameter whose table entry has a rule is covered by the cases above.
TEST(ParamsNormalise, EveryRuleIsCovered) {
  std::set<std::string> covered;
  for (const auto& c : f64_cases()) covered.insert(c.param);
  for (const auto& c : u64_cases()) covered.insert(c.param);
  for (const auto& c : u8_cases()) covered.insert(c.param);
  size_t ruled = 0;
// For each parameter in params.def whose rule does not start with "keep", the X-macro counts it
// and requires a test case for it.
#define VX_PARAM(name, kind, sig, normalise, status)                  \
  if (!std::string_view(#normalise).starts_with("keep")) {            \
    ++ruled;                                                          \
    EXPECT_TRUE(covered.count(#name)) << #name << " has no test case"; \
  }
#include "model/params.def"
#undef VX_PARAM
  // Since every ruled name is in covered, equal sizes mean covered holds no other name.
  EXPECT_EQ(covered.size(), ruled);  // and no case names a parameter without a rule
}

// Extreme values per type: -inf, the largest integer, a flipped bool, "Leafwise" for strings, and
// three default elements for vectors.
void set_extreme(double& v) { v = -kInf; }
void set_extreme(uint64_t& v) { v = kU64Max; }
void set_extreme(uint8_t& v) { v = 255; }
void set_extreme(bool& v) { v = !v; }
void set_extreme(std::string& v) { v = "Leafwise"; }
template <class T>
void set_extreme(std::vector<T>& v) { v.assign(3, T{}); }

// Comparing bytes tells -0.0 from +0.0 and treats a NaN as equal to itself.
bool same_value(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
template <class T>
bool same_value(const T& a, const T& b) { return a == b; }

template <class T>
void expect_stored_unchanged(T VelloxModel::*field, const char* name) {
  VelloxModel m;
  // The extreme value is stored first, so a parameter without a rule must pass it through
  // unclamped.
  set_extreme(m.*field);
  const T before = m.*field;
  normalise_parameters(m);
  EXPECT_TRUE(same_value(m.*field, before)) << name;
  // Doubles are also tried with NaN, which must survive normalisation.
  if constexpr (std::is_same_v<T, double>) {
    m.*field = kNaN;
    normalise_parameters(m);
    EXPECT_TRUE(std::isnan(m.*field)) << name;
  }
}

// Parameters without a rule are stored as converted, even at their extremes
// and for NaN.
TEST(ParamsNormalise, UnruledParametersAreStoredUnchanged) {
#define VX_PARAM(name, kind, sig, normalise, status)         \
  if (std::string_view(#normalise).starts_with("keep")) {    \
    expect_stored_unchanged(&VelloxModel::name, #name);      \
  }
#include "model/params.def"
#undef VX_PARAM
}

// The defaults are what the constructor stores when no argument is given:
// normalising them changes nothing.
TEST(ParamsDefaults, DefaultsAreFixedPointsOfNormalisation) {
  const VelloxModel fresh;
  VelloxModel m;
  normalise_parameters(m);
// Every parameter in params.def is compared with its constructor default, with doubles compared
// bitwise.
#define VX_PARAM(name, kind, sig, normalise, status) EXPECT_TRUE(same_value(m.name, fresh.name)) << #name;
#include "model/params.def"
#undef VX_PARAM
  // seed=None in the signature is stored as 0.
  EXPECT_EQ(m.seed, 0u);  // seed=None
  EXPECT_EQ(m.task, "regression");
  EXPECT_EQ(m.grow_policy, "depthwise");
  EXPECT_EQ(m.eval_metric, "auto");
  EXPECT_EQ(m.split_criterion, "newton");
  EXPECT_EQ(m.residual_focus_mode, "full");
  EXPECT_EQ(m.residual_focus_hessian_mode, "equal");
  EXPECT_EQ(m.phase_schedule, "");
  EXPECT_EQ(m.jit_catpair_gain_margin, 1.05);
  EXPECT_EQ(m.adam_eps, 1e-8);
  EXPECT_TRUE(m.cfe_demote_raw);
  EXPECT_TRUE(m.cat_features.empty() && m.monotone_constraints.empty() &&
              m.feature_view_groups.empty() && m.class_weights.empty() && m.feature_gain_prior.empty());
}

TEST(ParamsDefaults, HiddenFieldsHaveTheirFixedValues) {
  const VelloxModel m;
  size_t hidden = 0, params = 0;
// Counts the HIDDEN and PARAM entries in model_fields.def.
#define VX_FIELD(kind, type, name, init, absent_ok) \
  hidden += FieldKind::kind == FieldKind::HIDDEN;   \
  params += FieldKind::kind == FieldKind::PARAM;
#include "model/model_fields.def"
#undef VX_FIELD
  EXPECT_EQ(params, kParamCount);
  // The PARAM entries must match kParamCount, and exactly 46 fields are hidden.
  EXPECT_EQ(hidden, 46u);

  EXPECT_EQ(m.split_audit_fraction, 0.0);
  EXPECT_EQ(m.lr_decay, 1.0);
  EXPECT_FALSE(m.ramp);
  EXPECT_EQ(m.ramp_lambda, 10.0);
  EXPECT_EQ(m.ramp_k, 1u);
  EXPECT_EQ(m.cat_prototype_bins, 0u);
  EXPECT_EQ(m.cfe_folds, 5u);
  EXPECT_FALSE(m.cfe_dual_prior);
  EXPECT_FALSE(m.cfe_counter);
  EXPECT_TRUE(m.cfe_aggmax);
  EXPECT_EQ(m.cfe_residual_rounds, 0u);
  EXPECT_FALSE(m.prob_avg);
  EXPECT_EQ(m.honest_tau, 0.0);
  EXPECT_EQ(m.cyclic_revisit_min_pressure_ratio, 0.0);
  EXPECT_FALSE(m.adaptive_feature_mask);
  EXPECT_EQ(m.adaptive_feature_mask_penalty, 0.5);
  EXPECT_EQ(m.adaptive_root_anchor_penalty, 0.5);
  EXPECT_EQ(m.sibling_block_correction, 0.0);
  EXPECT_EQ(m.ordered_n_buckets, 4u);
  EXPECT_EQ(m.goss_mode, "newton");
  EXPECT_EQ(m.goss_anneal, 0.0);
  EXPECT_EQ(m.corrective_min_trees, 16u);
  EXPECT_EQ(m.corrective_min_rel_improve, 0.0);
  EXPECT_FALSE(m.multiclass_joint_cll);
  EXPECT_FALSE(m.ordered_ctr);
  EXPECT_EQ(m.ordered_ctr_top_features, 16u);
  EXPECT_EQ(m.ordered_ctr_smooth, 30.0);
  EXPECT_EQ(m.ordered_ctr_permutations, 1u);
  EXPECT_EQ(m.ordered_ctr_min_count, 2u);
  EXPECT_FALSE(m.cat_tuple_lookups);
  EXPECT_EQ(m.cat_tuple_max_order, 3u);
  EXPECT_EQ(m.cat_tuple_top_features, 5u);
  EXPECT_EQ(m.cat_tuple_hash_bins, 128u);
  EXPECT_EQ(m.cat_tuple_min_leaf, 64u);
  EXPECT_EQ(m.cat_tuple_gain_margin, 0.05);
  EXPECT_EQ(m.expert_max_terms, 2u);
  EXPECT_EQ(m.expert_min_cal, 12u);
  EXPECT_EQ(m.expert_ridge_lambda, 25.0);
  EXPECT_EQ(m.expert_alpha_max, 1.0);
  EXPECT_EQ(m.expert_param_penalty, 1e-4);
  EXPECT_EQ(m.expert_se_multiplier, 0.5);
  EXPECT_EQ(m.expert_epsilon, 1e-5);
  EXPECT_EQ(m.expert_shadow_trials, 0u);
  EXPECT_FALSE(m.antithetic_subtrees);
  EXPECT_EQ(m.diversity_penalty, 0.0);
  EXPECT_EQ(m.diversity_decay, 0.9);
}

TEST(ParamsDefaults, LearnedFieldsStartEmpty) {
  VelloxModel m;
  normalise_parameters(m);
  // A model with only its parameters normalised reports itself as untrained.
  EXPECT_FALSE(m.is_trained());
  EXPECT_TRUE(m.trees.empty() && m.dart_tree_weights.empty() && m.val_losses.empty());
  EXPECT_TRUE(m.class_base_scores.empty() && m.tree_in_sample.empty() && m.cat_offset_maps.empty());
  EXPECT_EQ(m.best_round, 0u);
  EXPECT_EQ(m.n_features, 0u);
  EXPECT_EQ(m.n_classes, 0u);
  // Multiclass tree count and learning-rate scale start at 1, not 0.
  EXPECT_EQ(m.multiclass_trees_per_class, 1u);
  EXPECT_EQ(m.multiclass_tree_lr_scale, 1.0);
  EXPECT_EQ(m.vertical_prior.mean, 0.0);
  EXPECT_TRUE(m.vertical_prior.edges.empty() && m.vertical_prior.effects.empty());
}

#undef F

}  // namespace
}  // namespace vellox
