#include "tree/grow/grow_leafwise.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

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

// Row positions per task of the closing leaf-index pass.
constexpr size_t kLeafIndexChunk = 16384;
// Most leaves split together, and the share of the remaining leaf budget
// that may be split ahead (see split_batch).
constexpr size_t kMaxAhead = 16;
constexpr uint64_t kAheadShare = 8;

// A histogram a node may or may not hold; a moved-from slot holds none.
struct HistSlot {
  bool has = false;
  NodeHistogram h;
  HistSlot() = default;
  HistSlot(HistSlot&& o) noexcept : has(std::exchange(o.has, false)), h(std::move(o.h)) {}
  HistSlot& operator=(HistSlot&& o) noexcept {
    has = std::exchange(o.has, false);
    h = std::move(o.h);
    return *this;
  }
};

// A node's best split and what the heap orders it by.
struct NodeChoice {
  SplitCandidate best;
  double score = 0.0;
  double key = 0.0;
};

// A child as its parent's split leaves it: its sums and rows, and (when it
// may split by its own depth, weight and rows) its best split and histogram.
struct ChildResult {
  GradHessSum sums;
  size_t start = 0, end = 0;
  bool may = false;  // before the leaf budget is counted
  NodeChoice choice;
  HistSlot hist;
};

// What splitting a leaf's rows produced. `moved` is false when every row went
// to one side: the leaf stays a leaf.
struct SplitResult {
  bool moved = false;
  ChildResult child[2];  // left, right
};

// A leaf whose accepted split waits in the heap; its rows are rows_[start, end).
struct Pending {
  NodeChoice choice;
  HistSlot hist;
  uint32_t node = 0;
  size_t start = 0, end = 0;
  uint64_t depth = 0;
  GradHessSum sums;
  std::unique_ptr<SplitResult> done;  // the split's work, once done
};

// The heap holds the pending leaf's slot; its key is the leaf's.
struct HeapItem {
  double key = 0.0;
  uint32_t slot = 0;
};

struct ItemKey {
  double operator()(const HeapItem& e) const { return e.key; }
};

// Waiting leaves not split yet, best key first (keys are never NaN: a leaf
// waits only with a positive score), then by slot.
struct BestFirst {
  bool operator()(const HeapItem& a, const HeapItem& b) const {
    return a.key > b.key || (a.key == b.key && a.slot < b.slot);
  }
};

// The grower pops leaves best first and splits each as it pops; the work of a
// split (partition, children's histograms, children's searches) reads only
// the leaf's own rows and histogram. When no choice reads a node's id, the
// best few waiting leaves are split together ahead of their turn and each is
// written when it pops, so the tree is the one grown a leaf at a time; a leaf
// split ahead that never pops only had its rows reordered.
class LeafwiseGrower {
 public:
  LeafwiseGrower(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                 std::span<const uint32_t> rows, const LeafwiseParams& p, bool allow_ahead,
                 std::vector<uint32_t>* leaf_index)
      : data_(data), g_(g), h_(h), p_(p), rows_buffer_(new uint32_t[rows.size()]),
        rows_(rows_buffer_.get(), rows.size()), leaf_index_(leaf_index), allow_ahead_(allow_ahead),
        depth_rng_(p.rules.seed * 2654435761ULL) {
    parallel_copy(rows, rows_.data());
  }

  DecisionTree run();

 private:
  void draw_lists(uint64_t depth);
  std::span<const uint64_t> features_at(uint64_t depth) const {
    return sample_m_ ? std::span<const uint64_t>(depth_lists_[depth]) : std::span<const uint64_t>(candidates_);
  }
  std::span<const uint32_t> range(size_t start, size_t end) const {
    return std::span<const uint32_t>(rows_).subspan(start, end - start);
  }
  void set_node(uint32_t node, GradHessSum s, size_t n, size_t start);
  NodeChoice choose(uint32_t node, size_t start, size_t end, uint64_t depth, GradHessSum sums, const HistSlot& hist);
  void settle(bool may, uint32_t node, size_t start, size_t end, uint64_t depth, GradHessSum sums,
              NodeChoice&& c, HistSlot&& hist);
  bool ahead_allowed() const;
  void split_batch(uint32_t top);
  void split_rows(Pending& e, std::vector<size_t>& chunk_lefts, bool children, uint32_t left_id);
  void write(uint32_t slot);
  void write_leaf_index();
  // A pooled buffer, or a new one allocated (and cleared) outside the lock.
  HistSlot take() {
    HistSlot s;
    s.has = true;
    {
      const std::lock_guard<std::mutex> lock(pool_mutex_);
      if (!pool_.buffers.empty()) {
        s.h = take_histogram_buffer(pool_);
        return s;
      }
    }
    HistogramPool empty;
    empty.n_features = pool_.n_features;
    empty.stride = pool_.stride;
    s.h = take_histogram_buffer(empty);
    return s;
  }
  void release(HistSlot& s) {
    if (!s.has) return;
    const std::lock_guard<std::mutex> lock(pool_mutex_);
    release_histogram_buffer(pool_, std::move(s.h));
    s.has = false;
  }
  HistSlot build(size_t start, size_t end) {
    HistSlot s = take();
    build_node_histograms(data_, NodeRows{g_, h_, range(start, end)}, candidates_, s.h);
    return s;
  }

  const BinnedData& data_;
  std::span<const double> g_, h_;
  const LeafwiseParams& p_;
  // The working row list. This and the partition space are written before
  // they are read, so they are not cleared: a tree pays for no serial pass
  // over them.
  std::unique_ptr<uint32_t[]> rows_buffer_;
  std::span<uint32_t> rows_;
  // Partition space over the whole row list; leaves split together use
  // disjoint ranges of it.
  std::unique_ptr<uint32_t[]> tape_, origin_;
  std::unique_ptr<uint8_t[]> flags_;
  std::vector<std::vector<size_t>> chunk_lefts_;
  std::vector<uint32_t>* leaf_index_;
  bool allow_ahead_;
  std::vector<uint64_t> candidates_;
  std::optional<uint64_t> sample_m_;
  Rng depth_rng_;                               // draws the per-depth lists in depth order
  std::vector<std::vector<uint64_t>> depth_lists_;
  std::vector<double> gs_, hs_;
  ExtraTreesScratch extra_;
  bool hist_mode_ = false;
  std::mutex pool_mutex_;
  HistogramPool pool_;
  TreeBuilder builder_;
  std::vector<Pending> pending_;
  MaxHeap<HeapItem, ItemKey> heap_;
  std::set<HeapItem, BestFirst> unsplit_;
  std::vector<size_t> node_start_;  // per node: where its rows start
  uint64_t leaves_ = 1;
  double mcw_ = 1e-10;
  SplitScanParams scan_;  // the tree's scan settings; nodes set their seed
  NodeSplitContext split_ctx_;  // the tree's acceptance settings; nodes set depth, features and id
};

// All nodes of one depth search the same list. The lists are drawn from one
// generator in depth order, so how deep they are drawn ahead changes none.
void LeafwiseGrower::draw_lists(uint64_t depth) {
  if (!sample_m_) return;
  while (depth_lists_.size() <= depth) {
    std::vector<uint64_t> copy = candidates_;
    if (copy.size() >= 2) depth_rng_.shuffle(std::span<uint64_t>(copy));
    copy.resize(std::min<uint64_t>(*sample_m_, copy.size()));
    depth_lists_.push_back(std::move(copy));
  }
}

void LeafwiseGrower::set_node(uint32_t node, GradHessSum s, size_t n, size_t start) {
  builder_.node_h_sum[node] = s.hess;
  builder_.node_count[node] = node_count_of(n);
  builder_.split_features[node] = NO_FEATURE;
  builder_.values[node] = damped_node_value(s.grad, s.hess, n, p_.rules.lambda_reg, p_.rules.l1_reg);
  if (node_start_.size() <= node) node_start_.resize(node + 1);
  node_start_[node] = start;
}

DecisionTree LeafwiseGrower::run() {
  check_grow_rows(data_, g_, h_, rows_, "grow_tree_leafwise");
  const uint64_t want = p_.max_leaves > (UINT64_MAX - 2) / 2 ? UINT64_MAX : 2 * p_.max_leaves + 2;
  builder_ = tree_builder_with_capacity(std::min<uint64_t>(want, builder_reservation(UINT64_MAX, rows_.size())));
  heap_.reserve(std::min<uint64_t>({p_.max_leaves, rows_.size(), 65536}));
  add_node(builder_);
  candidates_ = candidate_feature_list(data_, p_.rules.feature_mask);
  const uint64_t max_bins = max_bin_count(data_);
  gs_.assign(max_bins, 0.0);
  hs_.assign(max_bins, 0.0);
  sample_m_ = sampled_feature_count(p_.rules.colsample_bylevel, candidates_.size());
  const uint64_t min_rows = max_bins > UINT64_MAX / 64 ? UINT64_MAX : std::max<uint64_t>(64 * max_bins, 8192);
  hist_mode_ = !p_.rules.extra_trees && rows_.size() >= min_rows && candidates_.size() >= 4;
  pool_.n_features = candidates_.size();
  pool_.stride = max_bins;

  const size_t n = rows_.size();
  const bool root_may = n >= 2 && p_.max_depth > 0;
  GradHessSum root;
  HistSlot hist;
  if (hist_mode_ && root_may) {
    // The root sums are one pass in a fixed order; they run beside the root
    // histogram, which is dropped again when the root may not split.
    hist = take();
    oneapi::tbb::parallel_invoke([&] { root = sum_grad_hess(g_, h_, rows_); },
                                 [&] { build_node_histograms(data_, NodeRows{g_, h_, rows_}, candidates_, hist.h); });
  } else {
    root = sum_grad_hess(g_, h_, rows_);
  }
  mcw_ = floored_min_child_weight(p_.rules.min_child_weight);
  scan_ = split_scan_params(p_.rules, mcw_);
  scan_.interval_splits = p_.interval_splits;
  split_ctx_ = tree_split_context(p_.rules, mcw_, root.hess, p_.max_depth, false);
  set_node(0, root, n, 0);
  if (root_may && !(root.hess < mcw_)) {
    draw_lists(0);
    NodeChoice c = choose(0, 0, n, 0, root, hist);
    settle(true, 0, 0, n, 0, root, std::move(c), std::move(hist));
  } else {
    release(hist);
    settle(false, 0, 0, n, 0, root, NodeChoice{}, HistSlot{});
  }

  while (!heap_.empty()) {
    if (leaves_ >= p_.max_leaves) break;
    const uint32_t top = heap_.top().slot;
    if (!pending_[top].done) split_batch(top);
    heap_.pop();
    write(top);
  }
  if (leaf_index_) write_leaf_index();
  return tree_from_builder(std::move(builder_));
}

// The node's best split and its acceptance score. Reads the node's rows and
// histogram and, without a histogram, the grower's row-search scratch; the id
// only where ahead_allowed() says it is read.
NodeChoice LeafwiseGrower::choose(uint32_t node, size_t start, size_t end, uint64_t depth, GradHessSum sums,
                                  const HistSlot& hist) {
  const std::span<const uint64_t> F = features_at(depth);
  const NodeRows nr{g_, h_, range(start, end)};
  SplitScanParams sp = scan_;
  sp.seed = p_.rules.seed + depth;
  SplitCandidate B;
  if (p_.rules.extra_trees)  // hist_mode_ is off: the draws read the rows
    B = extra_trees_split_search(data_, nr, sums, sp, F, p_.rules.seed + depth + node, p_.rules.monotone, extra_);
  else if (hist.has)
    B = find_best_split_in_histograms(hist.h, candidates_, F, data_, sums, sp, p_.rules.monotone, nr, {});
  else
    B = find_best_split(data_, nr, sums, sp, F, p_.rules.monotone, gs_, hs_);
  if (p_.jit_catpair.enabled && !B.is_oblique) {
    SplitCandidate pair = cat_pair_split_search(data_, nr, sums, sp, B.gain, F, depth, p_.jit_catpair);
    if (pair.gain > B.gain) B = std::move(pair);
  }
  // The oblique search reads the rows here, never a histogram; not in
  // extra-trees mode.
  if (!p_.rules.extra_trees && p_.sparse_oblique_splits && end - start >= 16 && F.size() >= 2) {
    SplitCandidate oblique = sparse_oblique_split_search(data_, nr, sums, sp, F, p_.rules.monotone, nullptr, {});
    if (std::isfinite(oblique.gain) && oblique.gain > B.gain) B = std::move(oblique);
  }

  NodeSplitContext ctx = split_ctx_;
  ctx.depth = depth;
  ctx.features = F;
  ctx.node = node;
  NodeChoice c;
  c.score = evaluate_node_split(data_, nr, sums, B, ctx);
  c.key = c.score;
  if (p_.trunk1_balanced && std::isfinite(c.score) && c.score > 0.0) {
    const double H = sums.hess;
    const double HL = std::isfinite(B.left_hess_sum) ? B.left_hess_sum
                                                     : left_sums(g_, h_, nr.rows, SplitRouter(B, data_)).second;
    const double HR = H - HL;
    if (std::isfinite(H) && std::isfinite(HL) && std::isfinite(HR) && H > 0.0 && HL > 0.0 && HR > 0.0)
      c.key = c.score * (accept_detail::balance(H, HL, HR) + 0.25);
  }
  c.best = std::move(B);
  return c;
}

// A new leaf either waits in the heap with its accepted split or stays a
// leaf; with cat_lookup_smooth > 0 it may carry a lookup table: one that beats
// its split when it may split, one without comparison when it may not.
void LeafwiseGrower::settle(bool may, uint32_t node, size_t start, size_t end, uint64_t depth, GradHessSum sums,
                            NodeChoice&& c, HistSlot&& hist) {
  const size_t n = end - start;
  if (!may) {
    release(hist);
    if (n >= 2 && p_.rules.cat_lookup_smooth > 0.0)
      builder_.cat_lookups[node] =
          node_lookup_table(data_, NodeRows{g_, h_, range(start, end)}, sums, p_.rules, builder_.values[node]);
    return;
  }
  if (p_.rules.cat_lookup_smooth > 0.0) {
    if (std::optional<CatLookup> table = node_lookup_table(data_, NodeRows{g_, h_, range(start, end)}, sums,
                                                           p_.rules, builder_.values[node], c.best.gain)) {
      builder_.cat_lookups[node] = std::move(table);
      release(hist);
      return;
    }
  }
  if (!(c.score > 0.0)) {
    release(hist);
    return;
  }
  Pending e;
  e.choice = std::move(c);
  e.hist = std::move(hist);
  e.node = node;
  e.start = start;
  e.end = end;
  e.depth = depth;
  e.sums = sums;
  const uint32_t slot = static_cast<uint32_t>(pending_.size());
  heap_.push(HeapItem{e.choice.key, slot});
  unsplit_.insert(HeapItem{e.choice.key, slot});
  pending_.push_back(std::move(e));
}

// Splitting ahead needs choices that never read a node's id (its seeds, the
// audits' hashes), lookup tables (written at the node) and histograms (the
// row search shares the grower's scratch).
bool LeafwiseGrower::ahead_allowed() const {
  return allow_ahead_ && hist_mode_ && !p_.rules.extra_trees && !(p_.rules.cat_lookup_smooth > 0.0) &&
         !(data_.split_pessimism > 0.0) && !(data_.signal_gate > 0.0);
}

// Splits the rows of the popped leaf `top` and, when allowed, of the next best
// waiting leaves that are not split yet, together.
void LeafwiseGrower::split_batch(uint32_t top) {
  const uint64_t budget = p_.max_leaves - leaves_;  // leaves still to add, >= 1
  // The children of the last split the budget allows are never searched.
  const bool children = budget > 1;
  std::vector<uint32_t> batch{top};
  if (children && ahead_allowed()) {
    // A waiting leaf split ahead pays off only if it pops before the budget
    // is spent; the children of the leaves split meanwhile often outrank it,
    // the more so the fewer splits remain. Leaves within the best eighth of
    // the remaining budget (at least two) mostly do pop.
    const size_t threads = static_cast<size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
    const size_t width = static_cast<size_t>(
        std::min<uint64_t>({kMaxAhead, threads, budget, std::max<uint64_t>(2, budget / kAheadShare)}));
    for (auto it = unsplit_.begin(); it != unsplit_.end() && batch.size() < width; ++it)
      if (it->slot != top) batch.push_back(it->slot);
  }
  for (const uint32_t s : batch) unsplit_.erase(HeapItem{pending_[s].choice.key, s});
  uint64_t deepest = 0;
  for (const uint32_t s : batch) deepest = std::max(deepest, pending_[s].depth + 1);
  if (children) draw_lists(std::min(deepest, p_.max_depth));
  if (!tape_) {
    tape_.reset(new uint32_t[rows_.size()]);
    origin_.reset(new uint32_t[rows_.size()]);
    flags_.reset(new uint8_t[rows_.size()]);
  }
  if (chunk_lefts_.size() < batch.size()) chunk_lefts_.resize(batch.size());
  // A leaf split on its turn learns its children's ids: the builder's next two.
  const uint32_t next_id = static_cast<uint32_t>(builder_.split_features.size());
  if (batch.size() == 1) {
    split_rows(pending_[top], chunk_lefts_[0], children, next_id);
    return;
  }
  parallel_for_each(batch.size(), [&](size_t q) { split_rows(pending_[batch[q]], chunk_lefts_[q], true, 0); });
}

// The split's work on the leaf's rows: partition, children's sums, and for
// each child that may split by its depth, weight and rows its histogram (the
// smaller one built, the larger one the parent's minus it, in the parent's
// buffer) and its best split. left_id is the left child's id (the right one's
// follows) where ahead_allowed() is false.
void LeafwiseGrower::split_rows(Pending& e, std::vector<size_t>& chunk_lefts, bool children, uint32_t left_id) {
  auto out = std::make_unique<SplitResult>();
  const size_t n = e.end - e.start;
  const PartitionSpace space{tape_.get() + e.start, flags_.get() + e.start, origin_.get() + e.start, &chunk_lefts};
  const size_t nl = partition_rows(rows_.subspan(e.start, n), SplitRouter(e.choice.best, data_), space);
  HistSlot parent = std::move(e.hist);
  if (nl == 0 || nl == n) {
    release(parent);
    e.done = std::move(out);
    return;
  }
  out->moved = true;
  const size_t nr = n - nl;
  const GradHessSum L = split_left_sums(e.choice.best, g_, h_, range(e.start, e.start + nl));
  const GradHessSum R{e.sums.grad - L.grad, e.sums.hess - L.hess};
  ChildResult& left = out->child[0];
  ChildResult& right = out->child[1];
  left.sums = L;
  left.start = e.start;
  left.end = e.start + nl;
  right.sums = R;
  right.start = e.start + nl;
  right.end = e.end;
  const uint64_t d = e.depth + 1;
  for (ChildResult* c : {&left, &right})
    c->may = children && d < p_.max_depth && c->sums.hess >= mcw_ && c->end - c->start >= 2;
  const auto search = [&](ChildResult& c, uint32_t id) {
    if (c.may) c.choice = choose(id, c.start, c.end, d, c.sums, c.hist);
  };

  if (!hist_mode_ || !(left.may || right.may)) {
    release(parent);
    search(left, left_id);
    search(right, left_id + 1);
    e.done = std::move(out);
    return;
  }
  const bool left_small = nl <= nr;
  ChildResult& small = left_small ? left : right;
  ChildResult& large = left_small ? right : left;
  const uint32_t small_id = left_small ? left_id : left_id + 1;
  const uint32_t large_id = left_small ? left_id + 1 : left_id;
  if (parent.has) {
    small.hist = build(small.start, small.end);
    // The larger child's search waits for its histogram, parent minus the
    // smaller one; the smaller child's search runs beside both.
    oneapi::tbb::parallel_invoke(
        [&] {
          if (!large.may) return;
          subtract_histograms(parent.h, small.hist.h, parent.h);
          large.hist = std::move(parent);
          search(large, large_id);
        },
        [&] { search(small, small_id); });
    if (!small.may) release(small.hist);
  } else {
    if (small.may) small.hist = build(small.start, small.end);
    if (large.may) large.hist = build(large.start, large.end);
    search(left, left_id);
    search(right, left_id + 1);
  }
  release(parent);
  e.done = std::move(out);
}

// Writes the popped leaf's split: its children's ids follow the splits
// performed so far; each child that may split (the leaf budget counted now)
// waits in the heap, left first.
void LeafwiseGrower::write(uint32_t slot) {
  Pending& e = pending_[slot];
  const std::unique_ptr<SplitResult> r = std::move(e.done);
  if (!r->moved) return;
  const size_t n = e.end - e.start;
  const uint64_t d = e.depth + 1;
  const double v = damped_node_value(e.sums.grad, e.sums.hess, n, p_.rules.lambda_reg, p_.rules.l1_reg);
  const auto [left, right] = apply_split_to_node(builder_, e.node, std::move(e.choice.best), v);
  // settle may grow pending_: e is not read past here.
  ChildResult& l = r->child[0];
  ChildResult& rt = r->child[1];
  set_node(left, l.sums, l.end - l.start, l.start);
  set_node(right, rt.sums, rt.end - rt.start, rt.start);
  ++leaves_;
  const bool room = leaves_ < p_.max_leaves;
  settle(l.may && room, left, l.start, l.end, d, l.sums, std::move(l.choice), std::move(l.hist));
  settle(rt.may && room, right, rt.start, rt.end, d, rt.sums, std::move(rt.choice), std::move(rt.hist));
}

// Every listed row's leaf, from the leaves' row ranges, which tile the row
// list. A row listed twice routes the same way each time, so it lies in one
// leaf.
void LeafwiseGrower::write_leaf_index() {
  std::vector<uint32_t>& index = *leaf_index_;
  index.resize(data_.n_rows);
  parallel_fill(std::span<uint32_t>(index), NO_FEATURE);
  std::vector<std::pair<size_t, uint32_t>> leaves;  // (first row position, leaf)
  for (uint32_t v = 0; v < builder_.split_features.size(); ++v)
    if (builder_.split_features[v] == NO_FEATURE) leaves.emplace_back(node_start_[v], v);
  std::sort(leaves.begin(), leaves.end());
  uint32_t* out = index.data();
  const uint32_t* rows = rows_.data();
  parallel_chunks(rows_.size(), kLeafIndexChunk, [&](size_t b, size_t e) {
    // The leaf holding position b: the last one starting at or before it.
    size_t k = std::upper_bound(leaves.begin(), leaves.end(), std::make_pair(b, std::numeric_limits<uint32_t>::max())) -
               leaves.begin() - 1;
    for (size_t i = b; i < e; ++i) {
      while (k + 1 < leaves.size() && leaves[k + 1].first <= i) ++k;
      // A row listed twice may sit in two chunks; both store the same leaf.
      std::atomic_ref<uint32_t>(out[rows[i]]).store(leaves[k].second, std::memory_order_relaxed);
    }
  });
}

}  // namespace

DecisionTree grow_tree_leafwise(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                                std::span<const uint32_t> rows, const LeafwiseParams& params,
                                std::vector<uint32_t>* leaf_index) {
  LeafwiseGrower grower(data, g, h, rows, params, true, leaf_index);
  return grower.run();
}

DecisionTree grow_tree_leafwise_one_at_a_time(const BinnedData& data, std::span<const double> g,
                                              std::span<const double> h, std::span<const uint32_t> rows,
                                              const LeafwiseParams& params, std::vector<uint32_t>* leaf_index) {
  LeafwiseGrower grower(data, g, h, rows, params, false, leaf_index);
  return grower.run();
}

}  // namespace vellox
