#include "tree/grow/grow_leafwise.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "tree/grow/grow_common.h"
#include "tree/leaf/node_lookup_table.h"
#include "tree/split/histogram.h"
#include "tree/split/split_accept.h"
#include "tree/split/split_search.h"
#include "tree/split/split_search_extra.h"
#include "tree/split/split_search_oblique.h"
#include "tree/tree_builder.h"
#include "util/heap.h"
#include "util/parallel.h"
#include "util/rng.h"

namespace vellox {
namespace {

// Rows from which a split's leaf-index entries are written in parallel, and
// the rows of one chunk.
constexpr size_t kParallelLeafIndexRows = 65536;
constexpr size_t kLeafIndexChunk = 16384;

// A histogram a node may or may not hold.
struct HistSlot {
  bool has = false;
  NodeHistogram h;
};

// A leaf whose accepted split waits in the heap; its rows are rows_[start, end).
struct LeafEntry {
  SplitCandidate best;
  HistSlot hist;
  double score = 0.0;
  double key = 0.0;
  uint32_t node = 0;
  size_t start = 0, end = 0;
  uint64_t depth = 0;
  GradHessSum sums;
};

struct EntryKey {
  double operator()(const LeafEntry& e) const { return e.key; }
};

class LeafwiseGrower {
 public:
  LeafwiseGrower(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                 std::span<const uint32_t> rows, const LeafwiseParams& p, std::vector<uint32_t>* leaf_index)
      : data_(data), g_(g), h_(h), p_(p), rows_(rows.begin(), rows.end()), leaf_index_(leaf_index),
        depth_rng_(p.seed * 2654435761ULL) {}

  DecisionTree run();

 private:
  std::span<const uint64_t> features_at(uint64_t depth);
  std::span<const uint32_t> range(size_t start, size_t end) const {
    return std::span<const uint32_t>(rows_).subspan(start, end - start);
  }
  void set_node(uint32_t node, GradHessSum s, size_t n);
  NodeLookupSettings lookup_settings() const {
    return {p_.lambda_reg, p_.gamma, p_.min_child_weight, p_.cat_lookup_smooth};
  }
  void evaluate(uint32_t node, size_t start, size_t end, uint64_t depth, GradHessSum sums,
                HistSlot hist);
  void split(LeafEntry&& e);
  void release(HistSlot& s) {
    if (s.has) release_histogram_buffer(pool_, std::move(s.h));
    s.has = false;
  }
  HistSlot build(size_t start, size_t end) {
    HistSlot s;
    s.h = take_histogram_buffer(pool_);
    s.has = true;
    build_node_histograms(data_, NodeRows{g_, h_, range(start, end)}, candidates_, s.h);
    return s;
  }

  const BinnedData& data_;
  std::span<const double> g_, h_;
  const LeafwiseParams& p_;
  std::vector<uint32_t> rows_;
  PartitionScratch tape_;
  std::vector<uint32_t>* leaf_index_;
  std::vector<uint64_t> candidates_;
  std::optional<uint64_t> sample_m_;
  Rng depth_rng_;                               // draws the per-depth lists in depth order
  std::vector<std::vector<uint64_t>> depth_lists_;
  std::vector<double> gs_, hs_;
  ExtraTreesScratch extra_;
  bool hist_mode_ = false;
  HistogramPool pool_;
  TreeBuilder builder_;
  MaxHeap<LeafEntry, EntryKey> heap_;
  uint64_t leaves_ = 1;
  double mcw_ = 1e-10;
  double h_root_ = 0.0;
};

// All nodes of one depth search the same list. The lists are drawn from one
// generator in depth order, only as deep as the tree actually grows.
std::span<const uint64_t> LeafwiseGrower::features_at(uint64_t depth) {
  if (!sample_m_) return candidates_;
  while (depth_lists_.size() <= depth) {
    std::vector<uint64_t> copy = candidates_;
    if (copy.size() >= 2) depth_rng_.shuffle(std::span<uint64_t>(copy));
    copy.resize(std::min<uint64_t>(*sample_m_, copy.size()));
    depth_lists_.push_back(std::move(copy));
  }
  return depth_lists_[depth];
}

void LeafwiseGrower::set_node(uint32_t node, GradHessSum s, size_t n) {
  builder_.node_h_sum[node] = s.hess;
  builder_.node_count[node] = node_count_of(n);
  builder_.split_features[node] = NO_FEATURE;
  builder_.values[node] = damped_node_value(s.grad, s.hess, n, p_.lambda_reg, p_.l1_reg);
}

DecisionTree LeafwiseGrower::run() {
  check_grow_rows(data_, g_, h_, rows_, "grow_tree_leafwise");
  const uint64_t want = p_.max_leaves > (UINT64_MAX - 2) / 2 ? UINT64_MAX : 2 * p_.max_leaves + 2;
  builder_ = tree_builder_with_capacity(std::min<uint64_t>(want, builder_reservation(UINT64_MAX, rows_.size())));
  heap_.reserve(std::min<uint64_t>({p_.max_leaves, rows_.size(), 65536}));
  if (leaf_index_) {
    leaf_index_->assign(data_.n_rows, NO_FEATURE);
    for (const uint32_t r : rows_) (*leaf_index_)[r] = 0;
  }
  add_node(builder_);
  const GradHessSum root = sum_grad_hess(g_, h_, rows_);
  h_root_ = root.hess;
  mcw_ = floored_min_child_weight(p_.min_child_weight);
  set_node(0, root, rows_.size());

  candidates_ = candidate_feature_list(data_, p_.feature_mask);
  const uint64_t max_bins = max_bin_count(data_);
  gs_.assign(max_bins, 0.0);
  hs_.assign(max_bins, 0.0);
  sample_m_ = sampled_feature_count(p_.colsample_bylevel, candidates_.size());
  const uint64_t min_rows = max_bins > UINT64_MAX / 64 ? UINT64_MAX : std::max<uint64_t>(64 * max_bins, 8192);
  hist_mode_ = !p_.extra_trees && rows_.size() >= min_rows && candidates_.size() >= 4;
  pool_.n_features = candidates_.size();
  pool_.stride = max_bins;

  const size_t n = rows_.size();
  if (n >= 2 && p_.max_depth > 0 && !(root.hess < mcw_)) {
    HistSlot hist;
    if (hist_mode_) hist = build(0, n);
    evaluate(0, 0, n, 0, root, std::move(hist));
  } else if (n >= 2 && p_.cat_lookup_smooth > 0.0) {
    builder_.cat_lookups[0] = node_lookup_table(data_, NodeRows{g_, h_, range(0, n)}, root, lookup_settings(),
                                                builder_.values[0]);
  }

  while (!heap_.empty()) {
    LeafEntry e = heap_.pop();
    if (leaves_ >= p_.max_leaves) break;
    split(std::move(e));
  }
  return tree_from_builder(std::move(builder_));
}

void LeafwiseGrower::evaluate(uint32_t node, size_t start, size_t end, uint64_t depth, GradHessSum sums,
                              HistSlot hist) {
  const std::span<const uint64_t> F = features_at(depth);
  const NodeRows nr{g_, h_, range(start, end)};
  SplitScanParams sp;
  sp.lambda = p_.lambda_reg;
  sp.l1 = p_.l1_reg;
  sp.gamma = p_.gamma;
  sp.min_child_weight = mcw_;
  sp.noise_scale = p_.random_strength;
  sp.cat_smooth = p_.cat_smooth;
  sp.gain_penalty = p_.gain_penalty;
  sp.interval_splits = p_.interval_splits;
  sp.seed = p_.seed + depth;
  SplitCandidate B;
  if (p_.extra_trees)  // hist_mode_ is off: the draws read the rows
    B = extra_trees_split_search(data_, nr, sums, sp, F, p_.seed + depth + node, p_.monotone, extra_);
  else if (hist.has)
    B = find_best_split_in_histograms(hist.h, candidates_, F, data_, sums, sp, p_.monotone, nr, {});
  else
    B = find_best_split(data_, nr, sums, sp, F, p_.monotone, gs_, hs_);
  if (p_.jit_catpair.enabled && !B.is_oblique) {
    SplitCandidate pair = cat_pair_split_search(data_, nr, sums, sp, B.gain, F, depth, p_.jit_catpair);
    if (pair.gain > B.gain) B = std::move(pair);
  }
  // The oblique search reads the rows here, never a histogram; not in
  // extra-trees mode.
  if (!p_.extra_trees && p_.sparse_oblique_splits && end - start >= 16 && F.size() >= 2) {
    SplitCandidate oblique = sparse_oblique_split_search(data_, nr, sums, sp, F, p_.monotone, nullptr, {});
    if (std::isfinite(oblique.gain) && oblique.gain > B.gain) B = std::move(oblique);
  }

  NodeSplitContext ctx;
  ctx.adaptive = false;
  ctx.lambda = p_.lambda_reg;
  ctx.l1 = p_.l1_reg;
  ctx.mcw = mcw_;
  ctx.h_root = h_root_;
  ctx.prior = 0.0;
  ctx.leaf_var_shrink = p_.leaf_var_shrink;
  ctx.depth = depth;
  ctx.max_depth = p_.max_depth;
  ctx.features = F;
  ctx.seed = p_.seed;
  ctx.node = node;
  const double score = evaluate_node_split(data_, nr, sums, B, ctx);

  // A lookup table that beats the split keeps the node a leaf.
  if (p_.cat_lookup_smooth > 0.0) {
    if (std::optional<CatLookup> table =
            node_lookup_table(data_, nr, sums, lookup_settings(), builder_.values[node], B.gain)) {
      builder_.cat_lookups[node] = std::move(table);
      release(hist);
      return;
    }
  }
  if (!(score > 0.0)) {
    release(hist);
    return;
  }
  double key = score;
  if (p_.trunk1_balanced && std::isfinite(score)) {
    const double H = sums.hess;
    const double HL = std::isfinite(B.left_hess_sum) ? B.left_hess_sum
                                                     : left_sums(g_, h_, nr.rows, SplitRouter(B, data_)).second;
    const double HR = H - HL;
    if (std::isfinite(H) && std::isfinite(HL) && std::isfinite(HR) && H > 0.0 && HL > 0.0 && HR > 0.0)
      key = score * (accept_detail::balance(H, HL, HR) + 0.25);
  }
  LeafEntry e;
  e.best = std::move(B);
  e.hist = std::move(hist);
  e.score = score;
  e.key = key;
  e.node = node;
  e.start = start;
  e.end = end;
  e.depth = depth;
  e.sums = sums;
  heap_.push(std::move(e));
}

void LeafwiseGrower::split(LeafEntry&& e) {
  const size_t n = e.end - e.start;
  const size_t nl = partition_rows(std::span<uint32_t>(rows_).subspan(e.start, n), SplitRouter(e.best, data_), tape_);
  HistSlot parent = std::move(e.hist);
  if (nl == 0 || nl == n) {
    release(parent);
    return;
  }
  const size_t nr = n - nl;
  GradHessSum L;
  if (std::isfinite(e.best.left_grad_sum) && std::isfinite(e.best.left_hess_sum))
    L = {e.best.left_grad_sum, e.best.left_hess_sum};
  else
    L = sum_grad_hess(g_, h_, range(e.start, e.start + nl));
  const GradHessSum R{e.sums.grad - L.grad, e.sums.hess - L.hess};
  const double v = damped_node_value(e.sums.grad, e.sums.hess, n, p_.lambda_reg, p_.l1_reg);
  const auto [left, right] = apply_split_to_node(builder_, e.node, std::move(e.best), v);
  set_node(left, L, nl);
  set_node(right, R, nr);
  if (leaf_index_) {
    // Each row's entry is written once; large nodes write in parallel chunks.
    uint32_t* index = leaf_index_->data();
    const uint32_t* rows = rows_.data();
    const size_t mid = e.start + nl;
    const auto mark = [&](size_t b, size_t z) {
      for (size_t i = b; i < z; ++i) index[rows[i]] = i < mid ? left : right;
    };
    if (n >= kParallelLeafIndexRows)
      parallel_chunks(e.end - e.start, kLeafIndexChunk, [&](size_t b, size_t z) { mark(e.start + b, e.start + z); });
    else
      mark(e.start, e.end);
  }
  ++leaves_;

  const uint64_t d = e.depth;
  const auto may_split = [&](GradHessSum s, size_t cnt) {
    return d + 1 < p_.max_depth && s.hess >= mcw_ && cnt >= 2 && leaves_ < p_.max_leaves;
  };
  const bool left_may = may_split(L, nl);
  const bool right_may = may_split(R, nr);

  HistSlot hl, hr;
  if (hist_mode_ && (left_may || right_may)) {
    const bool left_small = nl <= nr;
    const bool small_may = left_small ? left_may : right_may;
    const bool large_may = left_small ? right_may : left_may;
    const size_t small_start = left_small ? e.start : e.start + nl;
    const size_t small_end = left_small ? e.start + nl : e.end;
    const size_t large_start = left_small ? e.start + nl : e.start;
    const size_t large_end = left_small ? e.end : e.start + nl;
    HistSlot small, large;
    if (parent.has) {
      // The larger child's histogram is the parent's minus the smaller one's,
      // computed in the parent's buffer.
      small = build(small_start, small_end);
      if (large_may) {
        subtract_histograms(parent.h, small.h, parent.h);
        large = std::move(parent);
        parent.has = false;
      }
      if (!small_may) release(small);
    } else {
      if (small_may) small = build(small_start, small_end);
      if (large_may) large = build(large_start, large_end);
    }
    if (left_small) {
      hl = std::move(small);
      hr = std::move(large);
    } else {
      hl = std::move(large);
      hr = std::move(small);
    }
  }
  release(parent);

  // A child that may not split gets a lookup table without gain comparison.
  const auto settle = [&](bool may, uint32_t id, size_t b, size_t end, GradHessSum sums, HistSlot&& hist) {
    if (may) {
      evaluate(id, b, end, d + 1, sums, std::move(hist));
    } else if (end - b >= 2 && p_.cat_lookup_smooth > 0.0) {
      builder_.cat_lookups[id] =
          node_lookup_table(data_, NodeRows{g_, h_, range(b, end)}, sums, lookup_settings(), builder_.values[id]);
    }
  };
  settle(left_may, left, e.start, e.start + nl, L, std::move(hl));
  settle(right_may, right, e.start + nl, e.end, R, std::move(hr));
}

}  // namespace

DecisionTree grow_tree_leafwise(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                                std::span<const uint32_t> rows, const LeafwiseParams& params,
                                std::vector<uint32_t>* leaf_index) {
  LeafwiseGrower grower(data, g, h, rows, params, leaf_index);
  return grower.run();
}

}  // namespace vellox
