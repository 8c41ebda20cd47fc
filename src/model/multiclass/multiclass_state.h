// Working state of one multiclass training call, shared by the round bodies
// (per-class and class-pair), the fold tracks and the end-of-round steps.
// Nothing here is stored in the model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/leaves/leaf_shrink.h"
#include "model/model_record.h"
#include "model/multiclass/multiclass_folds.h"
#include "model/multiclass/multiclass_gradients.h"
#include "model/multiclass/multiclass_loop.h"
#include "model/multiclass/multiout_ordered.h"
#include "model/loop/round_jobs.h"
#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/grow/grow_depthwise.h"
#include "tree/grow/multiout_grow_params.h"
#include "tree/leaf/leaf_lookup_fit.h"
#include "util/rng.h"

namespace vellox {

struct MulticlassState {
  MulticlassState(VelloxModel& model, BinnedData& bins, const MulticlassInputs& in);

  VelloxModel& m;
  BinnedData& bins;
  const MulticlassInputs& in;
  uint64_t K = 1;
  uint64_t n_rows = 0;
  uint64_t slots = 1;             // m: trees per class and round (n_trees_per_round, at least 1)
  double per_tree_factor = 1.0;   // 1 / m when m >= 2
  double count_shrink = 0.0;      // 4 under ordered boosting (without prob_avg), else 0
  std::optional<CatTupleSettings> tuple_settings;  // pair and tuple limits of the lookup refit
  std::string policy;             // a copy of grow_policy
  uint64_t leaf_budget = 0;       // max_leaves, or 2^max_depth
  std::vector<int8_t> monotone;   // padded with zeros to the feature count
  std::vector<uint32_t> all_rows;
  Rng rng;                        // the main generator
  ClassGradientSettings grad_settings;

  std::vector<double> F, P;       // training margins and probabilities, n_rows x K
  std::vector<double> F0;         // starting training margins
  std::vector<double> g, h;       // the current class (or pair direction)
  std::vector<double> Gm, Hm;     // multi-output rounds: every class, class-major (k * n_rows + i)
  std::vector<double> E, E0;      // evaluation margins and their start, n_eval x K
  FoldTracks folds;
  OrderedBuckets ordered;         // ordered multi-output boosting
  EnsembleValueStats eb_stats;    // running node-value sums for leaf_eb
  GrowBuffers grow_buffers;
  // Concurrent per-class rounds: grower memory of the class jobs, and per
  // (class, slot) the values each tree adds to the training and evaluation
  // margins, merged after the jobs.
  GrowBufferPool grow_pool;
  std::vector<std::vector<double>> class_values, class_eval_values;
  // Multi-output rounds: grower memory of each tree slot, kept between rounds.
  std::vector<MultiOutGrowBuffers> multiout_buffers;

  uint64_t n_eval() const { return in.eval ? in.eval->n_eval_rows : 0; }
};

// One grown tree before it joins the ensemble.
struct ClassTree {
  DecisionTree tree;
  std::vector<uint32_t> split_rows;       // the grower's rows
  std::vector<uint32_t> estimation_rows;  // honest rows (empty otherwise)
  std::vector<uint32_t> leaf_of_row;      // grower's leaf per training row, may be empty
  bool honest = false;
  bool oblivious = false;  // grown by the oblivious grower
};

// The main-effect feature of a class (or pair direction) in round r, from
// its gradients in s.g, s.h: only in rounds with (r + 1) a multiple of
// `main_effect_interval`, the feature of clearly best pressure, if any.
std::optional<uint64_t> main_effect_feature(const MulticlassState& s, uint64_t round);
// The same on the gradients g, h.
std::optional<uint64_t> main_effect_feature(const MulticlassState& s, uint64_t round,
                                            std::span<const double> g, std::span<const double> h);

// What a tree step draws from the main generator, in this order: the
// feature mask (none for a main-effect tree), the honest division of its
// rows, the grower's seed.
struct ClassTreeDraws {
  std::vector<uint8_t> mask;
  ClassTree tree;  // split and estimation rows, honest flag
  uint64_t seed = 0;
  bool main_effect = false;
};

// The gradients a tree grows on and the grower's working memory.
struct ClassGradients {
  std::span<const double> g, h;
  GrowBuffers* buffers = nullptr;
};

// The draws of one tree step, on the loop's thread. `rows` is the slot's
// row set; with `main_effect` the tree is a shallow depthwise tree on that
// feature alone. Honest trees with an out-of-bag division record their
// in-sample bits here.
ClassTreeDraws draw_class_tree(MulticlassState& s, std::span<const uint32_t> rows, uint64_t round,
                               uint64_t slot, std::optional<uint64_t> main_effect);

// The grower and the post-growth chain up to the scaling of
// post_tree_multiclass. Reads the state and writes nothing in it, so the
// trees of different classes of one round may grow at once.
ClassTree grow_drawn_tree(const MulticlassState& s, ClassTreeDraws&& d, const ClassGradients& grad,
                          uint64_t round, uint64_t trees_per_class, uint64_t n_rounds);

// The rest of the chain: the ensemble shrinkage of `leaf_eb` (which reads
// every tree already in the model, so trees take it in order; skipped
// without `eb_stats`), sibling smoothing, the Newton decrement cap.
void finish_class_tree(const VelloxModel& m, DecisionTree& t, EnsembleValueStats* eb_stats);

// Tree step up to the finished leaves: draws, grower, post-growth chain, on
// s.g and s.h.
ClassTree grow_class_tree(MulticlassState& s, std::span<const uint32_t> rows, uint64_t round,
                          uint64_t slot, uint64_t trees_per_class, uint64_t n_rounds,
                          std::optional<uint64_t> main_effect = std::nullopt);

// Leaf rescaling of a new multiclass tree, in order: lr decay over the
// rounds, the value cap (`max_delta_step`; values only, NaN kept), with
// trees_per_class > 1 the scale per_tree_factor, with count_shrink > 0 the
// count shrinkage of ordered boosting, and with `hierarchical_shrinkage` > 0
// the shrinkage of every node toward its parent.
void post_tree_multiclass(const VelloxModel& m, DecisionTree& tree, uint64_t round,
                          uint64_t n_rounds, uint64_t trees_per_class, double per_tree_factor,
                          double count_shrink = 0.0);

// The value each training row adds (times the step) to its margin: in
// honest mode the tree's output; otherwise the leave-one-out value of
// in-sample rows in leaves with >= 2 sampled rows, -(G - g_i) / (lambda +
// H - h_i) * per_tree_factor, and the stored leaf value for every other
// row. G, H, C are summed over `rows` in list order (repeats count again);
// with count_shrink c > 0 a leave-one-out value is also scaled by
// (C - 1) / (c + C - 1).
// `leaves` holds the leaf of every training row.
void tree_row_values(const MulticlassState& s, const ClassTree& t, std::span<const uint32_t> rows,
                     std::span<const uint32_t> leaves, std::span<double> out);
// The same on the gradients g, h.
void tree_row_values(const MulticlassState& s, const ClassTree& t, std::span<const uint32_t> rows,
                     std::span<const uint32_t> leaves, std::span<const double> g,
                     std::span<const double> h, std::span<double> out);

// Leave-one-out values alone: g, h per training row, the tree's stored
// values per node. With count_shrink > 0 a leave-one-out value of a leaf of
// c sampled rows is also multiplied by (c - 1) / (count_shrink + c - 1).
void leave_one_out_values(std::span<const double> node_values, std::span<const double> g,
                          std::span<const double> h, std::span<const uint32_t> rows,
                          std::span<const uint32_t> leaves, double lambda, double per_tree_factor,
                          std::span<double> out, double count_shrink = 0.0);

// Honest division of a tree's rows: out of bag when honest_fraction <= 0
// and rows are subsampled (in_bag then holds the bits of `rows`); otherwise
// a shuffle of the rows (main generator) whose last round(f * len) entries,
// f = honest_fraction clamped to [0.1, 0.9] and halves away from zero,
// estimate and the rest split.
struct HonestRows {
  std::vector<uint32_t> split_rows, estimation_rows;
  std::vector<uint64_t> in_bag;
};
HonestRows divide_honest(const VelloxModel& m, Rng& rng, std::span<const uint32_t> rows, uint64_t n_rows);

// margins[i * K + k] += sign * step * values[i] over every row, in fixed chunks.
void add_row_values(std::span<double> margins, uint64_t K, uint64_t k, double step,
                    std::span<const double> values);

// E[e][k] += sign * step * tree output on evaluation row e.
void add_tree_to_eval(MulticlassState& s, const DecisionTree& tree, uint64_t k, double step);

// Appends the tree and its dart weight 1.0.
void push_tree(VelloxModel& m, DecisionTree&& tree);

}  // namespace vellox
