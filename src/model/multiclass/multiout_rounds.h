// Multi-output rounds of the multiclass loop: each slot of a round grows one
// tree structure on the gradients of all K classes at once, then the
// structure is copied once per class with leaf values refitted on that
// class (or set from the coupled Newton values), post-processed, added to
// the margins and appended: tree (r*K + k)*m + t holds class k of structure
// t of round r.
//
// Randomness: the main generator draws the row sets of the round, then per
// job the honest shuffle and one 64-bit seed; each grower draws only from
// generators seeded from its own seed, so the jobs may run in parallel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/multiclass/multiclass_state.h"
#include "model/multiclass/multiout_coupled.h"
#include "tree/decision_tree.h"
#include "tree/grow/multiout_grow_params.h"
#include "tree/leaf/leaf_lookup_fit.h"

namespace vellox {

// One structure of a round.
struct MultiOutputTreeJob {
  std::vector<uint32_t> rows;             // as drawn, repeats allowed
  std::vector<uint8_t> feature_mask;      // n_features entries, 1 = allowed
  std::vector<uint32_t> split_rows;       // honest: the rows grown on
  std::vector<uint32_t> estimation_rows;  // honest: the rows the leaves are estimated on
  std::vector<uint64_t> in_bag;           // out-of-bag honest mode: bitset of `rows`
  uint64_t seed = 0;
  uint64_t max_depth = 0;
  double lambda = 0.0;
  bool oblivious = false;
  bool extra_trees = false;
  bool adaptive = false;
  bool pair_search = true;  // the categorical-pair search, when the model enables it
};

// What every job of a round reads, and the grower memory kept for job j
// (buffers[j], when there are as many as jobs).
struct MultiOutJobContext {
  const VelloxModel& m;
  const BinnedData& bins;
  std::span<const double> g, h;  // class-major, K * n_rows
  std::span<const double> p;     // row-major, n_rows * K
  uint64_t K = 0;
  std::span<MultiOutGrowBuffers> buffers = {};
};

// Depth, lambda and growth flags of job j of m (a plain, hetero slot 1 or
// slot 2 job; main-effect jobs are not made here).
void set_job_shape(const VelloxModel& m, uint64_t j, uint64_t slots, MultiOutputTreeJob& job);

DecisionTree build_multiout_tree_job(const MultiOutJobContext& ctx, const MultiOutputTreeJob& job,
                                     MultiOutGrowBuffers* buffers = nullptr);

// Every job on the worker pool; trees in job order.
std::vector<DecisionTree> build_multiout_trees_parallel(const MultiOutJobContext& ctx,
                                                        std::span<const MultiOutputTreeJob> jobs);

// In a main-effect round (main_effect_interval > 0 dividing round + 1, some
// features): the feature whose pressure summed over the classes is the clear
// leader (pick_best_score with floor gamma), if any. No generator draw.
std::optional<uint64_t> multiout_main_effect_feature(const MulticlassState& s, uint64_t round);

// A main-effect job: only feature f, depth max(1, min(max_depth,
// main_effect_depth)), lambda_reg, depthwise without the adaptive test or
// random thresholds.
void set_main_effect_job(const VelloxModel& m, uint64_t f, uint64_t n_features, MultiOutputTreeJob& job);

// The jobs of a round, drawn from the main generator in job order.
std::vector<MultiOutputTreeJob> make_multiout_jobs(MulticlassState& s, uint64_t round);

// Fills the class-major gradient and hessian matrices of the round.
void fill_class_major_gradients(MulticlassState& s);

// Plain or robust (without honest tau) refit of a class copy on the class
// gradients g, h. leaf_of_row (empty, or the leaf of every training row)
// spares the plain refit its walk of the rows.
void refit_copy_leaves(const MulticlassState& s, DecisionTree& c, std::span<const double> g,
                       std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                       std::span<const uint32_t> leaf_of_row = {});

// Lookup tables of a class copy: with adaptive_leaf_experts the leaf-model
// refit on refit_rows (the experts' table shapes, without adaptive smoothing
// or tuple search, when `shapes` is given; else the tuple settings when
// active), else with cat_lookup_smooth > 0 the table rescore on score_rows.
void fit_copy_lookups(const MulticlassState& s, DecisionTree& c, std::span<const double> g,
                      std::span<const double> h, std::span<const uint32_t> refit_rows,
                      std::span<const uint32_t> score_rows, double lambda,
                      const std::vector<std::optional<LookupShape>>* shapes = nullptr);

// Class k's coupled value into every node some row reached.
void override_coupled(DecisionTree& c, const CoupledValues& v, uint64_t k, uint64_t K);

// The post chain of a copy: lr decay, value cap, 1/m, count shrink, the
// empirical-Bayes shrink, sibling smoothing and the Newton-decrement cap.
void finish_copy(MulticlassState& s, DecisionTree& c, uint64_t round, double count_shrink);

// One multi-output round (the unordered one).
void run_multiout_round(MulticlassState& s, uint64_t round);

// The training-margin value of every row of a class copy under coupled
// values: its output, times (c - 1)/c for a row of the structure's row set
// in a leaf of coupled count c (0 when c < 2).
void coupled_row_values(const DecisionTree& copy, const BinnedData& bins, std::span<const uint32_t> rows,
                        std::span<const uint32_t> counts, std::span<double> out);

// The smoothed class frequencies of single-round averaging: node i of class
// c is (count[i][c] + a*q_c) / (tot[i] + a), or q_c for a node no row of R
// reached. Writes the values of the K copies of one structure.
void average_structure_values(const DecisionTree& structure, const BinnedData& bins, std::span<const double> labels,
                              std::span<const uint32_t> rows, std::span<const double> prior, double strength,
                              std::span<DecisionTree*> copies);

}  // namespace vellox
