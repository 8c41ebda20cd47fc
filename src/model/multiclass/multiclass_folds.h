// Fold-ordered multiclass boosting: the training rows are dealt into F
// folds, and each fold keeps its own copy of the training margins (its
// track). A tree adds to track v, for the rows of fold v, the Newton value
// its leaf would have had without the rows of fold v, so the gradients of a
// row come from margins its own fold did not shape.
//
// Layout: tracks hold F matrices of n_rows x K, fold v, row i, class k at
// (v * n_rows + i) * K + k. Leaf sums run over the rows in row order; the
// per-row track updates run in fixed chunks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vellox {

struct FoldDecision {
  bool use = false;
  uint64_t folds = 0;  // 0 when not used
};

// use = fold_ordered >= 2, no multi-output trees, not ordered multi-output,
// and n_rows >= 4 * fold_ordered; folds = max(2, min(n_rows / 2, fold_ordered)).
FoldDecision decide_fold_ordered(uint64_t fold_ordered, bool multi_output, bool ordered_multi,
                                 uint64_t n_rows);

struct FoldTracks {
  uint64_t folds = 0;  // 0: fold-ordered boosting is off
  uint64_t n_rows = 0;
  uint64_t n_classes = 0;
  std::vector<uint8_t> fold;     // per training row
  std::vector<double> tracks;
  // Per-tree scratch: per node G, H and per (node, fold) G_v, H_v.
  std::vector<double> node_g, node_h, fold_g, fold_h;

  bool active() const { return folds != 0; }
};

// The deal: the identity permutation, slice-shuffled (n_rows >= 2) by a
// generator seeded with seed + 77177; row perm[j] joins fold j mod folds.
// Every track starts as a copy of `start` (n_rows x K).
void deal_folds(FoldTracks& t, uint64_t folds, uint64_t seed, uint64_t n_rows, uint64_t n_classes,
                std::span<const double> start);

// Row i of out = row i of the track of i's fold.
void gather_fold_margins(const FoldTracks& t, std::span<double> out);

// The update of one tree for class k: leaves of every training row, the
// round's g and h; step = learning_rate * lr_scale * per_tree_factor.
// track[v][i][k] -= sign * step * (G - G_v) / (lambda + H'), H' = H - H_v,
// when H' > 1e-10 and lambda + H' > 1e-10; other rows keep their track.
void update_fold_tracks(FoldTracks& t, std::span<const uint32_t> leaves, size_t n_nodes,
                        std::span<const double> g, std::span<const double> h, double lambda,
                        double step, uint64_t k, double sign);

// Sum over rows of |track[fold[i]][i][0] - F[i][0]|, in row order.
double track_divergence(const FoldTracks& t, std::span<const double> margins);

// Whether VLO_DEBUG_FOB is set to a valid UTF-8 value (empty included).
bool fob_debug_enabled();

std::string fob_setup_line(uint64_t fold_ordered, bool multi_output, bool ordered_multi,
                           uint64_t n_rows, bool use, uint64_t folds);
std::string fob_divergence_line(uint64_t round, double divergence);

}  // namespace vellox
