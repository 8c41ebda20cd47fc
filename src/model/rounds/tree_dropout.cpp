/*
 * Caches each tree's leaf for every training row, so dropping a tree or adding it back is one pass
 * that reads leaf outputs without walking the tree. Each round, drop picks the trees and removes
 * their output from the margins; factor gives the new trees' weight. Then rescale reduces the
 * dropped trees' weights and restores them, which clears the round's drop state. append must be
 * called for every tree in tree order, because add_output finds a cache by the tree's index.
 */
#include "model/rounds/tree_dropout.h"

#include <type_traits>

#include "tree/walk/score_update.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

constexpr size_t kSequentialRows = 4096;
constexpr size_t kChunkRows = 1024;

// Small row counts run on the calling thread, avoiding the cost of starting parallel work.
template <class F>
void row_loop(size_t n, F&& f) {
  if (n < kSequentialRows) {
    f(size_t{0}, n);
  } else {
    parallel_chunks(n, kChunkRows, f);
  }
}

// Trees past the end of the weight list count with weight 1, the same value rescale fills in when
// it grows the list.
double weight_of(const VelloxModel& m, size_t tree) {
  return tree < m.dart_tree_weights.size() ? m.dart_tree_weights[tree] : 1.0;
}

}  // namespace

void TreeDropout::append(const DecisionTree& t, const BinnedData& bins,
                         std::span<const uint32_t> leaf_of_row) {
  const size_t n = bins.n_rows;
  const bool cached = leaf_of_row.size() == n;
  const auto leaf = [&](size_t i) -> uint32_t {
    // A NO_FEATURE entry, or a list whose length differs from the row count, falls back to walking
    // the tree for that row.
    if (cached && leaf_of_row[i] != NO_FEATURE) return leaf_of_row[i];
    return leaf_index_binned(t, bins, i);
  };
  const auto fill = [&](auto& out) {
    using Index = typename std::decay_t<decltype(out)>::value_type;
    out.resize(n);
    parallel_chunks(n, size_t{1} << 14, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) out[i] = static_cast<Index>(leaf(i));
    });
  };
  LeafList list;
  // Up to 256 nodes means indices 0 to 255, which fit in u8, and up to 65536 nodes fit in u16.
  // Only one list is filled, which is how LeafList::at finds the list in use.
  if (t.n_nodes() <= 256) {
    fill(list.small);
  } else if (t.n_nodes() <= 65536) {
    fill(list.narrow);
  } else {
    fill(list.wide);
  }
  leaves_.push_back(std::move(list));
}

void TreeDropout::add_output(size_t tree, const DecisionTree& t, const BinnedData& bins,
                             std::span<double> margins, double factor) const {
  // A tree index without a cached leaf list means append was not called for that tree.
  if (tree >= leaves_.size()) throw InternalError("tree dropout: tree without cached leaves");
  const LeafList& list = leaves_[tree];
  row_loop(margins.size(), [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      margins[i] += factor * leaf_output_binned(t, bins, list.at(i), i);
    }
  });
}

bool TreeDropout::drop(const VelloxModel& m, const BinnedData& bins, std::span<double> margins,
                       Rng& rng) {
  dropped_.clear();
  dropped_weights_.clear();
  factor_ = 1.0;
  const size_t trees = m.trees.size();
  for (size_t j = 0; j < trees; ++j) {
    // Every tree costs one draw even when none is dropped, so the Rng advances by the tree count
    // each round.
    if (rng.uniform_f64() < rate_) dropped_.push_back(j);
  }
  if (dropped_.empty()) return false;
  double sum = 0.0;
  for (const size_t j : dropped_) {
    const double w = weight_of(m, j);
    dropped_weights_.push_back(w);
    sum += w;
    add_output(j, m.trees[j], bins, margins, -(m.learning_rate * w));
  }
  // For example, two dropped trees of weight 1 give W = 2 and a factor of 2/3 for the round's new
  // trees.
  factor_ = sum / static_cast<double>(dropped_.size() + 1);
  return true;
}

void TreeDropout::rescale(VelloxModel& m, const BinnedData& bins, std::span<double> margins,
                          const EvalSet* eval, std::span<double> eval_margins) {
  const double k = static_cast<double>(dropped_.size());
  const double lr = m.learning_rate;
  if (eval && eval_margins.size() < eval->n_eval_rows) {
    throw InternalError("evaluation margins shorter than the evaluation rows");
  }
  for (size_t d = 0; d < dropped_.size(); ++d) {
    const size_t j = dropped_[d];
    const double old_w = dropped_weights_[d];
    // For example, with k = 2 a weight of 1 becomes 2/3. The tree was removed in full by drop, so
    // it returns with lr * new_w.
    const double new_w = old_w * k / (k + 1.0);
    if (m.dart_tree_weights.size() <= j) m.dart_tree_weights.resize(j + 1, 1.0);
    m.dart_tree_weights[j] = new_w;
    add_output(j, m.trees[j], bins, margins, lr * new_w);
    if (eval) {
      // The evaluation margins were never reduced by drop, so they receive only the change lr *
      // (new_w - old_w).
      predict_bins_parallel(m.trees[j], eval->bins, eval->n_eval_rows,
                            eval_margins.subspan(0, eval->n_eval_rows), eval->lookup_keys,
                            lr * new_w - lr * old_w);
    }
  }
  // Clearing the lists makes a second rescale without a new drop do nothing.
  dropped_.clear();
  dropped_weights_.clear();
}

}  // namespace vellox
