// Leaf re-splitting passes over the finished ensemble.
#include "model/post/leaf_split_phase.h"

#include <cmath>

#include "model/loop/ensemble_margins.h"
#include "model/loop/objectives.h"
#include "model/post/post_training.h"
#include "model/post/refine_ensemble.h"
#include "tree/walk/walk_binned.h"
#include "util/parallel.h"

namespace vellox {
namespace {

// From this many rows the per-row loops run in parallel chunks.
constexpr size_t kParallelRows = 5000;
constexpr size_t kRowChunk = 1024;

// Below kParallelRows the whole range runs as one call on the calling thread; each row is
// independent, so both paths give the same values.
template <class F>
void rows_loop(size_t n, F&& f) {
  if (n >= kParallelRows) {
    parallel_chunks(n, kRowChunk, f);
    return;
  }
  f(size_t{0}, n);
}

// One tree's pass: the state the loops share.
struct SplitPass {
  const BinnedData& bins;
  uint64_t n;
  // Per row: the leaf it reaches in the current tree, that leaf's value, and the gradient and
  // hessian passed to resplit.
  std::vector<uint32_t> leaf;
  std::vector<double> value, g, h;
  std::vector<std::vector<uint32_t>> leaf_rows;

  void find_leaves(const DecisionTree& t) {
    rows_loop(n, [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) {
        leaf[r] = leaf_index_binned(t, bins, r);
        value[r] = t.values[leaf[r]];
      }
    });
  }
  void group_rows(const DecisionTree& t) {
    // Indexed by node; internal nodes stay empty, and each list is ascending because rows are
    // pushed in order.
    leaf_rows.assign(t.n_nodes(), {});
    for (uint64_t r = 0; r < n; ++r) leaf_rows[leaf[r]].push_back(static_cast<uint32_t>(r));
  }
};

}  // namespace

void leaf_split_phase(VelloxModel& m, const BinnedData& bins, const PostTrainingInputs& in,
                      const ResplitLeaves& resplit) {
  const uint64_t n = in.n_rows;
  if (m.n_leaf_splits == 0 || m.trees.empty() || n == 0) return;
  const std::span<const double> y = in.y.subspan(0, n);
  // An automatic (negative) or absent Huber delta is plain squared error here.
  const bool squared = m.task == "regression" && !(m.huber_delta > 0.0);
  SplitPass s{bins, n, std::vector<uint32_t>(n), std::vector<double>(n), std::vector<double>(n),
              std::vector<double>(n), {}};
  std::vector<double> margins, residual(n);
  for (uint64_t pass = 0; pass < m.n_leaf_splits; ++pass) {
    // Recomputed each pass, since the previous pass changed leaves and the refinement pass changed
    // values.
    margins = binned_ensemble_margins(m, bins, n, in.initial_margins);
    if (squared) {
      // margin - y is the squared-error gradient at the full ensemble.
      for (uint64_t r = 0; r < n; ++r) residual[r] = margins[r] - y[r];
    }
    for (size_t t = 0; t < m.trees.size(); ++t) {
      DecisionTree& tree = m.trees[t];
      const double f = tree_prediction_factor(m, t);
      s.find_leaves(tree);
      if (squared) {
        rows_loop(n, [&](size_t b, size_t e) {
          for (size_t r = b; r < e; ++r) {
            // Subtracting the tree's own contribution gives the residual without the tree.
            s.g[r] = residual[r] - f * s.value[r];
            s.h[r] = 1.0;
          }
        });
      } else {
        rows_loop(n, [&](size_t b, size_t e) {
          // Margins without the tree, on which the task's gradients are then taken.
          for (size_t r = b; r < e; ++r) margins[r] -= f * s.value[r];
        });
        compute_gradients(m, y, margins, s.g, s.h);
      }
      s.group_rows(tree);
      const bool split = resplit(tree, bins, s.g, s.h, s.leaf_rows, m.lambda_reg,
                                 m.min_child_weight, m.cat_smooth) > 0;
      rows_loop(n, [&](size_t b, size_t e) {
        for (size_t r = b; r < e; ++r) {
          // After a split a row may reach a new child, so its leaf is looked up again; otherwise
          // the old value stands.
          const double now = split ? tree.values[leaf_index_binned(tree, bins, r)] : s.value[r];
          if (squared) {
            // The residual takes only the change, keeping it equal to margins minus labels with
            // the tree's new leaves.
            residual[r] += f * (now - s.value[r]);
          } else {
            margins[r] += f * now;
          }
        }
      });
    }
    // One refinement pass closes every split pass.
    refine_ensemble(m, bins, y, n, 1, in.initial_margins);
  }
}

}  // namespace vellox
