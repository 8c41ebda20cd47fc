// Node split acceptance: turns a split search's best gain into the score a
// grower compares with 0 before it writes the split. The score weights the
// gain by how well the children's mean gradients are determined, subtracts
// what a split of hashed random row groups would gain (or, adaptively, a
// complexity penalty), checks the split on hashed halves of the node's rows,
// and rejects gains that a search on shuffled gradients also reaches.
//
// Every hash and generator seed derives from the tree seed, the node id and
// the depth, so scores never depend on scheduling.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/split/histogram.h"
#include "tree/split/split_candidate.h"
#include "tree/split/split_rules.h"

namespace vellox {

// Per-path gain prior: (feature, value) entries in insertion order, at most one
// per key, values in [0, 4]. The key GLOBAL_PRIOR_KEY holds the global entry.
using FeatureGainPrior = std::vector<std::pair<uint64_t, double>>;
inline constexpr uint64_t GLOBAL_PRIOR_KEY = std::numeric_limits<uint64_t>::max();

// The entry of `feature`, 0 when absent.
double prior_value(const FeatureGainPrior& prior, uint64_t feature);

// Everything evaluate_node_split needs besides the data and the candidate.
struct NodeSplitContext {
  bool adaptive = false;
  double lambda = 0.0;
  double l1 = 0.0;
  double mcw = 1e-10;     // the grower's floored min_child_weight
  double h_root = 0.0;    // hessian sum of the tree's root
  double prior = 0.0;     // the candidate feature's entry in the node's path prior
  double leaf_var_shrink = 0.0;
  uint64_t depth = 0;
  uint64_t max_depth = 0;
  std::span<const uint64_t> features;  // the list the node searched
  uint64_t seed = 0;      // the tree seed
  uint64_t node = 0;      // the node id
};

// The per-tree part of a NodeSplitContext: the rules' lambda_reg, l1_reg,
// leaf_var_shrink and seed, the grower's floored min_child_weight, the root's
// hessian sum and the depth limit. Growers build it once per tree and set
// prior, depth, features and node at each node.
NodeSplitContext tree_split_context(const SplitRules& rules, double mcw, double h_root, uint64_t max_depth,
                                    bool adaptive);

// A copy of the full gradient vector the shuffled-gradient gate writes into;
// it holds the true gradients again whenever the gate returns. Lets a grower
// pay for the copy once per tree instead of once per node.
struct GateScratch {
  std::vector<double> gradients;
};

// The acceptance score of `candidate` at a node with rows `rows` and sums
// `node`; the grower splits only when it is > 0 (-infinity: rejected).
double evaluate_node_split(const BinnedData& data, const NodeRows& rows, GradHessSum node,
                           const SplitCandidate& candidate, const NodeSplitContext& ctx,
                           GateScratch* scratch = nullptr);

// Factor in [0, 1] by which a split gain shrinks when the child means are
// uncertain; nothing when it does not apply. Q: sums of squared gradients,
// n: row counts.
std::optional<double> confidence_weighted_gain(double G, double H, double Q, double n, double GL, double HL,
                                               double QL, double nL, double GR, double HR, double QR, double nR,
                                               double lambda, double l1, double mcw, double power);

// Weight in [0, 0.6] that a held-out estimate gets: high for deep, small and
// unbalanced splits.
double split_acceptance_score(uint64_t depth, uint64_t max_depth, const SplitCandidate& candidate, double H,
                              double h_root, double HL, double HR);

// Complexity penalty of the adaptive path (0 or more; +infinity when a
// hessian sum is not positive).
double split_complexity_penalty(uint64_t depth, uint64_t max_depth, uint64_t n, uint64_t k,
                                const SplitCandidate& candidate, double H, double h_root, double HL, double HR,
                                double prior);

// Shrinks `score` when two hashed halves of the rows disagree on the
// direction of the split's child values; unchanged when it cannot run.
double audit_leaf_halves(const BinnedData& data, const NodeRows& rows, const SplitCandidate& candidate,
                         double score, double lambda, double l1, double mcw, uint64_t depth, uint64_t seed,
                         uint64_t node, bool active);

// The sum of the two held-out gains of the split over hashed halves A and B
// (fit on one, measured on the other); nothing when it cannot run.
std::optional<double> audit_split_halves(const BinnedData& data, const NodeRows& rows,
                                         const SplitCandidate& candidate, GradHessSum node, double lambda,
                                         double l1, double mcw, uint64_t seed, uint64_t node_id, uint64_t depth);

// The children's prior after a split on `feature` with this score and
// penalty; the input is copied, not changed.
FeatureGainPrior update_feature_gain_prior(const FeatureGainPrior& prior, uint64_t feature, double score,
                                           double penalty);

// Internal pieces of evaluate_node_split, exposed for tests.
namespace accept_detail {
// Largest gain of splitting hashed row groups (two hash passes); 0 when none.
double random_group_gain(const NodeRows& rows, GradHessSum node, double lambda, double l1, double mcw,
                         uint64_t seed, uint64_t node_id, uint64_t depth);
// balance(H, HL, HR) = clamp(4 * clamp(HL/H) * clamp(HR/H), 1e-4, 1).
double balance(double H, double HL, double HR);
}  // namespace accept_detail

}  // namespace vellox
