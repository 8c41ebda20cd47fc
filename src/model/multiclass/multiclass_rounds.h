// The round bodies of the multiclass loop and what happens at the end of a
// round and after the rounds: validation logloss, early stopping, the
// periodic refit and the cut back to the best round.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/multiclass/multiclass_state.h"

namespace vellox {

struct RoundOutcome {
  double best_loss = 1.7976931348623157e308;  // the largest finite f64
  uint64_t best_rounds = 0;                   // b: rounds (from 1) up to the best loss
  uint64_t stall = 0;                         // rounds since the last improvement
};

// The round's probabilities from F, or row by row from the fold tracks.
void round_probabilities(MulticlassState& s);

// For k = 0 .. K-1: gradients of class k, then m trees on them. Grows the
// classes' trees concurrently when class_trees_grow_concurrently says so,
// else in turn; both give the same bits.
void run_per_class_round(MulticlassState& s, uint64_t round);

// One class after the other, each tree's effects applied before the next
// class.
void run_per_class_round_in_turn(MulticlassState& s, uint64_t round);

// The classes' trees of a round depend only on the round's probabilities
// and the draws, so they may grow at once. Classes go in batches of at most
// two per thread: every draw of the batch is made first, in the loop's
// order, then one job per class grows its trees on its own gradients (s.Gm,
// s.Hm) and grower memory, and the trees' effects on the margins are merged
// and the trees appended in class order.
void run_per_class_round_concurrently(MulticlassState& s, uint64_t round);

// Concurrent rounds need two or more classes, a pool of two or more threads
// (on one there is nothing to gain for the memory of every class's
// gradients), no fold tracks and no `leaf_eb` (whose shrinkage reads every
// earlier tree of the round).
bool class_trees_grow_concurrently(const MulticlassState& s);

// One tree on the direction between the most confused classes (a, b),
// stored as K copies: T for a, -T for b, zeros for the others.
void run_pair_round(MulticlassState& s, uint64_t round);

// The most confused pair a < b of the probabilities: the first pair of the
// strictly best score C[a][b] / max(n_a, 1) + C[b][a] / max(n_b, 1).
std::pair<uint64_t, uint64_t> most_confused_pair(std::span<const double> probs,
                                                 std::span<const double> labels, uint64_t n_rows,
                                                 uint64_t n_classes);

// Validation, progress lines, early stop and periodic refit; true when the
// loop stops after this round.
bool end_of_round(MulticlassState& s, uint64_t round, RoundOutcome& outcome);

// best_round, the cut back to it (all trees kept when no round had a finite
// loss; dart weights cut with the trees), the leaf re-splitting passes, then
// with n_refine > 0 the refinement and the merge of insignificant splits in
// every tree.
void after_rounds(MulticlassState& s, const RoundOutcome& outcome);

// The early-stopping bookkeeping alone: records loss L of round r (0-based);
// true when the loop stops.
bool record_round_loss(RoundOutcome& o, double loss, uint64_t round, uint64_t early_stopping_rounds);

// Every tree leaves the training margins in turn, its leaves are refitted on
// all rows against the softmax of the rest, blended by refine_alpha, and it
// comes back. The evaluation margins are then rebuilt from the trees.
void multiclass_periodic_refit(MulticlassState& s);

// `n_leaf_splits` passes. Each rebuilds the margins from the starting
// margins and the trees, then visits the trees in order: the tree leaves the
// margins, its leaves split once more (resplit_leaves) on the plain softmax
// gradients of its class (one-hot targets, no class or sample weights) at
// those margins, and it comes back; one refinement pass ends the pass.
void multiclass_leaf_splits(MulticlassState& s);

// margins = start + lr * lr_scale * (output of every tree on its class).
void rebuild_eval_margins(MulticlassState& s);

}  // namespace vellox
