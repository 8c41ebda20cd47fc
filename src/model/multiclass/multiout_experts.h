// Leaf lookup experts of multi-output structures: per leaf, one categorical
// key (a column, a pair or a triple) chosen once for all classes from the
// class gradients summed per key cell; the per-class copies then refit a
// table of that key. With joint lookup leaves the tables themselves are
// solved jointly for all classes per cell, under the softmax Hessian, and
// shrunk toward the leaf's coupled values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "model/multiclass/multiout_coupled.h"
#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/leaf/leaf_lookup_fit.h"

namespace vellox {

// The key of one leaf's table: the shape its class copies refit. pair_stride
// is the second column's key count for an exact pair or triple key (0 for a
// single column or a hashed pair); triple_stride the third column's for a
// triple key.
using LeafLookupExpert = LookupShape;

// One optional expert per node of a structure.
using LeafExpertList = std::vector<std::optional<LeafLookupExpert>>;
// Per class, one optional table per node of a structure.
using JointLookupLeaves = std::vector<std::vector<std::optional<CatLookup>>>;

struct ExpertSearchSettings {
  double lambda = 1.0;
  double gamma = 0.0;
  double min_child_weight = 1.0;
};

// The fewest rows (repeats count) a leaf needs for an expert or joint tables.
uint64_t expert_min_leaf_rows(uint64_t K);

// The expert of every leaf holding enough of `rows`. g and h are the
// class-major (K * n_rows) gradients and hessians of the round. Every entry
// stays absent for K < 3 or with fewer than two usable key columns.
LeafExpertList select_leaf_lookup_experts(const DecisionTree& structure, const BinnedData& bins,
                                          std::span<const double> g, std::span<const double> h,
                                          std::span<const uint32_t> rows, uint64_t K, const ExpertSearchSettings& p);

// Joint tables of the experts' leaves from the labels and the row-major
// probabilities of the round; reads `class_weights`, `label_smooth`,
// `lambda_reg`, `min_child_weight`, `newton_decrement_cap` and
// `cat_lookup_smooth`. A row weighs its class weight times its sample
// weight (finite and > 0, else 0) in the cell sums; its row count does not.
// Every entry stays absent when the coupled values do not match the
// structure.
JointLookupLeaves fit_joint_lookup_leaves(const VelloxModel& m, const DecisionTree& structure, const BinnedData& bins,
                                          std::span<const double> labels, std::span<const double> probs,
                                          const CoupledValues& coupled, const LeafExpertList& experts,
                                          std::span<const uint32_t> rows, uint64_t K,
                                          std::optional<std::span<const double>> sample_weight = std::nullopt);

// Node `node` of a class copy answers from `table`; its leaf terms (ramps,
// pair and quadratic slopes) are switched off.
void set_joint_lookup(DecisionTree& copy, size_t node, const CatLookup& table);

}  // namespace vellox
