// Production of one tree of a boosting round: how the tree's sampled rows are
// divided into grower rows and held-apart rows (honest estimation, split
// audit, leaf-expert calibration), which grower runs with which settings,
// and the re-estimation of the leaf values right after growth.
//
// Gradient lists: the growers split on the round's split gradients and
// hessians; leaf values are re-estimated from the plain ones (both one f64 per
// training row; they are the same lists when no split-only transform ran).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/model_record.h"
#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/grow/grow_depthwise.h"
#include "tree/leaf/leaf_lookup_fit.h"
#include "tree/split/split_rules.h"
#include "util/rng.h"

namespace vellox {

enum class RowMode : uint8_t {
  Plain,        // grower rows = sampled rows
  Honest,       // leaf values estimated on the estimation rows
  Audit,        // the estimation rows confirm the splits
  Calibration,  // calibration rows judge the leaf experts
};

// Row sets of one tree (u32 training-row indices).
struct TreeRows {
  RowMode mode = RowMode::Plain;
  std::vector<uint32_t> grower;
  std::vector<uint32_t> estimation;   // honest or audit rows
  std::vector<uint32_t> calibration;
  uint8_t combine_mode = 0;           // of grow_tree_honest; 0 = not used
  // Honest out-of-bag case only: bit q of word q / 64 set when row q was sampled.
  std::vector<uint64_t> in_bag;
};

// Audit fraction of a tree: the explicit `split_audit_fraction` when it is
// > 0 and `complement_debias_mode` is set; otherwise, for a "depthwise" tree
// that is not honest, not extra-trees and has at least 256 sampled rows, a
// share (0, 0.22 or 0.3) scored from the categorical columns of the bins.
double audit_fraction(const VelloxModel& m, const BinnedData& bins, size_t n_sampled,
                      std::string_view policy, bool extra_trees);

// Low two bits of the SplitMix64 finaliser of the row's key: the row is a
// calibration row when they are 0.
bool is_calibration_row(uint64_t seed, uint64_t row, uint64_t round, uint64_t tree);

// Out-of-bag honesty: `in_bag` gets bit q of word q / 64 for every sampled
// row q, `split_rows` the sampled rows and `estimation_rows` every training
// row that was not sampled, in increasing order.
void split_out_of_bag(std::span<const uint32_t> sampled, uint64_t n_rows,
                      std::vector<uint64_t>& in_bag, std::vector<uint32_t>& split_rows,
                      std::vector<uint32_t>& estimation_rows);

// Row partition of one tree, by the first rule that applies: honest, audit
// (audit_f > 0, "depthwise", no extra trees, >= 32 rows), calibration
// (`calibration` set by the caller when leaf experts apply), plain. Shuffles
// draw from `rng`.
TreeRows partition_tree_rows(const VelloxModel& m, std::span<const uint32_t> sampled,
                             uint64_t n_rows, std::string_view policy, bool extra_trees,
                             double audit_f, bool calibration, uint64_t round, uint64_t tree,
                             Rng& rng);

enum class GrowerKind : uint8_t { Depthwise, Leafwise, Oblivious, Honest };

// "depthwise" with a combine mode, honest or audit rows and no extra trees
// grows honestly; "leafwise" and "trunk1_balanced" best-first; "oblivious"
// symmetric; every other text depthwise (case matters).
GrowerKind choose_grower(std::string_view policy, const TreeRows& rows, bool extra_trees);

// Round-level inputs of tree production.
struct RoundGradients {
  std::span<const double> split_grad, split_hess;  // the growers split on these
  std::span<const double> grad, hess;              // plain lists: leaf values
  bool split_only_transform = false;  // rank/sign criterion or split-only focus ran
};

// Loop steps that run inside the production of one tree: after the row
// partition and before the grower's seed draw (bagging weights on the
// grower rows, then the tree's split lists, which may replace the split
// spans of `lists`), and, for an honest tree, before its leaves are
// estimated (fresh plain lists after bagging weights).
struct TreeHooks {
  std::function<void(std::span<const uint32_t> grower_rows, RoundGradients& lists)> after_partition;
  std::function<void()> before_honest_leaves;
};

struct TreeSettings {
  uint64_t round = 0;
  uint64_t tree = 0;        // index within the round
  double lambda = 1.0;      // the round lambda (or a variant's)
  uint64_t depth = 6;       // the round depth (or a variant's)
  std::span<const uint8_t> feature_mask;
  std::span<const int8_t> monotone;  // padded to the feature count
  bool calibration = false;          // leaf experts apply to this tree
  GrowBuffers* grow_buffers = nullptr;  // the depthwise grower's working memory, kept between trees
  const TreeHooks* hooks = nullptr;
  // Per-tree variants; absent: `grow_policy` and `extra_trees`.
  std::optional<std::string_view> policy;
  std::optional<bool> extra_trees;
  std::optional<uint64_t> root_feature;  // the root must split on it (depthwise grower)
  bool bare_splits = false;  // no oblique or cat-pair splits (the sequential main-effect tree)
  bool stein_on_split_lists = false;  // a parallel round's job shrinks on the split lists
  const CatTupleSettings* tuple_settings = nullptr;  // the run's pair and tuple table limits, when they apply
};

struct ProducedTree {
  DecisionTree tree;
  TreeRows rows;
  std::span<const uint32_t> sampled;  // every sampled row of the tree (the caller's list)
  std::vector<uint32_t> leaf_of_row;  // leafwise and depthwise growers: leaf per training row
  // A parallel round's tree: its job scaled it by 1/T already, and these are
  // its node values from before that scaling.
  std::vector<double> job_grown_values;
  bool scaled_in_job = false;
  // A parallel round's tree: its in-sample rows (bit q of word q / 64), when
  // its job recorded them; out-of-bag statistics then skip exactly those.
  std::optional<std::vector<uint64_t>> in_sample;
};

// Settings of the leaf-model refits (refit_cat_lookups): the round lambda,
// penalty `gamma`, `min_child_weight`, smoothing `cat_lookup_smooth`, adapted
// when `adaptive_cat_lookup_smooth` is on.
LookupFitParams leaf_model_params(const VelloxModel& m, double lambda);

// The pair and tuple table limits of a run, from the hidden `cat_tuple_*`
// fields: present only with `cat_tuple_lookups` on, `cat_lookup_smooth` > 0,
// a task other than "regression" and two lookup keys with more than one key
// value; `enabled` is then set.
std::optional<CatTupleSettings> cat_tuple_settings(const VelloxModel& m, const BinnedData& bins);

// The categorical-pair settings of the growers, from the jit_catpair_* options.
JitCatPairConfig cat_pair_config(const VelloxModel& m);

// Whether a tree gets leaf models (lookup tables or linear leaves).
bool leaf_model_flag(const VelloxModel& m);

// A tree's policy and extra-trees flag: its variant's, else the options'.
inline std::string_view tree_policy(const VelloxModel& m, const TreeSettings& s) {
  return s.policy ? *s.policy : std::string_view(m.grow_policy);
}
inline bool tree_extra_trees(const VelloxModel& m, const TreeSettings& s) {
  return s.extra_trees ? *s.extra_trees : m.extra_trees;
}

// The split rules of one tree, from the options: the tree's lambda, feature
// mask, monotone signs and extra-trees choice come from its settings, lookup
// smoothing as the caller's leaf models want it. Every grower reads these.
SplitRules split_rules(const VelloxModel& m, const TreeSettings& s, double lookup_smooth, uint64_t seed);

// Sequential procedure of one tree: partition, seed draw, grower, leaf
// re-estimation. `sampled` is the tree's row list; it must outlive the result.
ProducedTree produce_tree(const VelloxModel& m, const BinnedData& bins, const RoundGradients& g,
                          const TreeSettings& s, std::span<const uint32_t> sampled, Rng& rng);

}  // namespace vellox
