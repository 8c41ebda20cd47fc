#include "tree/grow/grow_honest.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <oneapi/tbb/parallel_invoke.h>

#include "tree/grow/grow_common.h"
#include "tree/grow/grow_depthwise.h"
#include "tree/grow/honest_level.h"
#include "tree/grow/row_partition.h"
#include "tree/leaf/node_lookup_table.h"
#include "tree/split/histogram.h"
#include "tree/tree_builder.h"
#include "util/parallel.h"

namespace vellox {
namespace {

// Split and estimation rows from which a node partitions both lists at once.
constexpr size_t kParallelNodeRows = 8192;

// One pending node: split rows split_[s0, s1), estimation rows est_[e0, e1).
struct HonestWorkItem {
  size_t s0 = 0, s1 = 0;
  size_t e0 = 0, e1 = 0;
  uint64_t depth = 0;
  GradHessSum split_sums, est_sums;
  bool has_hist = false;
  NodeHistogram hist;
};

// A node with what was decided for it: its value, and either a leaf (with
// its lookup table, if any) or the split and its children's row counts and
// sums. The side-by-side growth hangs the children off their parent.
struct HonestNode {
  HonestWorkItem task;
  uint32_t id = 0;  // the tree's node id, known once written
  double value = 0.0;
  bool split = false;
  SplitCandidate best;
  std::optional<CatLookup> table;
  size_t n_left = 0, e_left = 0;
  GradHessSum left_sums, left_est_sums;
  std::unique_ptr<HonestNode> left, right;
};

// Grows the tree either strictly one node at a time off a stack (left child
// first, which fixes the node ids), or with every node's subtree grown as its
// own task once the node is split, so that nodes at any depth run side by
// side; the tree is then written in the stack walk's order. A node's
// decision reads its own rows, sums and histogram and the depth's seed, never
// its id or another node's state (nodes hold disjoint row ranges), so both
// give the same tree; only per-node feature sampling (seeded by the id) needs
// the stack.
class HonestGrower {
 public:
  HonestGrower(const BinnedData& data, std::span<const double> g, std::span<const double> h,
               std::span<const uint32_t> rows, const HonestParams& p, std::vector<uint32_t>* leaf_of_row)
      : data_(data), g_(g), h_(h), p_(p), leaf_of_row_(leaf_of_row),
        builder_(tree_builder_with_capacity(builder_reservation(p.max_depth, rows.size()))),
        split_(rows.begin(), rows.end()),
        est_(p.estimation_rows.begin(), p.estimation_rows.end()),
        mcw_(floored_min_child_weight(p.rules.min_child_weight)),
        candidates_(candidate_feature_list(data, p.rules.feature_mask)),
        sample_m_(sampled_feature_count(p.rules.colsample_bylevel, candidates_.size())),
        max_bins_(max_bin_count(data)),
        gs_(max_bins_, 0.0),
        hs_(max_bins_, 0.0),
        slice_of_(data.n_features, std::numeric_limits<uint32_t>::max()) {
    for (size_t k = 0; k < candidates_.size(); ++k) slice_of_[candidates_[k]] = static_cast<uint32_t>(k);
    pool_.n_features = candidates_.size();
    pool_.stride = max_bins_;
    for (PartitionArrays* a : {&split_space_, &est_space_}) {
      const size_t n = a == &split_space_ ? split_.size() : est_.size();
      a->tape.resize(n);
      a->flags.resize(n);
      a->origin.resize(n);
    }
    if (leaf_of_row_) leaf_of_row_->assign(data.n_rows, NO_FEATURE);
  }

  DecisionTree run(bool side_by_side) {
    add_node(builder_);
    HonestNode root;
    root.task.s1 = split_.size();
    root.task.e1 = est_.size();
    // The root's sums and histogram side by side (a root that stays a leaf
    // never reads its histogram).
    const bool may_split = split_.size() >= 2 && p_.max_depth > 0;
    if (may_split) root.task.hist = take_buffer();
    root.task.has_hist = may_split;
    oneapi::tbb::parallel_invoke(
        [&] { root.task.split_sums = sum_grad_hess(g_, h_, split_); },
        [&] { root.task.est_sums = sum_grad_hess(g_, h_, est_); },
        [&] {
          if (may_split) build_node_histograms(data_, NodeRows{g_, h_, split_}, candidates_, root.task.hist);
        });
    if (root.task.split_sums.hess < mcw_) release(root.task);
    if (side_by_side && !sample_m_) {
      grow_subtree(root);
      write_tree(root);
    } else {
      run_stack(std::move(root));
    }
    return tree_from_builder(std::move(builder_));
  }

 private:
  struct PartitionArrays {
    std::vector<uint32_t> tape, origin;
    std::vector<uint8_t> flags;
    PartitionSpace at(size_t start, std::vector<size_t>& chunk_lefts) {
      return PartitionSpace{tape.data() + start, flags.data() + start, origin.data() + start, &chunk_lefts};
    }
  };

  std::span<const uint32_t> split_span(size_t a, size_t z) const {
    return std::span<const uint32_t>(split_).subspan(a, z - a);
  }
  std::span<const uint32_t> est_span(size_t a, size_t z) const {
    return std::span<const uint32_t>(est_).subspan(a, z - a);
  }

  // The pool is shared by the nodes growing side by side.
  void release(HonestWorkItem& t) {
    if (!t.has_hist) return;
    const std::lock_guard<std::mutex> lock(pool_mutex_);
    release_histogram_buffer(pool_, std::move(t.hist));
    t.has_hist = false;
  }
  NodeHistogram take_buffer() {
    const std::lock_guard<std::mutex> lock(pool_mutex_);
    return take_histogram_buffer(pool_);
  }

  // The node's value and whether it splits (x.best) or stays a leaf (with
  // x.table when a lookup table is fitted). `id` seeds the feature sample
  // only; gs and hs are the search's scratch when there is no histogram.
  void decide(HonestNode& x, uint32_t id, std::span<double> gs, std::span<double> hs) const {
    const HonestWorkItem& t = x.task;
    const size_t n = t.s1 - t.s0;
    const GradHessSum S = t.split_sums;
    x.value = damped_node_value(S.grad, S.hess, n, p_.rules.lambda_reg, 0.0);
    x.split = false;
    const NodeRows split_rows{g_, h_, split_span(t.s0, t.s1)};
    if (n < 2 || t.depth >= p_.max_depth || S.hess < mcw_) {
      if (p_.rules.cat_lookup_smooth > 0.0) x.table = node_lookup_table(data_, split_rows, S, p_.rules, x.value);
      return;
    }
    std::vector<uint64_t> sampled;
    std::span<const uint64_t> F = candidates_;
    if (sample_m_) {
      sampled = sample_features(candidates_, *sample_m_, p_.rules.seed * 2654435761ULL + id + t.depth * 1000003ULL);
      F = sampled;
    }
    HonestNodeInputs in;
    in.data = &data_;
    in.g = g_;
    in.h = h_;
    in.split_rows = split_span(t.s0, t.s1);
    in.split_sums = S;
    in.estimation_rows = est_span(t.e0, t.e1);
    in.estimation_sums = t.est_sums;
    in.rules = &p_.rules;
    in.mcw = mcw_;
    in.node_seed = p_.rules.seed + t.depth;
    in.combine_mode = p_.combine_mode;
    if (t.has_hist) {
      in.histogram = &t.hist;
      in.slice_of = slice_of_;
    }
    SplitCandidate B = honest_best_split(in, F, gs, hs);
    // A lookup table that scores above the split keeps the node a leaf.
    if (p_.rules.cat_lookup_smooth > 0.0) {
      if (std::optional<CatLookup> table = node_lookup_table(data_, split_rows, S, p_.rules, x.value, B.gain)) {
        x.table = std::move(table);
        return;
      }
    }
    if (!std::isfinite(B.gain) || !(B.gain > 0.0)) return;
    x.best = std::move(B);
    x.split = true;
  }

  // Partitions a splitting node's split and estimation rows (each node in its
  // own range of the shared spaces) and sums the left sides; a split that
  // sends every split row one way leaves the node a leaf (the order of a
  // leaf's estimation rows is never read, so large nodes partition both
  // lists at once).
  void split_rows(HonestNode& x) {
    HonestWorkItem& t = x.task;
    const size_t n = t.s1 - t.s0, ne = t.e1 - t.e0;
    const SplitRouter router(x.best, data_);
    std::vector<size_t> split_chunks, est_chunks;
    size_t nl = 0;
    const auto split_side = [&] {
      nl = partition_rows(std::span<uint32_t>(split_).subspan(t.s0, n), router, split_space_.at(t.s0, split_chunks));
    };
    const auto est_side = [&] {
      x.e_left = partition_rows(std::span<uint32_t>(est_).subspan(t.e0, ne), router, est_space_.at(t.e0, est_chunks));
      x.left_est_sums = sum_grad_hess(g_, h_, est_span(t.e0, t.e0 + x.e_left));
    };
    if (n + ne >= kParallelNodeRows) {
      oneapi::tbb::parallel_invoke(split_side, est_side);
    } else {
      split_side();
      if (nl != 0 && nl != n) est_side();
    }
    if (nl == 0 || nl == n) {
      x.split = false;
      return;
    }
    x.n_left = nl;
    x.left_sums = split_left_sums(x.best, g_, h_, split_span(t.s0, t.s0 + nl));
  }

  // The children of a split node, without histograms.
  std::pair<HonestNode, HonestNode> children(const HonestNode& x) const {
    const HonestWorkItem& t = x.task;
    HonestNode left, right;
    left.task.s0 = t.s0;
    left.task.s1 = right.task.s0 = t.s0 + x.n_left;
    right.task.s1 = t.s1;
    left.task.e0 = t.e0;
    left.task.e1 = right.task.e0 = t.e0 + x.e_left;
    right.task.e1 = t.e1;
    left.task.depth = right.task.depth = t.depth + 1;
    const GradHessSum L = x.left_sums, EL = x.left_est_sums;
    left.task.split_sums = L;
    right.task.split_sums = {t.split_sums.grad - L.grad, t.split_sums.hess - L.hess};
    left.task.est_sums = EL;
    right.task.est_sums = {t.est_sums.grad - EL.grad, t.est_sums.hess - EL.hess};
    return {std::move(left), std::move(right)};
  }

  // Whether the children get histograms: the small one built from its rows,
  // the large one the parent's minus it.
  bool children_get_histograms(const HonestWorkItem& t, size_t nl, size_t nr) const {
    return t.has_hist && t.depth + 1 < p_.max_depth && (nl >= 2 || nr >= 2);
  }

  void build_small_child(HonestWorkItem& parent, const HonestWorkItem& left, const HonestWorkItem& right,
                         NodeHistogram& built) const {
    const HonestWorkItem& small = left_child_is_built(left.s1 - left.s0, right.s1 - right.s0) ? left : right;
    build_node_histograms(data_, NodeRows{g_, h_, split_span(small.s0, small.s1)}, candidates_, built);
    subtract_histograms(parent.hist, built, parent.hist);
  }

  // The leaf of each of its split and estimation rows (a row listed twice
  // reaches one leaf).
  void record_leaf(uint32_t id, const HonestWorkItem& t) {
    if (!leaf_of_row_) return;
    uint32_t* out = leaf_of_row_->data();
    for (size_t i = t.s0; i < t.s1; ++i) out[split_[i]] = id;
    for (size_t i = t.e0; i < t.e1; ++i) out[est_[i]] = id;
  }

  void write_node(const HonestNode& x) {
    const uint32_t i = x.id;
    builder_.node_h_sum[i] = x.task.split_sums.hess;
    builder_.node_count[i] = node_count_of(x.task.s1 - x.task.s0);
    builder_.values[i] = x.value;
  }

  void run_stack(HonestNode root) {
    std::vector<HonestNode> stack;
    stack.push_back(std::move(root));
    while (!stack.empty()) {
      HonestNode x = std::move(stack.back());
      stack.pop_back();
      decide(x, x.id, gs_, hs_);
      write_node(x);
      if (x.split) split_rows(x);
      if (!x.split) {
        if (x.table) builder_.cat_lookups[x.id] = std::move(x.table);
        record_leaf(x.id, x.task);
        release(x.task);
        continue;
      }
      const size_t nl = x.n_left, nr = (x.task.s1 - x.task.s0) - nl;
      auto [left, right] = children(x);
      const auto [left_id, right_id] = apply_split_to_node(builder_, x.id, std::move(x.best), x.value);
      left.id = left_id;
      right.id = right_id;
      if (children_get_histograms(x.task, nl, nr)) {
        NodeHistogram built = take_histogram_buffer(pool_);
        build_small_child(x.task, left.task, right.task, built);
        hand_out_child_histograms(x.task, std::move(built), left.task, right.task, nl, nr, pool_);
      }
      release(x.task);
      stack.push_back(std::move(right));
      stack.push_back(std::move(left));
    }
  }

  // Decides the node, then splits its rows, builds its children's
  // histograms and grows the two subtrees as parallel tasks.
  void grow_subtree(HonestNode& x) {
    {
      std::vector<double> gs, hs;  // only the search without a histogram reads them
      if (!x.task.has_hist) {
        gs.assign(max_bins_, 0.0);
        hs.assign(max_bins_, 0.0);
      }
      decide(x, 0, gs, hs);
    }
    if (x.split) split_rows(x);
    if (!x.split) {
      release(x.task);
      return;
    }
    auto [left, right] = children(x);
    x.left = std::make_unique<HonestNode>(std::move(left));
    x.right = std::make_unique<HonestNode>(std::move(right));
    const size_t nl = x.n_left, nr = (x.task.s1 - x.task.s0) - nl;
    if (children_get_histograms(x.task, nl, nr)) {
      NodeHistogram built = take_buffer();
      build_small_child(x.task, x.left->task, x.right->task, built);
      const std::lock_guard<std::mutex> lock(pool_mutex_);
      hand_out_child_histograms(x.task, std::move(built), x.left->task, x.right->task, nl, nr, pool_);
    }
    release(x.task);
    oneapi::tbb::parallel_invoke([&] { grow_subtree(*x.left); }, [&] { grow_subtree(*x.right); });
  }

  // Writes the decided nodes in the stack walk's order, which fixes the ids.
  void write_tree(HonestNode& root) {
    std::vector<HonestNode*> stack{&root}, leaves;
    root.id = 0;
    while (!stack.empty()) {
      HonestNode& x = *stack.back();
      stack.pop_back();
      write_node(x);
      if (!x.split) {
        if (x.table) builder_.cat_lookups[x.id] = std::move(x.table);
        leaves.push_back(&x);
        continue;
      }
      const auto [left_id, right_id] = apply_split_to_node(builder_, x.id, std::move(x.best), x.value);
      x.left->id = left_id;
      x.right->id = right_id;
      stack.push_back(x.right.get());
      stack.push_back(x.left.get());
    }
    // Leaves hold disjoint row ranges, so they are recorded in parallel.
    if (leaf_of_row_) parallel_for_each(leaves.size(), [&](size_t q) { record_leaf(leaves[q]->id, leaves[q]->task); });
  }

  const BinnedData& data_;
  std::span<const double> g_, h_;
  const HonestParams& p_;
  std::vector<uint32_t>* leaf_of_row_;
  TreeBuilder builder_;
  std::vector<uint32_t> split_, est_;
  const double mcw_;
  const std::vector<uint64_t> candidates_;
  const std::optional<uint64_t> sample_m_;
  const uint64_t max_bins_;
  std::vector<double> gs_, hs_;
  std::vector<uint32_t> slice_of_;
  HistogramPool pool_;
  std::mutex pool_mutex_;
  PartitionArrays split_space_, est_space_;
};

DecisionTree grow_honest(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                         std::span<const uint32_t> rows, const HonestParams& p, std::vector<uint32_t>* leaf_of_row,
                         bool side_by_side) {
  if (p.rules.extra_trees || p.estimation_rows.empty() || p.combine_mode == 0)
    return grow_tree_depthwise(data, g, h, rows, honest_fallback_params(p), leaf_of_row);
  check_grow_rows(data, g, h, rows, "grow_tree_honest");
  check_grow_rows(data, g, h, p.estimation_rows, "grow_tree_honest");
  HonestGrower grower(data, g, h, rows, p, leaf_of_row);
  return grower.run(side_by_side);
}

}  // namespace

GrowParams honest_fallback_params(const HonestParams& p) {
  // The honest policy scores without L1 and without leaf variance shrink; the
  // plain grower that takes its trees keeps that, and every optional search off.
  GrowParams q;
  q.rules = p.rules;
  q.rules.l1_reg = 0.0;
  q.rules.leaf_var_shrink = 0.0;
  q.max_depth = p.max_depth;
  return q;
}

DecisionTree grow_tree_honest(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                              std::span<const uint32_t> rows, const HonestParams& p,
                              std::vector<uint32_t>* leaf_of_row) {
  return grow_honest(data, g, h, rows, p, leaf_of_row, true);
}

DecisionTree grow_tree_honest_node_by_node(const BinnedData& data, std::span<const double> g,
                                           std::span<const double> h, std::span<const uint32_t> rows,
                                           const HonestParams& p, std::vector<uint32_t>* leaf_of_row) {
  return grow_honest(data, g, h, rows, p, leaf_of_row, false);
}

}  // namespace vellox
